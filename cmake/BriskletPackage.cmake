# SPDX-License-Identifier: MIT
# Debian packages of what the install step installs, one per component, as
# Debian splits a library from its users: from a build of the "package"
# preset, "cpack -G DEB" (or "cmake --workflow --preset package") writes
# brisklet_<version>_<arch>.deb (the daemon: its binary, man page, systemd
# unit and user) and brisklet-dev_<version>_<arch>.deb (the static libraries
# with their headers, CMake package and pkg-config file) into the build
# directory. Neither needs the other: the daemon is linked statically, and the
# libraries are not the daemon.
set(CPACK_PACKAGE_NAME brisklet)
set(CPACK_PACKAGE_VENDOR "the brisklet authors")
set(BRISKLET_PACKAGE_CONTACT "the brisklet authors <brisklet@example.org>"
  CACHE STRING "Maintainer of the Debian package, as \"name <address>\"")
set(CPACK_PACKAGE_CONTACT ${BRISKLET_PACKAGE_CONTACT})
# Each package's description begins with its own summary line; CPack puts a
# summary of its own before the description unless it is CPack's default one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
string(CONCAT CPACK_DEBIAN_DAEMON_DESCRIPTION
  "supervisor daemon that keeps one job server running\n"
  "brisklet-supervisor starts a job server, logs each line of its error\n"
  "output to the system log, restarts it whenever it ends (giving up when\n"
  "restarts come too often), empties its work area before every start and\n"
  "stops it on SIGTERM. It runs under systemd or as a container's entry\n"
  "point.")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "static libraries of the brisklet supervisor\n"
  "The libraries the brisklet supervisor stands on: text formatting without\n"
  "allocation, an edge-triggered epoll event loop and a child process\n"
  "machine. This package holds the static libraries with their headers,\n"
  "CMake package and pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME brisklet)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME brisklet-dev)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SHLIBDEPS ON)
# useradd makes the user where systemd-sysusers is missing (the postinst).
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What dh_installsystemd would write for a unit that is neither enabled nor
# started on installation: daemon-reload, try-restart on upgrade, stop on
# removal, the enable links and the state directory gone on purge.
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/BriskletDebianLayout.cmake)
set(CPACK_BRISKLET_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_BRISKLET_COPYRIGHT "2026 the brisklet authors")
set(CPACK_BRISKLET_PACKAGES "daemon=brisklet;dev=brisklet-dev")
include(CPack)
