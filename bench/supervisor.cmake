# Speed and footprint of the daemon, measured on the real binary against floors
# taken in the same run (see scripts/bench-supervisor).
find_package(Threads REQUIRED)

# The job server the benchmark has the supervisor run, and the floor for its
# footprint: plain C programs, built with the same compiler and flags as the
# daemon.
add_executable(bench_supervisor_job_server ${CMAKE_CURRENT_LIST_DIR}/supervisor_job_server.c)
target_link_options(bench_supervisor_job_server PRIVATE -static)
add_executable(bench_supervisor_bare_openlog ${CMAKE_CURRENT_LIST_DIR}/supervisor_bare_openlog.c)

add_executable(bench_supervisor
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_private_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_log_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_error_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_drain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_idle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_zombies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_footprint.cpp)
target_link_libraries(bench_supervisor PRIVATE Threads::Threads brisklet_testsupport)
target_compile_definitions(bench_supervisor PRIVATE
  BENCH_JOB_SERVER="$<TARGET_FILE:bench_supervisor_job_server>"
  BENCH_BARE_OPENLOG="$<TARGET_FILE:bench_supervisor_bare_openlog>")
add_dependencies(bench_supervisor bench_supervisor_job_server bench_supervisor_bare_openlog)
if(TARGET brisklet-supervisor)
  target_compile_definitions(bench_supervisor PRIVATE BENCH_SUPERVISOR="$<TARGET_FILE:brisklet-supervisor>")
  add_dependencies(bench_supervisor brisklet-supervisor)
endif()
