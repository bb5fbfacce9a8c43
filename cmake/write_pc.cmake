# SPDX-License-Identifier: MIT
# Run at install time, so that the prefix given then (cmake --install
# --prefix, or CPack's staging) is the one the file names.
#   -DPC_IN=... -DPC_OUT=... -DLIBDIR=... -DINCLUDEDIR=... -DPREFIX=...
set(PC_PREFIX "${PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${${kind}}")
    set(PC_${kind} "${${kind}}")
  else()
    set(PC_${kind} "\${prefix}/${${kind}}")
  endif()
endforeach()
configure_file("${PC_IN}" "${PC_OUT}" @ONLY)
