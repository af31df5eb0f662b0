// SPDX-License-Identifier: MIT
#include "supervisor/work_area.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "supervisor/protected_directories.h"
#include "text/format.h"
#include "supervisor/system_log.h"

using namespace brisklet_internal;

// Everything inside the work area is reached through its directory's
// descriptor and no link is ever followed: a job server that swaps one of its
// subdirectories for a symlink between our read and our open must not make
// us empty a directory outside the work area. The path built here only names
// the entries in messages.
//
// The tree is walked without recursion. Each open directory costs one
// descriptor and a small fixed buffer of entries; the path is one buffer
// shared by all levels, each level appending its name and cutting it off
// again. A tree thousands of levels deep therefore costs memory in
// proportion to its longest path, not to depth times path.

namespace {

// Holds at least one entry of the longest name (about 280 bytes) and a few of
// the usual short ones.
constexpr size_t LEVEL_BUFFER_SIZE = 1024;

struct Level {
  int fd;
  size_t path_length;  // the directory's own path ends here in the shared buffer
  size_t filled;       // bytes of `entries` that the last read returned
  size_t next;         // offset in `entries` of the next entry to take
  alignas(8) char entries[LEVEL_BUFFER_SIZE];
};

// Which mount an inode was reached through. The device alone does not tell a
// bind mount of a directory of the same file system from that file system.
struct MountIdentity {
  bool has_mount_id;
  uint64_t mount_id;
  uint32_t device_major;
  uint32_t device_minor;
};

struct Cleanup {
  char* path;
  size_t path_size;
  size_t path_length;
  Level* levels;
  size_t level_count;
  size_t level_capacity;
  MountIdentity work_area_mount;
  // Given back when descriptors run out, so that the system log, which may
  // not have connected yet, can still report the directory left unopened.
  int reserve_fd;
};

void log_open_failure(const char* path, int error) { log_system_error(error, "Cannot open %s", path); }

void log_open_failure(Cleanup* cleanup, int error) {
  if ((error == EMFILE || error == ENFILE) && cleanup->reserve_fd >= 0) {
    close_retrying(cleanup->reserve_fd);
    cleanup->reserve_fd = -1;
  }
  log_system_error(error, "Cannot open %s", cleanup->path);
}

void log_allocation_failure() { daemon_log(LOG_CRIT, "Cannot allocate space for path for cleanup"); }

int open_directory_at(int parent, const char* name, int flags) {
  return sys_retry([&] { return openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags); });
}

