# SPDX-License-Identifier: MIT
# Install rules: the runtime component (the versioned library and its
# SONAME link), the development component (header, unversioned link, CMake
# package, pkg-config file, man pages) and the Python module.
include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

install(TARGETS quorvel EXPORT quorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT quorvelTargets NAMESPACE quorvel::
  DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT development)

set(QUORVEL_PC ${PROJECT_BINARY_DIR}/quorvel.pc)
# Every path quoted: the build and the prefix may lie in folders with spaces.
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\"
    \"-DPC_IN=${PROJECT_SOURCE_DIR}/cmake/quorvel.pc.in\" \"-DPC_OUT=${QUORVEL_PC}\"
    \"-DPREFIX=\${CMAKE_INSTALL_PREFIX}\" \"-DLIBDIR=${CMAKE_INSTALL_LIBDIR}\"
    \"-DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}\"
    \"-DPROJECT_DESCRIPTION=${PROJECT_DESCRIPTION}\" -DPROJECT_VERSION=${PROJECT_VERSION}
    -P \"${PROJECT_SOURCE_DIR}/cmake/write_pc.cmake\")" COMPONENT development)
install(FILES ${QUORVEL_PC} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Manual pages and changelogs go in gzip -9n'd, as Debian has them (no
# name or time stamp in the header, so builds repeat byte for byte).
find_program(QUORVEL_GZIP gzip REQUIRED)
set(QUORVEL_GZ_DIR ${PROJECT_BINARY_DIR}/gz)
function(quorvel_gzip source name)
  add_custom_command(OUTPUT ${QUORVEL_GZ_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVEL_GZ_DIR}
    COMMAND ${QUORVEL_GZIP} -9nc ${source} > ${QUORVEL_GZ_DIR}/${name}.gz
    DEPENDS ${source} VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY QUORVEL_GZ_FILES ${QUORVEL_GZ_DIR}/${name}.gz)
endfunction()

quorvel_gzip(${PROJECT_SOURCE_DIR}/docs/quorvel.3 quorvel.3)
quorvel_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog)
install(FILES ${QUORVEL_GZ_DIR}/quorvel.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# One page for all five functions: the others are links to it.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
foreach(fn quorvel_version quorvel_last_error quorvel_total_mb quorvel_slot_count quorvel_get_json)
  file(CREATE_LINK quorvel.3.gz ${PROJECT_BINARY_DIR}/man/${fn}.3.gz SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/man/${fn}.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()

# The JSON schemas of what each package writes: the library's report line
# with the library's headers, the command's inventory, log and fact with it.
install(FILES ${PROJECT_SOURCE_DIR}/schemas/report-1.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel/schemas
  COMPONENT development)

# The licence and the changelog, in the doc folder of each package.
function(quorvel_package_docs component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${QUORVEL_GZ_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()
quorvel_package_docs(runtime libquorvel${QUORVEL_SOVERSION})
quorvel_package_docs(development libquorvel-dev)
quorvel_package_docs(python python3-quorvel)
if(QUORVEL_BUILD_TOOLS)
  quorvel_gzip(${PROJECT_SOURCE_DIR}/cli/quorvel.1 quorvel.1)
  quorvel_package_docs(tools quorvel-tools)
  # What to do about each alert, beside the rules that link to it.
  quorvel_gzip(${PROJECT_SOURCE_DIR}/docs/runbook.md runbook.md)
  install(FILES ${QUORVEL_GZ_DIR}/runbook.md.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel-tools
    COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/schemas/inventory-1.schema.json ${PROJECT_SOURCE_DIR}/schemas/change-1.schema.json
    ${PROJECT_SOURCE_DIR}/schemas/fact-1.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel/schemas COMPONENT tools)
endif()

set(QUORVEL_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the Python module goes, below the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/python/quorvel/__init__.py ${PROJECT_SOURCE_DIR}/python/quorvel/py.typed
  DESTINATION ${QUORVEL_PYTHON_DIR}/quorvel COMPONENT python)

get_property(gz_files DIRECTORY PROPERTY QUORVEL_GZ_FILES)
add_custom_target(quorvel_gz ALL DEPENDS ${gz_files})
