// SPDX-License-Identifier: MIT
#pragma once

struct ErrorOutput;

// Logs the lines of the "panic.txt" that a previous job server left in
// `directory` (at most 1023 characters, as getcwd gives it into 1024 bytes)
// and removes the file, through the buffer that the job server's error output
// uses later. Used once at start-up, before the first start.
void report_panic_file(ErrorOutput* output, const char* directory);
