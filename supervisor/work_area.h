#pragma once

// Removes everything inside the directory at `path` (at most 1023
// characters), subdirectories recursively; the directory itself stays.
// Failures are logged and never stop the caller.
void clean_work_area(const char* path);
