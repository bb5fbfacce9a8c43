# SPDX-License-Identifier: MIT
# Removes every file and link that install_manifest.txt lists (honouring
# DESTDIR), the byte-compiled files Python made of the listed modules, then
# the folders of quorvel's own that are left empty.
#   cmake -DMANIFEST=.../install_manifest.txt -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no ${MANIFEST} (run cmake --install first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(f IN LISTS files)
  set(path "$ENV{DESTDIR}${f}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
  get_filename_component(d "${path}" DIRECTORY)
  # Python writes __pycache__/NAME.TAG.pyc beside a module on its first
  # import: that file is the module's, and goes with it.
  if(path MATCHES "\\.py$")
    get_filename_component(stem "${path}" NAME_WE)
    file(GLOB compiled "${d}/__pycache__/${stem}.*.pyc")
    foreach(pyc IN LISTS compiled)
      message(STATUS "Removing ${pyc}")
      file(REMOVE "${pyc}")
    endforeach()
    list(APPEND dirs "${d}/__pycache__")
  endif()
  list(APPEND dirs "${d}")
endforeach()
# Only folders named after quorvel, and the folders right inside them, are
# ours to remove; shared ones stay. In descending order a folder comes
# before every folder that holds it.
set(named "^(lib)?quorvel([0-9]+|-dev|-tools)?$|^python3-quorvel$")
set(ours "")
foreach(d IN LISTS dirs)
  get_filename_component(parent "${d}" DIRECTORY)
  foreach(candidate "${d}" "${parent}")
    get_filename_component(name "${candidate}" NAME)
    get_filename_component(above "${candidate}" DIRECTORY)
    get_filename_component(above "${above}" NAME)
    if(name MATCHES "${named}" OR above MATCHES "${named}")
      list(APPEND ours "${candidate}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES ours)
list(SORT ours ORDER DESCENDING)
foreach(d IN LISTS ours)
  file(GLOB left "${d}/*")
  if(IS_DIRECTORY "${d}" AND NOT left)
    file(REMOVE_RECURSE "${d}")
  endif()
endforeach()
