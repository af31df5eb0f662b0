// SPDX-License-Identifier: MIT
#include "supervisor/metrics_text.h"

#include "text/format.h"
#include "text/format_integer.h"

namespace {

// Every name once, with its help and type. The three ways an end can come
// are always all present, so that a query for one of them never finds
// nothing where it should find 0.
constexpr char metrics_pattern[] =
    "# HELP brisklet_supervisor_running 1 while the supervisor runs, 0 in the file it leaves at exit.\n"
    "# TYPE brisklet_supervisor_running gauge\n"
    "brisklet_supervisor_running {0}\n"
    "# HELP brisklet_supervisor_start_time_seconds Start time of the supervisor since the Unix epoch in seconds.\n"
    "# TYPE brisklet_supervisor_start_time_seconds gauge\n"
    "brisklet_supervisor_start_time_seconds {1}\n"
    "# HELP brisklet_supervisor_gave_up 1 when the supervisor gave up restarting the job server, else 0.\n"
    "# TYPE brisklet_supervisor_gave_up gauge\n"
    "brisklet_supervisor_gave_up {2}\n"
    "# HELP brisklet_job_server_up 1 while a job server runs, else 0.\n"
    "# TYPE brisklet_job_server_up gauge\n"
    "brisklet_job_server_up {3}\n"
    "# HELP brisklet_job_server_starts_total Starts of the job server, failed ones included.\n"
    "# TYPE brisklet_job_server_starts_total counter\n"
    "brisklet_job_server_starts_total {4}\n"
    "# HELP brisklet_job_server_ends_total Ends of the job server by how it ended.\n"
    "# TYPE brisklet_job_server_ends_total counter\n"
    "brisklet_job_server_ends_total{{how=\"exit\"} {5}\n"
    "brisklet_job_server_ends_total{{how=\"signal\"} {6}\n"
    "brisklet_job_server_ends_total{{how=\"start_failure\"} {7}\n"
    "# HELP brisklet_job_server_last_exit_code Exit status, or 128 plus the signal number, of the last end; -1 "
    "before the first.\n"
    "# TYPE brisklet_job_server_last_exit_code gauge\n"
    "brisklet_job_server_last_exit_code {8}\n"
    "# HELP brisklet_job_server_start_time_seconds Time of the last start of the job server since the Unix epoch "
    "in seconds.\n"
    "# TYPE brisklet_job_server_start_time_seconds gauge\n"
    "brisklet_job_server_start_time_seconds {9}\n"
    "# HELP brisklet_job_server_error_lines_total Lines of the job server's error output logged.\n"
    "# TYPE brisklet_job_server_error_lines_total counter\n"
    "brisklet_job_server_error_lines_total {10}\n"
    "# HELP brisklet_job_server_stdout_bytes_total Bytes of the job server's standard output read and dropped.\n"
    "# TYPE brisklet_job_server_stdout_bytes_total counter\n"
    "brisklet_job_server_stdout_bytes_total {11}\n";

// The bound is generous. Only nine of the twelve figures can be wide: 64-bit ones take at most 20
// characters, sign included, and the exit code 11, while the three flags take one digit each. That
// makes 8 * 20 + 11 + 3 = 174, below the 220 allowed, and the placeholders they replace are
// counted too. A new 64-bit figure needs the factor checked again.
static_assert(sizeof metrics_pattern + 11 * 20 < METRICS_TEXT_CAPACITY, "the widest figures must fit");

}  // namespace

// The result counts the NUL, so metrics_file_write subtracts one to get the number of bytes for
// the file.
size_t metrics_text_format(const JobServerTally* tally, char* text, size_t capacity) {
  // The formatters take a pointer to their value, and format_uint32 needs a whole uint32_t behind
  // it, which a bool member is not. The three flags are therefore widened into locals that outlive
  // the call.
  uint32_t running = tally->supervisor_running ? 1 : 0;
  uint32_t gave_up = tally->gave_up ? 1 : 0;
  uint32_t up = tally->job_server_up ? 1 : 0;
  // Formatter and pointer come in pairs, in the order of the placeholder numbers: the first pair
  // fills {0}, the last {11}. Swapping two counters of the same type would still compile and put
  // the figures under the wrong names, such as ends by signal under how="exit". Each formatter has
  // to match its field's width and sign; the last exit code needs the signed one, as it is -1
  // before the first end.
  return format_into(text, capacity, metrics_pattern, format_uint32, &running, format_int64,
                     &tally->supervisor_start_time, format_uint32, &gave_up, format_uint32, &up, format_uint64,
                     &tally->starts, format_uint64, &tally->ends_by_exit, format_uint64, &tally->ends_by_signal,
                     format_uint64, &tally->ends_by_start_failure, format_int32, &tally->last_exit_code, format_int64,
                     &tally->job_server_start_time, format_uint64, &tally->error_lines, format_uint64,
                     &tally->stdout_bytes);
}
