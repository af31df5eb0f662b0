# SPDX-License-Identifier: MIT
include(GNUInstallDirs)

# Warnings and sanitizers for every target of the project; libraries opt into
# the C-style rules (no exceptions, no RTTI) through brisklet_library().
add_compile_options(-Wall -Wextra)
if(BRISKLET_WERROR)
  add_compile_options(-Werror)
endif()

if(BRISKLET_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A library of the project: C-style code that never throws, so it builds without
# exception tables or RTTI and pulls nothing of the C++ runtime into its users.
function(brisklet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brisklet_${name} STATIC ${ARG_SOURCES})
  add_library(brisklet::${name} ALIAS brisklet_${name})
  set_target_properties(brisklet_${name} PROPERTIES OUTPUT_NAME brisklet_${name} EXPORT_NAME ${name})
  target_include_directories(brisklet_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(brisklet_${name} PRIVATE -fno-exceptions -fno-rtti)
  if(ARG_DEPS)
    target_link_libraries(brisklet_${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()
