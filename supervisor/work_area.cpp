#include "supervisor/work_area.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "eventloop/descriptor.h"
#include "text/format.h"

// Everything inside the work area is reached through its directory's
// descriptor and no link is ever followed: a job server that swaps one of its
// subdirectories for a symlink between our readdir and our open must not make
// us empty a directory outside the work area. The paths built here only name
// the entries in messages.

namespace {

void log_open_failure(const char* path, int error) {
  errno = error;
  syslog(LOG_CRIT, "Cannot open %s, error %m(%u)", path, static_cast<unsigned>(error));
}

int open_directory_at(int parent, const char* name, int flags) {
  int fd;
  do {
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// File systems that leave the type unknown still get their directories
// emptied and removed; a symlink is never taken for its target.
bool is_directory(int parent, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat status;
  if (fstatat(parent, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(status.st_mode);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Formats the entry's path into `*path`, growing it to the exact size when it
// is too small. False: no memory.
bool build_entry_path(char** path, size_t* size, const char* directory, const char* name) {
  size_t needed = format_into(*path, *size, "{0}/{1}", format_string, directory, format_string, name);
  if (needed <= *size) return true;
  free(*path);
  *path = static_cast<char*>(malloc(needed));
  if (*path == nullptr) {
    *size = 0;
    return false;
  }
  *size = needed;
  format_into(*path, *size, "{0}/{1}", format_string, directory, format_string, name);
  return true;
}

void empty_directory(int fd, const char* path);

void remove_directory_entry(int parent, const dirent* entry, const char* entry_path) {
  if (!is_directory(parent, entry)) {
    unlinkat(parent, entry->d_name, 0);
    return;
  }
  int fd = open_directory_at(parent, entry->d_name, O_NOFOLLOW);
  if (fd < 0)
    log_open_failure(entry_path, errno);
  else
    empty_directory(fd, entry_path);
  unlinkat(parent, entry->d_name, AT_REMOVEDIR);
}

// Takes ownership of `fd`.
void empty_directory(int fd, const char* path) {
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    int error = errno;
    close_retrying(fd);
    log_open_failure(path, error);
    return;
  }
  char* entry_path = nullptr;
  size_t entry_path_size = 0;
  while (const dirent* entry = readdir(directory)) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (!build_entry_path(&entry_path, &entry_path_size, path, entry->d_name)) {
      syslog(LOG_CRIT, "Cannot allocate space for path for cleanup");
      break;
    }
    remove_directory_entry(dirfd(directory), entry, entry_path);
  }
  free(entry_path);
  closedir(directory);
}

}  // namespace

void clean_work_area(const char* path) {
  // The work area itself is taken as the operator named it, links included.
  int fd = open_directory_at(AT_FDCWD, path, 0);
  if (fd < 0) {
    log_open_failure(path, errno);
    return;
  }
  empty_directory(fd, path);
}
