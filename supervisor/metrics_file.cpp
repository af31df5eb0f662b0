// SPDX-License-Identifier: MIT
#include "supervisor/metrics_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "supervisor/supervisor.h"
#include "text/format.h"
#include "text/format_integer.h"
#include "supervisor/system_log.h"
#include "supervisor/timer_handle.h"

using namespace brisklet_internal;

namespace {

// Output shows in the file within this time.
constexpr IoTime output_interval = {10, 0};
// A restart shows within this time. Its write is left to a timer so that
// the new job server gets to run first: on ext4 a new file renamed over the
// old one costs a good part of a restart, and a supervisor that wrote at
// once would keep the job server it has just started off a processor they
// share for that long.
constexpr IoTime change_interval = {0, 100000000};

bool is_later(IoTime a, IoTime b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

// A collector runs as a user of its own: the file is readable by all,
// whatever umask the supervisor was given.
constexpr mode_t file_mode = 0644;

void log_failure(MetricsFile* file, MetricsFileStep step, int error) {
  if (file->logged_error[step] == error) return;
  file->logged_error[step] = error;
  log_system_error(error, "Cannot write metrics file %s", file->path);
}

// O_EXCL with O_CREAT never follows a link and never opens a file that
// exists: whatever was planted at the temporary name, the text goes into a
// new file of our own. The name is ours, so what holds it (a file left by a
// supervisor of the same pid that was killed while writing, or a planted
// link) is removed once, the entry only, never what a link points to.
int create_temporary(const MetricsFile* file) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = sys_retry([&] { return open(file->temporary, flags, file_mode); });
  if (fd >= 0 || errno != EEXIST) return fd;
  unlink(file->temporary);
  return sys_retry([&] { return open(file->temporary, flags, file_mode); });
}

// Fills the temporary file; false with the error and the step that failed.
bool fill_temporary(MetricsFile* file, int fd, size_t length, MetricsFileStep* step, int* error) {
  *step = METRICS_FILE_CREATE;
  if (sys_failed(sys_retry([&] { return fchmod(fd, file_mode); }))) {
    *error = errno;
    return false;
  }
  *step = METRICS_FILE_WRITE;
  return write_all(fd, file->text, length, error);
}

// Takes back what a failed write left: the descriptor, if still open, and
// the temporary file.
void discard_temporary(const MetricsFile* file, int fd) {
  if (fd >= 0) close_retrying(fd);
  unlink(file->temporary);
}

void timer_expired(IoHandle* handle, int) {
  Supervisor* supervisor = supervisor_of(handle->loop);
  MetricsFile* file = static_cast<MetricsFile*>(handle->context);
  metrics_file_stop_timer(file);
  if (file->unwritten) metrics_file_write(file, &supervisor->report.tally);
}

void set_up_timer(MetricsFile* file, IoTime timeout) {
  // Deferred: the callers are callbacks of the loop with work left to do (a
  // data callback's last action must be the continue of the process
  // machine), so the add must neither wait nor jump.
  file->timer = timer_handle(timer_expired, file, timeout, IO_REQ_READ | IO_REQ_DEFER);
}

// Arms the timer to write within `delay`, unless it is armed to write sooner.
void write_within(MetricsFile* file, EventLoop* loop, IoTime delay) {
  file->unwritten = true;
  if (file->timer_registered) {
    if (!is_later(file->timer.timeout, delay)) return;
    metrics_file_stop_timer(file);
  }
  set_up_timer(file, delay);
  int error = 0;
  // A deferred request is only queued: this cannot fail or jump.
  event_loop_add(loop, &file->timer, &error);
  file->timer_registered = true;
}

}  // namespace

void metrics_file_open(MetricsFile* file, const char* path) {
  if (path[0] == '\0') return;
  file->path = path;
  const char* slash = strrchr(path, '/');
  size_t directory_length = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  const char* name = path + directory_length;
  int pid = static_cast<int>(getpid());
  // The path is at most 1023 bytes, and the rest fits in the room left.
  memcpy(file->temporary, path, directory_length);
  format_into(file->temporary + directory_length, sizeof file->temporary - directory_length, ".{0}.{1}.tmp",
              format_string, name, format_int32, &pid);
  file->enabled = true;
}

void metrics_file_write(MetricsFile* file, const JobServerTally* tally) {
  if (!file->enabled) return;
  size_t length = metrics_text_format(tally, file->text, sizeof file->text) - 1;
  file->unwritten = false;
  int fd = create_temporary(file);
  if (fd < 0) {
    log_failure(file, METRICS_FILE_CREATE, errno);
    return;
  }
  MetricsFileStep step;
  int error = 0;
  if (!fill_temporary(file, fd, length, &step, &error)) {
    discard_temporary(file, fd);
    log_failure(file, step, error);
    return;
  }
  close_retrying(fd);
  // rename replaces the entry itself: a link planted at the file's name is
  // replaced, and what it pointed to is never written.
  if (sys_failed(rename(file->temporary, file->path))) {
    error = errno;
    discard_temporary(file, -1);
    log_failure(file, METRICS_FILE_RENAME, error);
    return;
  }
  memset(file->logged_error, 0, sizeof file->logged_error);
}

void metrics_file_note_change(MetricsFile* file, EventLoop* loop, const JobServerTally* tally) {
  if (!file->enabled) return;
  if (loop == nullptr) {
    metrics_file_write(file, tally);
    return;
  }
  write_within(file, loop, change_interval);
}

void metrics_file_note_output(MetricsFile* file, EventLoop* loop) {
  if (!file->enabled) return;
  write_within(file, loop, output_interval);
}

void metrics_file_stop_timer(MetricsFile* file) {
  if (!file->timer_registered) return;
  io_handle_remove(&file->timer);
  file->timer_registered = false;
}

void metrics_file_forget_timer(MetricsFile* file) { file->timer_registered = false; }
