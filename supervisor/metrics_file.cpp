// SPDX-License-Identifier: MIT
#include "supervisor/metrics_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "supervisor/supervisor.h"
#include "text/format.h"
#include "text/byte_span.h"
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

// Names tried for one write before it fails with EEXIST. Only someone who
// guessed 64 random bits takes one, so a second try is already rare.
constexpr int name_tries = 8;

// Spreads every bit of the word over all of it, so that inputs that differ
// in their low bits alone give names that differ throughout.
uint64_t mixed(uint64_t bits) {
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9u;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebu;
  return bits ^ (bits >> 31);
}

// getrandom fails before the kernel's pool is ready (early boot, where
// GRND_NONBLOCK must not make the supervisor wait) and before Linux 3.17.
// Then another user can still learn the pid and the time to the second, but
// not the nanoseconds of this moment nor where the stack was placed; and a
// name guessed all the same costs only a fresh name, never a write through
// what holds it.
void unpredictable_bytes(uint8_t (&bytes)[8]) {
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes)) return;
  static uint64_t drawn = 0;
  timespec monotonic = {}, real = {};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  clock_gettime(CLOCK_REALTIME, &real);
  uint64_t bits =
      mixed(static_cast<uint64_t>(monotonic.tv_sec) * 1000000000u + static_cast<uint64_t>(monotonic.tv_nsec));
  bits = mixed(bits ^ (static_cast<uint64_t>(real.tv_nsec) << 32) ^ static_cast<uint64_t>(getpid()));
  bits = mixed(bits ^ reinterpret_cast<uintptr_t>(&bits) ^ ++drawn);
  memcpy(bytes, &bits, sizeof bytes);
}

// Sixteen hexadecimal digits after the stem, then ".tmp".
void name_temporary(MetricsFile* file) {
  uint8_t bytes[8];
  unpredictable_bytes(bytes);
  ByteSpan random = {bytes, static_cast<uint32_t>(sizeof bytes)};
  format_into(file->temporary + file->temporary_stem, sizeof file->temporary - file->temporary_stem, "{0}.tmp",
              format_bytes_hex, &random);
}

// O_EXCL with O_CREAT never follows a link and never opens a file that
// exists: whatever was planted at a name, the text goes into a new file of
// our own. What holds a name was not made by this supervisor and is left
// alone; the next name is drawn instead.
int create_temporary(MetricsFile* file) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int tries = 1;; ++tries) {
    name_temporary(file);
    int fd = sys_retry([&] { return open(file->temporary, flags, file_mode); });
    if (fd >= 0 || errno != EEXIST || tries == name_tries) return fd;
  }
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

void write_within(MetricsFile* file, EventLoop* loop, IoTime delay);

void timer_expired(IoHandle* handle, int) {
  Supervisor* supervisor = supervisor_of(handle->loop);
  MetricsFile* file = static_cast<MetricsFile*>(handle->context);
  metrics_file_stop_timer(file);
  if (!file->unwritten) return;
  metrics_file_write(file, &supervisor->report.tally);
  // Whatever stood in the way (a full disk, a directory gone for a moment,
  // a name taken) may be gone by the next refresh; until then the file
  // would go on telling an old state.
  if (file->unwritten) write_within(file, handle->loop, output_interval);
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
  // The path is at most 1023 bytes, and the rest fits in the room left.
  memcpy(file->temporary, path, directory_length);
  size_t room = sizeof file->temporary - directory_length;
  size_t stem = format_into(file->temporary + directory_length, room, ".{0}.", format_string, name) - 1;
  file->temporary_stem = directory_length + stem;
  file->enabled = true;
}

void metrics_file_write(MetricsFile* file, const JobServerTally* tally) {
  if (!file->enabled) return;
  size_t length = metrics_text_format(tally, file->text, sizeof file->text) - 1;
  // Until this write has succeeded, there is something left to write.
  file->unwritten = true;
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
  file->unwritten = false;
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

IoHandle* metrics_file_retry_timer(MetricsFile* file) {
  if (!file->enabled || !file->unwritten) return nullptr;
  file->timer = timer_handle(timer_expired, file, output_interval, IO_REQ_READ);
  file->timer_registered = true;
  return &file->timer;
}

void metrics_file_stop_timer(MetricsFile* file) {
  if (!file->timer_registered) return;
  io_handle_remove(&file->timer);
  file->timer_registered = false;
}

void metrics_file_forget_timer(MetricsFile* file) { file->timer_registered = false; }
