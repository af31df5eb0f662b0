// SPDX-License-Identifier: MIT
#include "testsupport/private_log.h"

#include <fcntl.h>
#include <stdio.h>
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
const char* const device_links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                       {"/proc/self/fd/0", "/dev/stdin"},
                                       {"/proc/self/fd/1", "/dev/stdout"},
                                       {"/proc/self/fd/2", "/dev/stderr"}};

bool fail(const char* step, const char** failed_step) {
  *failed_step = step;
  return false;
}

// A node missing on this machine is left out; a directory is bound with what
// is mounted below it.
bool bind_node(const char* real_dev, const char* name, const char** failed_step) {
  char source[4096];
  char target[64];
  snprintf(source, sizeof source, "%s/%s", real_dev, name);
  snprintf(target, sizeof target, "/dev/%s", name);
  struct stat info;
  if (stat(source, &info) != 0) return true;
  if (S_ISDIR(info.st_mode)) {
    if (mkdir(target, 0755) != 0) return fail("mkdir in /dev", failed_step);
  } else {
    int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("create in /dev", failed_step);
    close(fd);
  }
  if (mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind a device node", failed_step);
  return true;
}

}  // namespace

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

bool private_log_build(const char* real_dev, const char** failed_step) {
  // The mounts below must not leak to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts", failed_step);
  if (mount("/dev", real_dev, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind /dev", failed_step);
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return fail("tmpfs on /dev", failed_step);
  for (const char* name : device_nodes) {
    if (!bind_node(real_dev, name, failed_step)) return false;
  }
  for (const auto& link : device_links) {
    if (symlink(link[0], link[1]) != 0) return fail("link in /dev", failed_step);
  }
  return true;
}

bool private_log_unmount(const char* real_dev) {
  umount2(real_dev, MNT_DETACH);
  return rmdir(real_dev) == 0;
}

}  // namespace testsupport
