# The process machine against posix_spawn and a plain blocking read loop, in
# the same program, which prints the ratios last. Its two children are static
# programs, so that their own start-up costs as little as it can.
add_executable(bench_process_exit_now ${CMAKE_CURRENT_LIST_DIR}/process_exit_now.cpp)
target_link_options(bench_process_exit_now PRIVATE -static)
add_executable(bench_process_writer ${CMAKE_CURRENT_LIST_DIR}/process_writer.cpp)
target_link_options(bench_process_writer PRIVATE -static)

add_executable(bench_process ${CMAKE_CURRENT_LIST_DIR}/process_bench.cpp)
target_link_libraries(bench_process PRIVATE brisklet::process)
target_compile_definitions(bench_process PRIVATE
  EXIT_NOW_PROGRAM="$<TARGET_FILE:bench_process_exit_now>"
  WRITER_PROGRAM="$<TARGET_FILE:bench_process_writer>")
add_dependencies(bench_process bench_process_exit_now bench_process_writer)
