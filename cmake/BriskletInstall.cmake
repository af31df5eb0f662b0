# Installs the daemon, its man page and example unit, and the three libraries
# with their headers as a CMake package: find_package(brisklet) then gives
# brisklet::text, brisklet::eventloop and brisklet::process.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRISKLET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brisklet)

foreach(library IN ITEMS text eventloop process)
  install(TARGETS brisklet_${library} EXPORT brisklet-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${library}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brisklet/${library}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "*_internal.h" EXCLUDE PATTERN "loop_queues.h" EXCLUDE)
endforeach()

install(EXPORT brisklet-targets NAMESPACE brisklet:: DESTINATION ${BRISKLET_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brisklet-config.cmake.in
  ${PROJECT_BINARY_DIR}/brisklet-config.cmake INSTALL_DESTINATION ${BRISKLET_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brisklet-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brisklet-config.cmake ${PROJECT_BINARY_DIR}/brisklet-config-version.cmake
  DESTINATION ${BRISKLET_CMAKE_DIR})

install(TARGETS brisklet-supervisor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/supervisor/brisklet-supervisor.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
configure_file(${PROJECT_SOURCE_DIR}/supervisor/brisklet-supervisor.service.in
  ${PROJECT_BINARY_DIR}/brisklet-supervisor.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brisklet-supervisor.service DESTINATION lib/systemd/system)
