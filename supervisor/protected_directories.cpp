// SPDX-License-Identifier: MIT
#include "supervisor/protected_directories.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <time.h>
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

// One check: the directory judged, and the chains already known not to hold
// it, walked in this check or vouched for by the memo. A walk that meets a
// directory of such a chain goes on as that chain did, and need not.
struct Check {
  const struct stat* directory;
  const DirectoryChain* known[2];
  size_t known_count;
};

bool is_identity(const struct stat* status, const DirectoryIdentity* identity) {
  return status->st_dev == identity->device && status->st_ino == identity->inode;
}

void add_known(Check* check, const DirectoryChain* chain) {
  if (chain->kept && check->known_count < sizeof check->known / sizeof check->known[0])
    check->known[check->known_count++] = chain;
}

bool on_known_chain(const Check* check, const struct stat* status) {
  for (size_t c = 0; c < check->known_count; ++c) {
    const DirectoryChain* chain = check->known[c];
    for (size_t i = 0; i < chain->length; ++i)
      if (is_identity(status, &chain->members[i])) return true;
  }
  return false;
}

void start_chain(DirectoryChain* chain, bool kept) {
  chain->kept = kept;
  chain->length = 0;
}

void add_to_chain(DirectoryChain* chain, const struct stat* status) {
  if (chain == nullptr || !chain->kept) return;
  if (chain->length == sizeof chain->members / sizeof chain->members[0]) {
    chain->kept = false;
    return;
  }
  chain->members[chain->length++] = {status->st_dev, status->st_ino};
}

// Walks from the directory `name` up through ".." until a directory is its
// own parent (the root, as this process sees it), comparing each with the
// directory judged. The walk goes by names ("start/../..") so that it needs
// no descriptor, even when the descriptor limit is reached; only a walk
// longer than a path can be holds one, to continue from where the name
// became too long. With `record` it keeps every directory passed, and walks
// to the top; without, it stops at a chain already known.
WalkResult walk_up(Name* name, const Check* check, DirectoryChain* record, int* error) {
  struct stat current;
  if (fstatat(name->anchor, name->path, &current, 0) != 0) {
    *error = errno;
    if (record != nullptr) record->kept = false;
    return missing(*error) ? WALK_NOT_FOUND : WALK_FAILED;
  }
  for (;;) {
    if (same_directory(&current, check->directory)) {
      if (record != nullptr) record->kept = false;
      return WALK_FOUND;
    }
    if (record == nullptr && on_known_chain(check, &current)) return WALK_NOT_FOUND;
    add_to_chain(record, &current);
    if (name->length + sizeof "/.." > sizeof name->path) {
      if (!anchor_at(name, name->length, error)) break;
      memcpy(name->path, ".", 2);
      name->length = 1;
    }
    memcpy(name->path + name->length, "/..", sizeof "/..");
    name->length += sizeof "/.." - 1;
    struct stat parent;
    if (fstatat(name->anchor, name->path, &parent, 0) != 0) {
      *error = errno;
      if (record != nullptr) record->kept = false;
      // A directory that has been removed has no parent: nothing reachable
      // lies below it.
      return *error == ENOENT ? WALK_NOT_FOUND : WALK_FAILED;
    }
    if (same_directory(&parent, &current)) return WALK_NOT_FOUND;
    current = parent;
  }
  if (record != nullptr) record->kept = false;
  return WALK_FAILED;
}

bool names_a_link(const char* path) {
  char first;
  return readlink(path, &first, 1) >= 0;
}

// Walks up from the directory that holds `program`; with `follow_links`,
// from the directory that holds the file its links lead to.
WalkResult walk_up_from_program(const char* program, bool follow_links, const Check* check, DirectoryChain* record,
                                int* error) {
  Name name;
  if (!start_name(&name, program, error)) {
    if (record != nullptr) record->kept = false;
    return WALK_FAILED;
  }
  WalkResult result = WALK_FAILED;
  if (!follow_links || follow_last_links(&name, error)) {
    cut_to_directory(&name);
    result = walk_up(&name, check, record, error);
  } else if (record != nullptr) {
    record->kept = false;
  }
  set_anchor(&name, AT_FDCWD);
  return result;
}

// The text of a link /proc keeps for this process: the path the kernel
// gives a directory or file it holds, which follows every rename.
bool proc_text(const char* link, char* text) {
  ssize_t length = readlink(link, text, PATH_MAX);
  if (length <= 0 || length >= PATH_MAX) return false;
  text[length] = '\0';
  return true;
}

// A place whose text is the one of the last walk, which found the directory
// judged nowhere on it: its directories are where they were, and the walk
// would find the same. The directory judged must be the same too, with the
// same text, or one that was moved into the chain since would not be seen.
bool vouched_for(const NamedPlace* place, const char* text, bool same_work_area) {
  return same_work_area && place->chain.kept && strcmp(place->text, text) == 0;
}

