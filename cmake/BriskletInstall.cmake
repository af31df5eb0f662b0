# SPDX-License-Identifier: MIT
# Installs the daemon with its man page and systemd unit (the component
# "daemon"), and the three libraries with their headers (under
# include/brisklet/), a CMake package and a pkg-config file (the component
# "dev"): find_package(brisklet) gives brisklet::text, brisklet::eventloop and
# brisklet::process; consumers write #include <brisklet/text/format.h>. A plain
# install installs both; the Debian packages are one per component.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRISKLET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brisklet)

foreach(library IN ITEMS text eventloop process)
  install(TARGETS brisklet_${library} EXPORT brisklet-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # Every header of a library is installed but its private ones, which say so
  # in their name.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${library}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brisklet/${library} COMPONENT dev
    FILES_MATCHING PATTERN "*.h"
    PATTERN "*_internal.h" EXCLUDE)
endforeach()

install(EXPORT brisklet-targets NAMESPACE brisklet:: DESTINATION ${BRISKLET_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brisklet-config.cmake.in
  ${PROJECT_BINARY_DIR}/brisklet-config.cmake INSTALL_DESTINATION ${BRISKLET_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brisklet-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brisklet-config.cmake ${PROJECT_BINARY_DIR}/brisklet-config-version.cmake
  DESTINATION ${BRISKLET_CMAKE_DIR} COMPONENT dev)

install(TARGETS brisklet-supervisor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
install(CODE "
  set(BRISKLET_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(BRISKLET_VERSION \"${PROJECT_VERSION}\")
  string(MD5 key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(BRISKLET_STAGING \"${PROJECT_BINARY_DIR}/install-time/man-\${key}\")
  set(BRISKLET_MAN_DESTINATION \"${CMAKE_INSTALL_MANDIR}/man8\")
  if(NOT IS_ABSOLUTE \"\${BRISKLET_MAN_DESTINATION}\")
    set(BRISKLET_MAN_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${BRISKLET_MAN_DESTINATION}\")
  endif()
  include(\"${PROJECT_SOURCE_DIR}/cmake/BriskletManPage.cmake\")
" COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT daemon)

# The unit and the pkg-config file name installed paths, and the prefix is
# known only when installing: "cmake --install --prefix P" and CPack's staging
# both choose it after the configure step. So these two files are configured
# by the install step itself, from the prefix it installs to.
function(brisklet_install_configured template destination component)
  get_filename_component(name ${template} NAME_WLE)
  set(staging ${PROJECT_BINARY_DIR}/install-time)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    function(brisklet_full_path variable relative)
      if(IS_ABSOLUTE \"\${relative}\")
        set(\${variable} \"\${relative}\" PARENT_SCOPE)
      else()
        set(\${variable} \"\${prefix}/\${relative}\" PARENT_SCOPE)
      endif()
    endfunction()
    brisklet_full_path(BRISKLET_FULL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    brisklet_full_path(BRISKLET_FULL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    brisklet_full_path(BRISKLET_FULL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    brisklet_full_path(destination \"${destination}\")
    set(BRISKLET_VERSION \"${PROJECT_VERSION}\")
    set(BRISKLET_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
    # One staging folder per prefix: installs to different prefixes may run at once.
    string(MD5 key \"\$ENV{DESTDIR}\${prefix}\")
    configure_file(\"${template}\" \"${staging}/\${key}/${name}\" @ONLY)
    file(INSTALL DESTINATION \"\${destination}\" TYPE FILE FILES \"${staging}/\${key}/${name}\")
    file(REMOVE_RECURSE \"${staging}/\${key}\")
  " COMPONENT ${component})
endfunction()

brisklet_install_configured(${PROJECT_SOURCE_DIR}/supervisor/brisklet-supervisor.service.in lib/systemd/system daemon)
# The unit's user, for systemd-sysusers (run by the package's postinst, and by
# systemd at boot).
install(FILES ${PROJECT_SOURCE_DIR}/supervisor/brisklet.sysusers.conf DESTINATION lib/sysusers.d RENAME brisklet.conf
  COMPONENT daemon)
brisklet_install_configured(${PROJECT_SOURCE_DIR}/cmake/brisklet.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)
