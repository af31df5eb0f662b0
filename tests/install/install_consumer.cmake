# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix, then configures, builds and runs
# a separate project that finds the libraries with find_package(brisklet), and
# the same program built with the flags of the installed brisklet.pc.
# It also checks that the installed archives export nothing but the documented
# names and the internal namespace, which no consumer's name can meet.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, NM.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${output}")
  endif()
  set(last_output "${output}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed IN ITEMS sbin/brisklet-supervisor share/man/man8/brisklet-supervisor.8
                           lib/systemd/system/brisklet-supervisor.service lib/pkgconfig/brisklet.pc
                           include/brisklet/text/format.h share/doc/brisklet/LICENSE)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()
set(documented "^(event_loop_|io_handle_|listener_remove$|process_machine_|failure_kind_text$|format_|parse_"
               "|code_point_to_utf8$|utf16_to_code_point$|brisklet_internal::)")
string(CONCAT documented ${documented})
foreach(library IN ITEMS text eventloop process)
  run(${NM} -g --defined-only -C ${prefix}/lib/libbrisklet_${library}.a)
  string(REPLACE "\n" ";" lines "${last_output}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-f]+ [A-Z] (.*)$")
      continue()
    endif()
    # The name alone: no return type, template arguments or parameters.
    string(REGEX REPLACE "[<(].*$" "" name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.* " "" name "${name}")
    if(NOT name MATCHES "${documented}")
      message(FATAL_ERROR "libbrisklet_${library}.a exports an undocumented name: ${line}")
    endif()
  endforeach()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
message(STATUS "${last_output}")

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig pkg-config --cflags --libs brisklet)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX_COMPILER} -std=c++20 ${SOURCE_DIR}/main.cpp ${flags} -o ${WORK_DIR}/consumer-pkg-config)
run(${WORK_DIR}/consumer-pkg-config)