// False when the text is not kept (none, or too long).
bool keep_text(char* kept, const char* text, bool named) {
  size_t length = named ? strlen(text) : KEPT_TEXT_SIZE;
  if (length >= KEPT_TEXT_SIZE) {
    kept[0] = '\0';
    return false;
  }
  memcpy(kept, text, length + 1);
  return true;
}

void remember_text(NamedPlace* place, const char* text, bool named) {
  start_chain(&place->chain, keep_text(place->text, text, named));
}

WalkResult walk_up_from_working_directory(Check* check, ProtectionMemo* memo, bool same_work_area, int* error) {
  NamedPlace* place = &memo->working_directory;
  char text[PATH_MAX];
  bool named = proc_text("/proc/self/cwd", text);
  if (named && vouched_for(place, text, same_work_area)) {
    add_known(check, &place->chain);
    return WALK_NOT_FOUND;
  }
  remember_text(place, text, named);
  Name name;
  start_name(&name, ".", error);
  WalkResult result = walk_up(&name, check, &place->chain, error);
  set_anchor(&name, AT_FDCWD);
  if (result == WALK_NOT_FOUND) add_known(check, &place->chain);
  return result;
}

// The supervisor's own program as the kernel runs it: /proc/self/exe names
// it with every link resolved, even after it has been renamed (and with
// " (deleted)" after the name once an upgrade has replaced it, which leaves
// its directory right). Where there is no /proc (a chroot), the name the
// kernel was given at exec stands for it, its links followed here; the
// supervisor never changes its directory, so a relative name still holds.
WalkResult walk_up_from_own_program(Check* check, ProtectionMemo* memo, bool same_work_area, int* error) {
  NamedPlace* place = &memo->own_program;
  char program[PATH_MAX];
  if (!proc_text("/proc/self/exe", program)) {
    remember_text(place, program, false);
    const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (executed == nullptr) return WALK_NOT_FOUND;
    return walk_up_from_program(executed, true, check, nullptr, error);
  }
  if (vouched_for(place, program, same_work_area)) {
    add_known(check, &place->chain);
    return WALK_NOT_FOUND;
  }
  remember_text(place, program, true);
  WalkResult result = walk_up_from_program(program, false, check, &place->chain, error);
  if (result == WALK_NOT_FOUND) add_known(check, &place->chain);
  return result;
}

// A timestamp is as coarse as the file system's clock: a script changed
// within a second of being read may keep the time it had when read, and is
// read again next time.
bool changed_lately(const struct timespec* changed) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return changed->tv_sec >= now.tv_sec - 1;
}

bool same_script(const ProtectionMemo* memo, const struct stat* status) {
  return memo->script_read && is_identity(status, &memo->script) &&
         status->st_ctim.tv_sec == memo->script_changed.tv_sec &&
         status->st_ctim.tv_nsec == memo->script_changed.tv_nsec && status->st_size == memo->script_size;
}

