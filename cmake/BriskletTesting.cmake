# SPDX-License-Identifier: MIT
find_package(GTest CONFIG QUIET)
if(NOT GTest_FOUND)
  find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
  message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev, or configure with -DBUILD_TESTING=OFF to build and install without the tests")
endif()
include(GoogleTest)

# One test program per subsystem folder; every case is discovered for CTest and
# runs with a timeout so that a wedged case fails instead of hanging the run.
function(brisklet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
