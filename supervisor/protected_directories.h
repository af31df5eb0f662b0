// SPDX-License-Identifier: MIT
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>
#include <time.h>

// What emptying a directory would destroy beyond the directory's own
// contents: the root directory, the supervisor's working directory (where the
// panic file and the operator's files are), the job server's program (and
// the interpreter it names, when it is a script) or the supervisor's own.
enum ProtectedDirectory {
  NOT_PROTECTED,
  PROTECTED_ROOT,               // the directory is "/"
  PROTECTED_WORKING_DIRECTORY,  // it is the working directory or one of its ancestors
  PROTECTED_EXECUTABLE,         // it holds the executable or its interpreter, by the name as written or by the file
                                // it leads to
  PROTECTED_OWN_PROGRAM,        // it holds the supervisor's own program
  PROTECTION_UNKNOWN,           // an ancestor could not be looked at; `error` says why
};

struct DirectoryIdentity {
  dev_t device;
  ino_t inode;
};

// The directories a walk up from one place passed, the place first, the root
// last. A chain too long to keep is not kept.
struct DirectoryChain {
  bool kept;
  size_t length;
  DirectoryIdentity members[32];
};

// The texts of /proc kept from one check to the next. A longer one is not
// kept, and what it names is looked at again at every check.
constexpr size_t KEPT_TEXT_SIZE = 1024;

// A place the kernel names without a lookup (/proc/self/cwd, /proc/self/exe):
// its text there when its chain was walked.
struct NamedPlace {
  DirectoryChain chain;
  char text[KEPT_TEXT_SIZE];
};

// What the checks keep from one to the next, so that a check repeats no walk
// whose answer cannot have changed. Zeroed: nothing is known yet.
struct ProtectionMemo {
  // The last check found the work area unprotected, and these held then: its
  // identity and /proc's text for the descriptor it was opened as, and the
  // working directory's and the own program's places.
  bool unprotected;
  DirectoryIdentity work_area;
  // The executable as last read for its first line: while the file exec
  // would run is the same, unchanged, the interpreter it names is too.
  bool script_read;
  DirectoryIdentity script;
  struct timespec script_changed;
  off_t script_size;
  char interpreter[256];  // "" when it names none
  NamedPlace working_directory;
  NamedPlace own_program;
  char work_area_text[KEPT_TEXT_SIZE];
};

// Compares the directory `directory` (as fstat gave it) by device and inode
// with "/", then with the working directory and each of its ancestors, then
// with the directory of `executable` (a path as execve takes it, relative to
// the working directory) and each of its ancestors, then with the directory
// of the file that the links of `executable` lead to and its ancestors; the
// same for the interpreter when `executable` is a script ("#!", one level:
// an interpreter that is a script itself is not followed); and last with the
// directory of the supervisor's own program and its ancestors. Paths are
// never compared, so every spelling of a directory and every link to it is
// caught. Links are followed anew at every call: a name that leads elsewhere
// now is judged by where it leads now. A directory that does not exist (a
// missing executable's, a removed working directory's parent) holds nothing.
//
// `fd` is the directory opened (-1 when it could not be opened) and `memo`
// what the previous calls found: the walks from the working directory and
// from the own program, which no name leads to, are repeated only when /proc
// says that one of them, or the directory, has moved since.
ProtectedDirectory protected_directory_kind(int fd, const struct stat* directory, const char* executable,
                                            ProtectionMemo* memo, int* error);

// The interpreter a script names, read as the kernel reads it: `head` is the
// file's first bytes (at most SCRIPT_HEAD_SIZE), "#!" then blanks or tabs,
// the name up to a blank, tab, NUL or newline. False when it names none (not
// a script, no name, or a name cut off by the end of what the kernel reads).
constexpr size_t SCRIPT_HEAD_SIZE = 256;
bool script_interpreter(const char* head, size_t length, char* interpreter, size_t size);