// The interpreter that execve would run for `executable`, whose file (links
// followed) is `status`: read from its first line, or from the memo while
// the file is the same, unchanged. Null when it names none. Only a regular
// file is opened, as only one can be executed: opening a device may do
// something, and a FIFO would wait. A file that cannot be read is taken as
// no script: its interpreter could not read it either.
const char* interpreter_of(const char* executable, const struct stat* status, ProtectionMemo* memo) {
  if (same_script(memo, status)) return memo->interpreter[0] == '\0' ? nullptr : memo->interpreter;
  memo->script_read = false;
  if (!S_ISREG(status->st_mode)) return nullptr;
  int fd = sys_retry([&] { return open(executable, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return nullptr;
  char head[SCRIPT_HEAD_SIZE];
  ssize_t length = sys_retry([&] { return read(fd, head, sizeof head); });
  close_retrying(fd);
  if (length < 0) return nullptr;
  if (!script_interpreter(head, static_cast<size_t>(length), memo->interpreter, sizeof memo->interpreter))
    memo->interpreter[0] = '\0';
  if (!changed_lately(&status->st_ctim)) {
    memo->script_read = true;
    memo->script = {status->st_dev, status->st_ino};
    memo->script_changed = status->st_ctim;
    memo->script_size = status->st_size;
  }
  return memo->interpreter[0] == '\0' ? nullptr : memo->interpreter;
}

// The directory of `program` as written and, when it is a link, that of the
// file it leads to. `status` receives the file execve would run, and
// `exists` whether there is one.
WalkResult walk_up_from_both(const char* program, const Check* check, struct stat* status, bool* exists, int* error) {
  *exists = false;
  WalkResult result = walk_up_from_program(program, false, check, nullptr, error);
  if (result != WALK_NOT_FOUND) return result;
  if (lstat(program, status) != 0) return WALK_NOT_FOUND;
  // The file it leads to: a walk of its own only when the name is a link.
  if (S_ISLNK(status->st_mode)) {
    result = walk_up_from_program(program, true, check, nullptr, error);
    if (result != WALK_NOT_FOUND) return result;
    if (stat(program, status) != 0) return WALK_NOT_FOUND;
  }
  *exists = true;
  return WALK_NOT_FOUND;
}

// The executable, and the interpreter it names when it is a script: the
// kernel runs both, each by its name as written and by the file it leads
// to. An interpreter that is a script itself is not followed.
WalkResult walk_up_from_executable(const char* executable, const Check* check, ProtectionMemo* memo, int* error) {
  struct stat status;
  bool exists;
  WalkResult result = walk_up_from_both(executable, check, &status, &exists, error);
  if (result != WALK_NOT_FOUND || !exists) return result;
  const char* interpreter = interpreter_of(executable, &status, memo);
  if (interpreter == nullptr) return WALK_NOT_FOUND;
  result = walk_up_from_program(interpreter, false, check, nullptr, error);
  if (result != WALK_NOT_FOUND || !names_a_link(interpreter)) return result;
  return walk_up_from_program(interpreter, true, check, nullptr, error);
}

// For a walk that did not reach the top without a match.
ProtectedDirectory found_as(WalkResult result, ProtectedDirectory kind) {
  return result == WALK_FOUND ? kind : PROTECTION_UNKNOWN;
}

// The directory judged is the one the last check found unprotected, and
// /proc gives it the same path: nothing has been moved into or above it.
// Its path is kept for the next check; `named` tells whether there is one.
bool work_area_unmoved(int fd, const struct stat* directory, ProtectionMemo* memo, bool* named) {
  char link[32];
  char text[PATH_MAX];
  if (fd >= 0) snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  *named = fd >= 0 && proc_text(link, text);
  if (!*named) return false;
  bool same = memo->unprotected && is_identity(directory, &memo->work_area) && strcmp(memo->work_area_text, text) == 0;
  *named = keep_text(memo->work_area_text, text, true);
  return same;
}

bool spacetab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ProtectedDirectory protected_directory_kind(int fd, const struct stat* directory, const char* executable,
                                            ProtectionMemo* memo, int* error) {
  bool named;
  bool same = work_area_unmoved(fd, directory, memo, &named);
  memo->unprotected = false;
  Check check = {directory, {}, 0};
  if (!same) {
    struct stat root;
    if (stat("/", &root) != 0) {
      *error = errno;
      return PROTECTION_UNKNOWN;
    }
    if (same_directory(&root, directory)) return PROTECTED_ROOT;
  }
  WalkResult result = walk_up_from_working_directory(&check, memo, same, error);
  if (result != WALK_NOT_FOUND) return found_as(result, PROTECTED_WORKING_DIRECTORY);
  // Walked before the executable, whose walks may then stop where they meet
  // its chain, and reported after it.
  int own_error = 0;
  WalkResult own = walk_up_from_own_program(&check, memo, same, &own_error);
  // The name as written: emptying its directory would remove the name, a
  // link included, even where the file it leads to lies elsewhere.
  result = walk_up_from_executable(executable, &check, memo, error);
  if (result != WALK_NOT_FOUND) return found_as(result, PROTECTED_EXECUTABLE);
  if (own != WALK_NOT_FOUND) {
    *error = own_error;
    return found_as(own, PROTECTED_OWN_PROGRAM);
  }
  if (named && memo->working_directory.chain.kept && memo->own_program.chain.kept) {
    memo->unprotected = true;
    memo->work_area = {directory->st_dev, directory->st_ino};
  }
  return NOT_PROTECTED;
}

bool script_interpreter(const char* head, size_t length, char* interpreter, size_t size) {
  if (length > SCRIPT_HEAD_SIZE) length = SCRIPT_HEAD_SIZE;
  if (length < 2 || head[0] != '#' || head[1] != '!') return false;
  // What the kernel reads is padded with NULs past the file's end.
  const char* newline = static_cast<const char*>(memchr(head, '\n', length));
  size_t end = newline != nullptr ? static_cast<size_t>(newline - head) : length;
  size_t name = 2;
  while (name < end && spacetab(head[name])) ++name;
  size_t name_end = name;
  while (name_end < end && !spacetab(head[name_end]) && head[name_end] != '\0') ++name_end;
  // Without a newline, a name that runs to the end of what was read may
  // have been cut off, and the kernel refuses it; one that ends the file
  // shorter than that is ended by the padding.
  if (newline == nullptr && name_end == SCRIPT_HEAD_SIZE) return false;
  if (name_end == name || name_end - name >= size) return false;
  memcpy(interpreter, head + name, name_end - name);
  interpreter[name_end - name] = '\0';
  return true;
}
