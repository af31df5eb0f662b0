#pragma once

// Logs the lines of the "panic.txt" that a previous job server left in
// `directory` (at most 1023 characters, as getcwd gives it into 1024 bytes)
// and removes the file. Used once at start-up, before the first start.
void report_panic_file(const char* directory);
