# SPDX-License-Identifier: MIT
# Runs after CPack has installed each package's files and before it packs
# them (CPACK_PRE_BUILD_SCRIPTS). Every folder becomes 0755: mkdir() takes
# the builder's umask off what the install asks for, so a package built
# under umask 077 would make /usr/share/quorvel root's alone on every
# machine, and two builds of one commit would differ.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS folders ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
  endif()
endforeach()
