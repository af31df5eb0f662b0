brisklet_fuzz(fuzz_text_format_into SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_format_into.cpp DEPS brisklet::text)
brisklet_fuzz(fuzz_text_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_parse.cpp DEPS brisklet::text)
brisklet_fuzz(fuzz_text_unicode SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_unicode.cpp DEPS brisklet::text)

# Coverage feedback from inside the library, not only from the targets'
# own code, so that the fuzzer can steer into the engine's branches.
target_compile_options(brisklet_text PRIVATE -fsanitize=fuzzer-no-link)
