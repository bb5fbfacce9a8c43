# SPDX-License-Identifier: MIT
# Runs after CPack has made the packages (CPACK_POST_BUILD_SCRIPTS), and
# packs each again with dpkg-deb, which writes its archive members as
# Debian's own packages have them (mode 0644, times clamped to
# SOURCE_DATE_EPOCH): CPack's take the builder's umask, and two builds of
# one commit would differ. The library package refreshes the linker cache
# through its ldconfig trigger, so the maintainer scripts that CPack always
# writes to call ldconfig themselves are taken out on the way.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${deb}")
  endif()
  if(deb MATCHES "/libquorvel[0-9]+_[^/]*\\.deb$")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}" OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot pack ${deb}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
