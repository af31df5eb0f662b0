// SPDX-License-Identifier: MIT
#pragma once

#include "supervisor/protected_directories.h"

// Removes everything inside the directory at `path` (at most 1023
// characters), subdirectories recursively; the directory itself stays.
// Nothing behind a mount point inside it is entered or removed, and a
// directory that holds the root directory, the working directory,
// `executable` (the job server's program, as execve takes it, by its name or
// by the file its links lead to now, and the interpreter it names when it is
// a script) or the supervisor's own program is not emptied at all; `memo`
// carries what one check found over to the next. Failures are logged and
// never stop the caller.
void clean_work_area(const char* path, const char* executable, ProtectionMemo* memo);
