# SPDX-License-Identifier: MIT
# Debian packages: libquorvel1 (runtime, named after the SONAME),
# libquorvel-dev, python3-quorvel and quorvel-tools (the command), with
# Debian's file names, shlibs and generated library dependencies.
#   cmake --workflow --preset deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "The quorvel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The quorvel developers <quorvel@quorvel.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Stripped binaries, control files of Debian's modes, every package's
# priority.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every folder 0755, whatever the builder's umask.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_folder_modes.cmake)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_COMPONENTS_ALL runtime development python)
if(QUORVEL_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorvel${QUORVEL_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# shlibs for the package that holds the library; Debian's policy for it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The linker cache is refreshed by a trigger, not by maintainer scripts.
# Its symbols file tells dependants the least version each function needs
# (dpkg-gensymbols checks it against the library: tests/packaging).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libquorvel1/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/libquorvel1/symbols)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_finish.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The shared library.
quorvel tells a program how much RAM the kernel counts, how many memory
modules are fitted and what sits in every memory slot, from the firmware's
SMBIOS table, as one line of JSON.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "The development files.
The C header, the CMake package, the pkg-config file and the manual pages
for building programs against libquorvel.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quorvel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
# Removing the package removes the byte code Python wrote beside it.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/python3-quorvel/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "The Python module.
A ctypes binding of libquorvel: the memory report as a dict.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvel-tools)
# The command links the library's core statically and draws its tables
# itself: it needs the C library alone, which the shared-library scan finds.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Installing it enables and starts the timer; removing it stops the timer
# and removes the metrics file; purging it also removes the timer's
# enablement.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/quorvel-tools/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/quorvel-tools/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/quorvel-tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "prometheus-node-exporter, rasdaemon")
# --redact loads libcrypto when it is given, and not before; SQLite is
# loaded where rasdaemon's database is read.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libssl3, libsqlite3-0")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "The quorvel command: memory slots for people, scripts and fleets.
quorvel lists every memory slot the firmware describes as a table, prints
the library's JSON report, or writes Prometheus metrics for the node
exporter's textfile collector, kept fresh by a systemd timer.")
include(CPack)
