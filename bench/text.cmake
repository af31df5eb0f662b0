# The text library against the standard library, snprintf, iconv and strto*:
# every comparison runs in the same program, which prints the ratios last.
add_executable(bench_text
  ${CMAKE_CURRENT_LIST_DIR}/text_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_integer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_format_into.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_utf16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_parse.cpp)
target_link_libraries(bench_text PRIVATE brisklet::text benchmark::benchmark)
