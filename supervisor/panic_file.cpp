// SPDX-License-Identifier: MIT
#include "supervisor/panic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "supervisor/error_output.h"
#include "text/format.h"
#include "supervisor/system_log.h"

using namespace brisklet_internal;

namespace {

// A directory that getcwd fits into 1024 bytes, "/panic.txt" and the NUL: the
// path is never cut, since a cut path names another file that would be read
// and removed.
constexpr size_t PANIC_PATH_SIZE = 1024 + sizeof "/panic.txt";

void log_open_failure(int error) { log_system_error(error, "Cannot open server panic file"); }

// The job server writes this file, so it is outside input: a symlink could
// put a secret into the system log and a FIFO would hang the start-up. Only a
// regular file, reached without following a link, is opened for reading.
int open_panic_file(const char* path) {
  int fd = sys_retry([&] { return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    if (errno != ENOENT) log_open_failure(errno);
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close_retrying(fd);
    log_open_failure(error);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    close_retrying(fd);
    log_open_failure(EINVAL);
    return -1;
  }
  return fd;
}

// Reads to the end of the file. A line that fills the buffer leaves no room
// for the next read; that empty chunk drops the block and the reading goes on
// with the full room, so the lines behind a long one are logged too.
void log_panic_lines(ErrorOutput* output, int fd) {
  LineBuffer* buffer = &output->lines;
  for (;;) {
    uint32_t room = line_buffer_room(buffer);
    if (room == 0) {
      log_error_output(output, 0);
      continue;
    }
    ssize_t count = sys_retry([&] { return read(fd, buffer->cursor, room); });
    if (count < 0) {
      log_system_error(errno, "Cannot read server panic file");
      return;
    }
    log_error_output(output, static_cast<uint32_t>(count));
    if (count == 0) return;
  }
}

}  // namespace

void report_panic_file(ErrorOutput* output, const char* directory) {
  error_output_reset(output);
  char path[PANIC_PATH_SIZE];
  if (format_into(path, sizeof path, "{0}/panic.txt", format_string, directory) > sizeof path) {
    log_open_failure(ENAMETOOLONG);
    return;
  }
  int fd = open_panic_file(path);
  if (fd < 0) return;
  log_panic_lines(output, fd);
  flush_partial_message(output);
  close_retrying(fd);
  unlink(path);
}
