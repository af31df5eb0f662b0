// SPDX-License-Identifier: MIT
#include "supervisor/protected_directories.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "system/descriptor_internal.h"

using namespace brisklet_internal;

namespace {

enum WalkResult { WALK_NOT_FOUND, WALK_FOUND, WALK_FAILED };

// As many links as the kernel follows in one lookup before it gives up with
// ELOOP: a chain longer than that runs no program.
constexpr int LINKS_FOLLOWED_AT_MOST = 40;

// A name as the kernel looks it up: `path`, relative to `anchor` unless it
// is absolute. The anchor stays AT_FDCWD, so that no descriptor is needed
// even at the descriptor limit, until the path would outgrow its buffer;
// then the directory reached so far is held open and the path goes on from
// there.
struct Name {
  int anchor;     // AT_FDCWD, or a directory descriptor owned by the name
  size_t length;  // of `path`, without its NUL
  char path[PATH_MAX];
};

bool same_directory(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

void set_anchor(Name* name, int anchor) {
  if (name->anchor != AT_FDCWD) close_retrying(name->anchor);
  name->anchor = anchor;
}

bool start_name(Name* name, const char* path, int* error) {
  name->anchor = AT_FDCWD;
  size_t length = strlen(path);
  if (length >= sizeof name->path) {
    *error = ENAMETOOLONG;
    return false;
  }
  memcpy(name->path, path, length + 1);
  name->length = length;
  return true;
}

// Continues from the directory that the first `length` characters of the
// path name: it is opened and becomes the anchor, and the path is emptied.
bool anchor_at(Name* name, size_t length, int* error) {
  name->path[length] = '\0';
  int next = openat(name->anchor, name->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (next < 0) {
    *error = errno;
    return false;
  }
  set_anchor(name, next);
  name->path[0] = '\0';
  name->length = 0;
  return true;
}

// Length of the path up to and including its last slash: what stays of it
// when its last component is replaced.
size_t directory_prefix(const Name* name) {
  const char* slash = strrchr(name->path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - name->path) + 1;
}

// The directory part of an execve path: "." for a bare name, "/" for a name
// directly below the root.
void cut_to_directory(Name* name) {
  size_t prefix = directory_prefix(name);
  if (prefix == 0) {
    memcpy(name->path, ".", 2);
    name->length = 1;
    return;
  }
  name->length = prefix == 1 ? 1 : prefix - 1;
  name->path[name->length] = '\0';
}

// Follows the links of the last component, as execve does, until the name no
// longer names a link; a relative target is taken from the link's own
// directory. A link in a directory of the path needs no following here: the
// walk up through ".." resolves it as the kernel does, to the parent of its
// target. A name that leads nowhere is left where it ends.
bool follow_last_links(Name* name, int* error) {
  char target[PATH_MAX];
  for (int followed = 0; followed < LINKS_FOLLOWED_AT_MOST; ++followed) {
    ssize_t length = readlinkat(name->anchor, name->path, target, sizeof target);
    if (length < 0) {
      if (errno == EINVAL || missing(errno)) return true;
      *error = errno;
      return false;
    }
    size_t target_length = static_cast<size_t>(length);
    if (target_length == sizeof target) {
      *error = ENAMETOOLONG;
      return false;
    }
    target[target_length] = '\0';
    size_t kept = 0;
    if (target[0] == '/') {
      set_anchor(name, AT_FDCWD);
    } else {
      kept = directory_prefix(name);
      if (kept + target_length >= sizeof name->path) {
        if (kept > 0 && !anchor_at(name, kept, error)) return false;
        kept = 0;
      }
    }
    memcpy(name->path + kept, target, target_length + 1);
    name->length = kept + target_length;
  }
  return true;
}

// Walks from the directory `name` up through ".." until a directory is its
// own parent (the root, as this process sees it), comparing each with
// `directory`. The walk goes by names ("start/../..") so that it needs no
// descriptor, even when the descriptor limit is reached; only a walk longer
// than a path can be holds one, to continue from where the name became too
// long.
WalkResult walk_up(Name* name, const struct stat* directory, int* error) {
  struct stat current;
  if (fstatat(name->anchor, name->path, &current, 0) != 0) {
    *error = errno;
    return missing(*error) ? WALK_NOT_FOUND : WALK_FAILED;
  }
  for (;;) {
    if (same_directory(&current, directory)) return WALK_FOUND;
    if (name->length + sizeof "/.." > sizeof name->path) {
      if (!anchor_at(name, name->length, error)) return WALK_FAILED;
      memcpy(name->path, ".", 2);
      name->length = 1;
    }
    memcpy(name->path + name->length, "/..", sizeof "/..");
    name->length += sizeof "/.." - 1;
    struct stat parent;
    if (fstatat(name->anchor, name->path, &parent, 0) != 0) {
      *error = errno;
      // A directory that has been removed has no parent: nothing reachable
      // lies below it.
      return *error == ENOENT ? WALK_NOT_FOUND : WALK_FAILED;
    }
    if (same_directory(&parent, &current)) return WALK_NOT_FOUND;
    current = parent;
  }
}

bool names_a_link(const char* path) {
  char first;
  return readlink(path, &first, 1) >= 0;
}

// Walks up from the directory that holds `program`; with `follow_links`,
// from the directory that holds the file its links lead to.
WalkResult walk_up_from_program(const char* program, bool follow_links, const struct stat* directory, int* error) {
  Name name;
  if (!start_name(&name, program, error)) return WALK_FAILED;
  WalkResult result = WALK_FAILED;
  if (!follow_links || follow_last_links(&name, error)) {
    cut_to_directory(&name);
    result = walk_up(&name, directory, error);
  }
  set_anchor(&name, AT_FDCWD);
  return result;
}

// The supervisor's own program as the kernel runs it: /proc/self/exe names
// it with every link resolved, even after it has been renamed (and with
// " (deleted)" after the name once an upgrade has replaced it, which leaves
// its directory right). Where there is no /proc (a chroot), the name the
// kernel was given at exec stands for it, its links followed here; the
// supervisor never changes its directory, so a relative name still holds.
WalkResult walk_up_from_own_program(const struct stat* directory, int* error) {
  char program[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", program, sizeof program);
  if (length > 0 && static_cast<size_t>(length) < sizeof program) {
    program[length] = '\0';
    return walk_up_from_program(program, false, directory, error);
  }
  const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (executed == nullptr) return WALK_NOT_FOUND;
  return walk_up_from_program(executed, true, directory, error);
}

WalkResult walk_up_from_working_directory(const struct stat* directory, int* error) {
  Name name;
  start_name(&name, ".", error);
  WalkResult result = walk_up(&name, directory, error);
  set_anchor(&name, AT_FDCWD);
  return result;
}

// For a walk that did not reach the top without a match.
ProtectedDirectory found_as(WalkResult result, ProtectedDirectory kind) {
  return result == WALK_FOUND ? kind : PROTECTION_UNKNOWN;
}

}  // namespace

ProtectedDirectory protected_directory_kind(const struct stat* directory, const char* executable, int* error) {
  struct stat root;
  if (stat("/", &root) != 0) {
    *error = errno;
    return PROTECTION_UNKNOWN;
  }
  if (same_directory(&root, directory)) return PROTECTED_ROOT;
  WalkResult result = walk_up_from_working_directory(directory, error);
  if (result != WALK_NOT_FOUND) return found_as(result, PROTECTED_WORKING_DIRECTORY);
  // The name as written: emptying its directory would remove the name, a
  // link included, even where the file it leads to lies elsewhere.
  result = walk_up_from_program(executable, false, directory, error);
  if (result != WALK_NOT_FOUND) return found_as(result, PROTECTED_EXECUTABLE);
  // The file it leads to: a walk of its own only when the name is a link.
  if (names_a_link(executable)) {
    result = walk_up_from_program(executable, true, directory, error);
    if (result != WALK_NOT_FOUND) return found_as(result, PROTECTED_EXECUTABLE);
  }
  result = walk_up_from_own_program(directory, error);
  if (result != WALK_NOT_FOUND) return found_as(result, PROTECTED_OWN_PROGRAM);
  return NOT_PROTECTED;
}