// statx where the kernel has it, fstatat (device only) where it does not.
// `name` "" with AT_EMPTY_PATH looks at `parent` itself.
bool look_at(int parent, const char* name, int flags, uint32_t* mode, MountIdentity* mount) {
  struct statx status;
  if (statx(parent, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &status) == 0) {
    *mode = status.stx_mode;
    mount->has_mount_id = (status.stx_mask & STATX_MNT_ID) != 0;
    mount->mount_id = status.stx_mnt_id;
    mount->device_major = status.stx_dev_major;
    mount->device_minor = status.stx_dev_minor;
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat old_status;
  if (fstatat(parent, name, &old_status, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return false;
  *mode = old_status.st_mode;
  mount->has_mount_id = false;
  mount->mount_id = 0;
  mount->device_major = major(old_status.st_dev);
  mount->device_minor = minor(old_status.st_dev);
  return true;
}

bool is_mount_point(const Cleanup* cleanup, const MountIdentity* mount) {
  const MountIdentity* work_area = &cleanup->work_area_mount;
  if (work_area->has_mount_id && mount->has_mount_id) return mount->mount_id != work_area->mount_id;
  return mount->device_major != work_area->device_major || mount->device_minor != work_area->device_minor;
}

void report_mount_point(const char* path) { daemon_log(LOG_CRIT, "Not removing mount point %s", path); }

void remove_at(int parent, const char* name, int flags, const char* path) {
  if (unlinkat(parent, name, flags) == 0 || errno == ENOENT) return;
  int error = errno;
  log_system_error(error, "Cannot remove %s", path);
}

// Appends the formatted text to the path, growing the buffer as needed.
// False: no memory; the path is then as it was.
bool append_to_path(Cleanup* cleanup, const char* pattern, const char* text) {
  size_t room = cleanup->path_size - cleanup->path_length;
  size_t needed = format_into(cleanup->path + cleanup->path_length, room, pattern, format_string, text);
  if (needed <= room) {
    cleanup->path_length += needed - 1;
    return true;
  }
  size_t size = cleanup->path_size * 2;
  if (size < cleanup->path_length + needed) size = cleanup->path_length + needed;
  char* grown = static_cast<char*>(realloc(cleanup->path, size));
  if (grown == nullptr) {
    if (cleanup->path_size > 0) cleanup->path[cleanup->path_length] = '\0';
    return false;
  }
  cleanup->path = grown;
  cleanup->path_size = size;
  format_into(cleanup->path + cleanup->path_length, size - cleanup->path_length, pattern, format_string, text);
  cleanup->path_length += needed - 1;
  return true;
}

void cut_path(Cleanup* cleanup, size_t length) {
  cleanup->path_length = length;
  cleanup->path[length] = '\0';
}

// Takes ownership of `fd`: on failure it is closed.
bool push_level(Cleanup* cleanup, int fd) {
  if (cleanup->level_count == cleanup->level_capacity) {
    size_t capacity = cleanup->level_capacity == 0 ? 16 : cleanup->level_capacity * 2;
    Level* grown = static_cast<Level*>(realloc(cleanup->levels, capacity * sizeof(Level)));
    if (grown == nullptr) {
      close_retrying(fd);
      return false;
    }
    cleanup->levels = grown;
    cleanup->level_capacity = capacity;
  }
  Level* level = &cleanup->levels[cleanup->level_count++];
  level->fd = fd;
  level->path_length = cleanup->path_length;
  level->filled = 0;
  level->next = 0;
  return true;
}

Level* top_level(Cleanup* cleanup) { return &cleanup->levels[cleanup->level_count - 1]; }

// Null at the end of the directory. A read that fails ends it too: what it
// leaves is reported when the directory itself cannot be removed.
const dirent64* next_entry(Level* level) {
  if (level->next >= level->filled) {
    ssize_t length = sys_retry([&] { return getdents64(level->fd, level->entries, sizeof level->entries); });
    if (length <= 0) return nullptr;
    level->filled = static_cast<size_t>(length);
    level->next = 0;
  }
  const dirent64* entry = reinterpret_cast<const dirent64*>(level->entries + level->next);
  level->next += entry->d_reclen;
  return entry;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes the deepest directory and removes it from its parent. The work area
// itself, the last level, stays.
void finish_level(Cleanup* cleanup) {
  Level* level = top_level(cleanup);
  close_retrying(level->fd);
  --cleanup->level_count;
  if (cleanup->level_count == 0) return;
  Level* parent = top_level(cleanup);
  remove_at(parent->fd, cleanup->path + parent->path_length + 1, AT_REMOVEDIR, cleanup->path);
  cut_path(cleanup, parent->path_length);
}

// Enters the directory `name` of the deepest level, whose path is in the
// buffer. The directory is checked once opened: the name may have been
// swapped for a mount point since it was looked at.
void enter_directory(Cleanup* cleanup, int parent, const char* name) {
  int fd = open_directory_at(parent, name, O_NOFOLLOW);
  if (fd < 0) {
    log_open_failure(cleanup, errno);
    // An empty directory that cannot be read can still be removed.
    remove_at(parent, name, AT_REMOVEDIR, cleanup->path);
    return;
  }
  uint32_t mode;
  MountIdentity mount;
  if (!look_at(fd, "", AT_EMPTY_PATH, &mode, &mount)) {
    int error = errno;
    close_retrying(fd);
    log_open_failure(cleanup->path, error);
    return;
  }
  if (is_mount_point(cleanup, &mount)) {
    close_retrying(fd);
    report_mount_point(cleanup->path);
    return;
  }
  if (!push_level(cleanup, fd)) {
    log_allocation_failure();
    remove_at(parent, name, AT_REMOVEDIR, cleanup->path);
  }
}

// The entry's path is in the buffer. Returns with the path cut back to the
// deepest level's, unless a new level was entered.
void take_entry(Cleanup* cleanup, const char* name) {
  Level* level = top_level(cleanup);
  int parent = level->fd;
  size_t parent_length = level->path_length;
  uint32_t mode;
  MountIdentity mount;
  if (!look_at(parent, name, 0, &mode, &mount)) {
    // Not knowing what the entry is, it could be a mount point.
    if (errno != ENOENT) log_system_error(errno, "Cannot remove %s", cleanup->path);
  } else if (is_mount_point(cleanup, &mount)) {
    report_mount_point(cleanup->path);
  } else if (!S_ISDIR(mode)) {
    remove_at(parent, name, 0, cleanup->path);
  } else {
    size_t before = cleanup->level_count;
    enter_directory(cleanup, parent, name);
    if (cleanup->level_count > before) return;
  }
  cut_path(cleanup, parent_length);
}

void empty_levels(Cleanup* cleanup) {
  while (cleanup->level_count > 0) {
    const dirent64* entry = next_entry(top_level(cleanup));
    if (entry == nullptr) {
      finish_level(cleanup);
      continue;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (!append_to_path(cleanup, "/{0}", entry->d_name)) {
      // The rest of this directory stays; it is reported when the directory
      // itself cannot be removed.
      log_allocation_failure();
      finish_level(cleanup);
      continue;
    }
    take_entry(cleanup, entry->d_name);
  }
}

// A work area replaced by a link to "/" or to an ancestor of the working
// directory while the supervisor runs is caught here, on the directory
// actually opened, not on its name; so is an executable whose link has been
// turned into the work area since the last start, or whose first line now
// names an interpreter there. The message, which log readers match, is one
// for every cause, the supervisor's own program included.
bool may_empty(int fd, const char* path, const char* executable, ProtectionMemo* memo) {
  struct stat status;
  int error = 0;
  ProtectedDirectory kind = PROTECTION_UNKNOWN;
  if (fstat(fd, &status) != 0)
    error = errno;
  else
    kind = protected_directory_kind(fd, &status, executable, memo, &error);
  if (kind == NOT_PROTECTED) return true;
  if (kind == PROTECTION_UNKNOWN) {
    log_system_error(error, "Cannot check work area %s", path);
    return false;
  }
  daemon_log(LOG_CRIT, "Work area %s not emptied: it holds the root directory, the working directory or the executable",
             path);
  return false;
}

}  // namespace

void clean_work_area(const char* path, const char* executable, ProtectionMemo* memo) {
  // The work area itself is taken as the operator named it, links included.
  int fd = open_directory_at(AT_FDCWD, path, 0);
  if (fd < 0) {
    log_open_failure(path, errno);
    return;
  }
  uint32_t mode;
  Cleanup cleanup = {};
  cleanup.reserve_fd = -1;
  if (!may_empty(fd, path, executable, memo)) {
    close_retrying(fd);
    return;
  }
  if (!look_at(fd, "", AT_EMPTY_PATH, &mode, &cleanup.work_area_mount)) {
    int error = errno;
    close_retrying(fd);
    log_open_failure(path, error);
    return;
  }
  if (!append_to_path(&cleanup, "{0}", path)) {
    close_retrying(fd);
    log_allocation_failure();
    return;
  }
  if (!push_level(&cleanup, fd)) {
    log_allocation_failure();
    free(cleanup.path);
    return;
  }
  cleanup.reserve_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  empty_levels(&cleanup);
  if (cleanup.reserve_fd >= 0) close_retrying(cleanup.reserve_fd);
  free(cleanup.levels);
  free(cleanup.path);
}
