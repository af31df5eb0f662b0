// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

// What emptying a directory would destroy beyond the directory's own
// contents: the root directory, the supervisor's working directory (where the
// panic file and the operator's files are), the job server's program or the
// supervisor's own.
enum ProtectedDirectory {
  NOT_PROTECTED,
  PROTECTED_ROOT,               // the directory is "/"
  PROTECTED_WORKING_DIRECTORY,  // it is the working directory or one of its ancestors
  PROTECTED_EXECUTABLE,         // it holds the executable, by the name as written or by the file it leads to
  PROTECTED_OWN_PROGRAM,        // it holds the supervisor's own program
  PROTECTION_UNKNOWN,           // an ancestor could not be looked at; `error` says why
};

// Compares the directory `directory` (as fstat gave it) by device and inode
// with "/", then with the working directory and each of its ancestors, then
// with the directory of `executable` (a path as execve takes it, relative to
// the working directory) and each of its ancestors, then with the directory
// of the file that the links of `executable` lead to and its ancestors, and
// last with the directory of the supervisor's own program and its ancestors.
// Paths are never compared, so every spelling of a directory and every link
// to it is caught. Links are followed anew at every call: a name that leads
// elsewhere now is judged by where it leads now. A directory that does not
// exist (a missing executable's, a removed working directory's parent) holds
// nothing.
ProtectedDirectory protected_directory_kind(const struct stat* directory, const char* executable, int* error);
