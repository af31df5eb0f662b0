# SPDX-License-Identifier: MIT
# A Debian package of everything the install step installs: from a build of
# the "package" preset, "cpack -G DEB" (or "cmake --workflow --preset
# package") writes brisklet_<version>_<arch>.deb into the build directory.
set(CPACK_PACKAGE_NAME brisklet)
set(CPACK_PACKAGE_VENDOR "the brisklet authors")
set(BRISKLET_PACKAGE_CONTACT "the brisklet authors <brisklet@example.org>"
  CACHE STRING "Maintainer of the Debian package, as \"name <address>\"")
set(CPACK_PACKAGE_CONTACT ${BRISKLET_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervisor daemon that keeps one job server running")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "brisklet-supervisor starts a job server, logs each line of its error\n"
  "output to the system log, restarts it whenever it ends (giving up when\n"
  "restarts come too often), empties its work area before every start and\n"
  "stops it on SIGTERM. The package also holds the static libraries it\n"
  "stands on (text formatting, an epoll event loop, a child process\n"
  "machine) with their headers, CMake package and pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What dh_installsystemd would write for a unit that is neither enabled nor
# started on installation: daemon-reload, try-restart on upgrade, stop on
# removal, the enable links and the state directory gone on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/BriskletDebianLayout.cmake)
set(CPACK_BRISKLET_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_BRISKLET_COPYRIGHT "2026 the brisklet authors")
include(CPack)
