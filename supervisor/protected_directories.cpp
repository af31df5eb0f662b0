// SPDX-License-Identifier: MIT
#include "supervisor/protected_directories.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "eventloop/descriptor_internal.h"

namespace {

enum WalkResult { WALK_NOT_FOUND, WALK_FOUND, WALK_FAILED };

bool same_directory(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Walks from `start` up through ".." until a directory is its own parent (the
// root, as this process sees it), comparing each with `directory`. The walk
// goes by names ("start/../..") so that it needs no descriptor, even when
// the descriptor limit is reached; only a walk longer than a path can be
// holds one, to continue from where the name became too long.
WalkResult walk_up(const char* start, const struct stat* directory, int* error) {
  char path[PATH_MAX];
  size_t length = strlen(start);
  if (length >= sizeof path) {
    *error = ENAMETOOLONG;
    return WALK_FAILED;
  }
  memcpy(path, start, length + 1);
  int anchor = AT_FDCWD;
  struct stat current;
  WalkResult result = WALK_FAILED;
  if (fstatat(anchor, path, &current, 0) != 0) {
    *error = errno;
    return missing(*error) ? WALK_NOT_FOUND : WALK_FAILED;
  }
  for (;;) {
    if (same_directory(&current, directory)) {
      result = WALK_FOUND;
      break;
    }
    if (length + sizeof "/.." > sizeof path) {
      int next = openat(anchor, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        *error = errno;
        break;
      }
      if (anchor != AT_FDCWD) close_retrying(anchor);
      anchor = next;
      memcpy(path, ".", 2);
      length = 1;
    }
    memcpy(path + length, "/..", sizeof "/..");
    length += sizeof "/.." - 1;
    struct stat parent;
    if (fstatat(anchor, path, &parent, 0) != 0) {
      *error = errno;
      // A directory that has been removed has no parent: nothing reachable
      // lies below it.
      if (*error == ENOENT) result = WALK_NOT_FOUND;
      break;
    }
    if (same_directory(&parent, &current)) {
      result = WALK_NOT_FOUND;
      break;
    }
    current = parent;
  }
  if (anchor != AT_FDCWD) close_retrying(anchor);
  return result;
}

// The directory part of an execve path: "." for a bare name, "/" for a name
// directly below the root.
void executable_directory(const char* executable, char* directory, size_t size) {
  const char* slash = strrchr(executable, '/');
  if (slash == nullptr) {
    memcpy(directory, ".", 2);
    return;
  }
  size_t length = static_cast<size_t>(slash - executable);
  if (length == 0) length = 1;
  if (length >= size) length = size - 1;
  memcpy(directory, executable, length);
  directory[length] = '\0';
}

}  // namespace

ProtectedDirectory protected_directory_kind(const struct stat* directory, const char* executable, int* error) {
  struct stat root;
  if (stat("/", &root) != 0) {
    *error = errno;
    return PROTECTION_UNKNOWN;
  }
  if (same_directory(&root, directory)) return PROTECTED_ROOT;
  switch (walk_up(".", directory, error)) {
    case WALK_FOUND:
      return PROTECTED_WORKING_DIRECTORY;
    case WALK_FAILED:
      return PROTECTION_UNKNOWN;
    case WALK_NOT_FOUND:
      break;
  }
  char program_directory[1024];
  executable_directory(executable, program_directory, sizeof program_directory);
  switch (walk_up(program_directory, directory, error)) {
    case WALK_FOUND:
      return PROTECTED_EXECUTABLE;
    case WALK_FAILED:
      return PROTECTION_UNKNOWN;
    case WALK_NOT_FOUND:
      break;
  }
  return NOT_PROTECTED;
}
