# SPDX-License-Identifier: MIT
# Removes every file and link that install_manifest.txt lists (honouring
# DESTDIR), then the folders of quorvel's own that are left empty.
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
  list(APPEND dirs "${d}")
endforeach()
# Only folders named after quorvel are ours to remove; shared ones stay.
list(REMOVE_DUPLICATES dirs)
foreach(d IN LISTS dirs)
  get_filename_component(name "${d}" NAME)
  if(name MATCHES "quorvel")
    file(GLOB left "${d}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${d}")
    endif()
  endif()
endforeach()
