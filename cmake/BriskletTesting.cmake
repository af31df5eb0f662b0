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
# TIMEOUT replaces the 300 s of each case; MAIN names a source that holds the
# program's own main, in place of GoogleTest's.
function(brisklet_test name)
  cmake_parse_arguments(ARG "" "MAIN;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_MAIN)
    add_executable(${name} ${ARG_SOURCES} ${ARG_MAIN})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# A job server of the end-to-end tests stands for a program that is not part
# of this system, so it is built without the sanitizers: what the tests see of
# it (descriptors, signal state, environment) is then only what the
# supervisor gave it.
function(brisklet_unsanitized_executable name)
  add_executable(${name} ${ARGN})
  foreach(property IN ITEMS COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${name} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
    else()
      set(options "")
    endif()
    set_target_properties(${name} PROPERTIES ${property} "${options}")
  endforeach()
endfunction()
