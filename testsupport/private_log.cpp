// SPDX-License-Identifier: MIT
#include "testsupport/private_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {
namespace {

// What programs expect of /dev, and nothing of the machine's log.
const char* const device_nodes[] = {"null", "zero", "full", "random", "urandom", "tty", "pts", "shm"};
// Each pair is what the link points to, then where it lies, the argument order of symlink. Going
// through /proc/self gives each process its own descriptors.
const char* const device_links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                       {"/proc/self/fd/0", "/dev/stdin"},
                                       {"/proc/self/fd/1", "/dev/stdout"},
                                       {"/proc/self/fd/2", "/dev/stderr"}};

using Path = char[PATH_MAX];

// Returns false so that a caller can leave with it in one statement. Only the pointer is kept, so
// step must be a string literal, and errno is left alone for the caller to read.
bool fail(const char* step, const char** failed_step) {
  *failed_step = step;
  return false;
}

// snprintf may allocate, which a forked child must not.
bool join(Path& path, const char* directory, const char* name) {
  const char* const parts[] = {directory, "/", name};
  size_t at = 0;
  for (const char* part : parts) {
    for (; *part != '\0'; ++part) {
      // Keeps one byte for the NUL, so the longest path has PATH_MAX - 1 characters; a longer one
      // is refused, not cut.
      if (at + 1 >= sizeof path) return false;
      path[at++] = *part;
    }
  }
  path[at] = '\0';
  return true;
}

// With real_dev "/tmp/d", the name "null" gives the source /tmp/d/null and the target /dev/null.
bool join_both(Path& source, Path& target, const char* real_dev, const char* name, const char** failed_step) {
  if (!join(source, real_dev, name) || !join(target, "/dev", name)) return fail("name of a device node", failed_step);
  return true;
}

// A directory is bound with what is mounted below it.
bool bind_entry(const char* source, const char* target, bool directory, const char** failed_step) {
  // A bind mount needs an existing target of the matching kind: a directory for a directory, and
  // for anything else an empty file, which the mount then covers.
  if (directory) {
    if (mkdir(target, 0755) != 0) return fail("mkdir in /dev", failed_step);
  } else {
    int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("create in /dev", failed_step);
    close(fd);
  }
  if (mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind a device node", failed_step);
  return true;
}

// A node missing on this machine is left out.
bool bind_node(const char* real_dev, const char* name, const char** failed_step) {
  Path source;
  Path target;
  if (!join_both(source, target, real_dev, name, failed_step)) return false;
  struct stat info;
  // stat follows links, so an entry that is a link on this machine is bound as the thing it leads
  // to, unlike in copy_entry.
  if (stat(source, &info) != 0) return true;
  return bind_entry(source, target, S_ISDIR(info.st_mode), failed_step);
}

bool build_common(const char* real_dev, const char** failed_step) {
  for (const char* name : device_nodes) {
    if (!bind_node(real_dev, name, failed_step)) return false;
  }
  for (const auto& link : device_links) {
    if (symlink(link[0], link[1]) != 0) return fail("link in /dev", failed_step);
  }
  return true;
}

// A link is copied rather than bound, so that it resolves inside the private
// /dev as it did in the real one.
bool copy_entry(const char* real_dev, const char* name, const char** failed_step) {
  Path source;
  Path target;
  if (!join_both(source, target, real_dev, name, failed_step)) return false;
  struct stat info;
  if (lstat(source, &info) != 0) return true;  // gone since it was listed
  // lstat looks at the entry itself, which is what tells a link from its target here.
  if (!S_ISLNK(info.st_mode)) return bind_entry(source, target, S_ISDIR(info.st_mode), failed_step);
  Path link;
  // readlink adds no NUL, so one byte is held back for it.
  ssize_t length = readlink(source, link, sizeof link - 1);
  if (length < 0) return true;
  link[length] = '\0';
  if (symlink(link, target) != 0) return fail("link in /dev", failed_step);
  return true;
}

// "log" is left out so that the name stays free for the caller's socket: bind fails on a name that
// exists.
bool skipped(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "log") == 0; }

// getdents64 into a buffer on the stack: opendir would allocate.
bool build_every(const char* real_dev, const char** failed_step) {
  int directory = open(real_dev, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return fail("open the real /dev", failed_step);
  // Aligned because the records are read in place as dirent64.
  alignas(dirent64) char entries[8192];
  bool built = true;
  ssize_t length = 0;
  // Each call fills the buffer with as many whole records as fit; 0 marks the end and a negative
  // length a failure. The first entry that cannot be copied ends both loops.
  while (built && (length = getdents64(directory, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; built && at < length;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
      // Records differ in length, so each one says where the next begins.
      at += entry->d_reclen;
      if (!skipped(entry->d_name)) built = copy_entry(real_dev, entry->d_name, failed_step);
    }
  }
  if (built && length < 0) built = fail("list the real /dev", failed_step);
  close(directory);
  return built;
}

}  // namespace

// Call it after private_log_build: without the tmpfs on /dev, the name would be looked up in the
// machine's own /dev. *log_socket is set only on success; on a failed bind the socket is closed
// here.
bool private_log_bind(int* log_socket, const char** failed_step) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", failed_step);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return fail("bind /dev/log", failed_step);
  }
  *log_socket = fd;
  return true;
}

bool private_log_attach(const char* socket_path, const char** failed_step) {
  // The empty file only serves as the mount point. Once the socket's path is bound over it, a
  // sender that connects to /dev/log reaches the caller's socket.
  int fd = open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create /dev/log", failed_step);
  close(fd);
  if (mount(socket_path, "/dev/log", nullptr, MS_BIND, nullptr) != 0) return fail("bind at /dev/log", failed_step);
  return true;
}

// The order of the steps matters. The caller must already be in its own mount namespace; its
// mounts are made private, then the real /dev is bound aside, and only then does the tmpfs cover
// it. With the last two swapped, the device nodes could no longer be reached for binding. real_dev
// must lie outside /dev, or the tmpfs would hide it too.
bool private_log_build(const char* real_dev, const char** failed_step, PrivateDevEntries entries) {
  // The mounts below must not leak to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts", failed_step);
  if (mount("/dev", real_dev, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind /dev", failed_step);
  // The mode is given because the root of a tmpfs is otherwise writable by everyone.
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return fail("tmpfs on /dev", failed_step);
  if (entries == PrivateDevEntries::EVERY) return build_every(real_dev, failed_step);
  return build_common(real_dev, failed_step);
}

bool private_log_unmount(const char* real_dev) {
  // MNT_DETACH takes the mount out of the tree even while it is in use. Its result is not needed:
  // if the real /dev were still mounted there, rmdir would fail, and rmdir never removes contents.
  umount2(real_dev, MNT_DETACH);
  return rmdir(real_dev) == 0;
}

}  // namespace testsupport
