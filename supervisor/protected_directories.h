// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

// What emptying a directory would destroy beyond the directory's own
// contents: the root directory, the supervisor's working directory (where the
// panic file and the operator's files are) or the job server's program.
enum ProtectedDirectory {
  NOT_PROTECTED,
  PROTECTED_ROOT,               // the directory is "/"
  PROTECTED_WORKING_DIRECTORY,  // it is the working directory or one of its ancestors
  PROTECTED_EXECUTABLE,         // it is the executable's directory or one of its ancestors
  PROTECTION_UNKNOWN,           // an ancestor could not be looked at; `error` says why
};

// Compares the directory `directory` (as fstat gave it) by device and inode
// with "/", then with the working directory and each of its ancestors, then
// with the directory of `executable` (a path as execve takes it, relative to
// the working directory) and each of its ancestors. Paths are never compared,
// so every spelling of a directory and every link to it is caught. A
// directory that does not exist (a missing executable's, a removed working
// directory's parent) holds nothing.
ProtectedDirectory protected_directory_kind(const struct stat* directory, const char* executable, int* error);
