// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "supervisor/metrics_text.h"

namespace {

// Formats tallies of the supervisor and its job server as metrics text and checks the result. Both
// tests fill a zeroed tally and pass it through this helper, which formats into a buffer of
// METRICS_TEXT_CAPACITY bytes and returns the text as a string. One test compares the whole text,
// the other makes the figures as wide as they get. A needed size above the capacity means the text
// was cut; that is reported without stopping, so the caller's own checks still show what came out.
std::string format(const JobServerTally& tally) {
  char text[METRICS_TEXT_CAPACITY];
  size_t needed = metrics_text_format(&tally, text, sizeof text);
  EXPECT_LE(needed, sizeof text) << "cut";
  return std::string(text);
}

// The whole text, as node_exporter's textfile collector reads it.
TEST(MetricsText, HasEveryNameWithItsHelpAndType) {
  // Fields left at zero must still be printed: the start failures and the gave-up gauge both
  // appear below as 0.
  JobServerTally tally = {};
  tally.supervisor_start_time = 1765000000;
  tally.job_server_start_time = 1765000100;
  // The figures agree with each other: of three starts, one ended by exit, one by a signal, and
  // one is still up.
  tally.starts = 3;
  tally.ends_by_exit = 1;
  tally.ends_by_signal = 1;
  tally.error_lines = 12;
  tally.stdout_bytes = 4096;
  // 128 plus 9, the number of SIGKILL.
  tally.last_exit_code = 137;
  tally.supervisor_running = true;
  tally.job_server_up = true;
  // The comparison is exact, so the order of the metrics, the spelling of the labels and the final
  // newline all count. The three samples of the ends share one HELP and TYPE pair.
  EXPECT_EQ(format(tally),
            "# HELP brisklet_supervisor_running 1 while the supervisor runs, 0 in the file it leaves at exit.\n"
            "# TYPE brisklet_supervisor_running gauge\n"
            "brisklet_supervisor_running 1\n"
            "# HELP brisklet_supervisor_start_time_seconds Start time of the supervisor since the Unix epoch in "
            "seconds.\n"
            "# TYPE brisklet_supervisor_start_time_seconds gauge\n"
            "brisklet_supervisor_start_time_seconds 1765000000\n"
            "# HELP brisklet_supervisor_gave_up 1 when the supervisor gave up restarting the job server, else 0.\n"
            "# TYPE brisklet_supervisor_gave_up gauge\n"
            "brisklet_supervisor_gave_up 0\n"
            "# HELP brisklet_job_server_up 1 while a job server runs, else 0.\n"
            "# TYPE brisklet_job_server_up gauge\n"
            "brisklet_job_server_up 1\n"
            "# HELP brisklet_job_server_starts_total Starts of the job server, failed ones included.\n"
            "# TYPE brisklet_job_server_starts_total counter\n"
            "brisklet_job_server_starts_total 3\n"
            "# HELP brisklet_job_server_ends_total Ends of the job server by how it ended.\n"
            "# TYPE brisklet_job_server_ends_total counter\n"
            "brisklet_job_server_ends_total{how=\"exit\"} 1\n"
            "brisklet_job_server_ends_total{how=\"signal\"} 1\n"
            "brisklet_job_server_ends_total{how=\"start_failure\"} 0\n"
            "# HELP brisklet_job_server_last_exit_code Exit status, or 128 plus the signal number, of the last "
            "end; -1 before the first.\n"
            "# TYPE brisklet_job_server_last_exit_code gauge\n"
            "brisklet_job_server_last_exit_code 137\n"
            "# HELP brisklet_job_server_start_time_seconds Time of the last start of the job server since the "
            "Unix epoch in seconds.\n"
            "# TYPE brisklet_job_server_start_time_seconds gauge\n"
            "brisklet_job_server_start_time_seconds 1765000100\n"
            "# HELP brisklet_job_server_error_lines_total Lines of the job server's error output logged.\n"
            "# TYPE brisklet_job_server_error_lines_total counter\n"
            "brisklet_job_server_error_lines_total 12\n"
            "# HELP brisklet_job_server_stdout_bytes_total Bytes of the job server's standard output read and "
            "dropped.\n"
            "# TYPE brisklet_job_server_stdout_bytes_total counter\n"
            "brisklet_job_server_stdout_bytes_total 4096\n");
}

// Every figure at its widest still fits the buffer the daemon keeps.
TEST(MetricsText, WidestFiguresFit) {
  JobServerTally tally = {};
  // The minimum is the widest value: its sign and 19 digits make 20 characters, one more than
  // INT64_MAX takes.
  tally.supervisor_start_time = INT64_MIN;
  tally.job_server_start_time = INT64_MIN;
  // Twenty digits each. These values also reveal a signed conversion, which would print -1.
  tally.starts = tally.ends_by_exit = tally.ends_by_signal = tally.ends_by_start_failure = UINT64_MAX;
  tally.error_lines = tally.stdout_bytes = UINT64_MAX;
  tally.last_exit_code = INT32_MIN;
  std::string text = format(tally);
  // This metric closes the text, so its line would be the first to suffer from a cut.
  EXPECT_NE(text.find("brisklet_job_server_stdout_bytes_total 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("brisklet_job_server_last_exit_code -2147483648\n"), std::string::npos);
  EXPECT_NE(text.find("brisklet_supervisor_start_time_seconds -9223372036854775808\n"), std::string::npos);
}

}  // namespace
