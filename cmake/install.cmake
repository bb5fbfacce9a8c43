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
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\"
    -DPC_IN=${PROJECT_SOURCE_DIR}/cmake/quorvel.pc.in -DPC_OUT=${QUORVEL_PC}
    -DPREFIX=\${CMAKE_INSTALL_PREFIX} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    \"-DPROJECT_DESCRIPTION=${PROJECT_DESCRIPTION}\" -DPROJECT_VERSION=${PROJECT_VERSION}
    -P ${PROJECT_SOURCE_DIR}/cmake/write_pc.cmake)" COMPONENT development)
install(FILES ${QUORVEL_PC} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/docs/quorvel.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
foreach(fn quorvel_version quorvel_last_error quorvel_total_mb quorvel_slot_count quorvel_get_json)
  file(WRITE ${PROJECT_BINARY_DIR}/man/${fn}.3 ".so man3/quorvel.3\n")
  install(FILES ${PROJECT_BINARY_DIR}/man/${fn}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()

set(QUORVEL_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the Python module goes, below the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/python/quorvel.py DESTINATION ${QUORVEL_PYTHON_DIR} COMPONENT python)
