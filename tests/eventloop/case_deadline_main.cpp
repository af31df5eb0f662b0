// SPDX-License-Identifier: MIT
// The main of the event loop's tests: every case runs under a deadline of its
// own. A slip in the loop's queues seldom fails a case; it hangs it (a ready
// queue served last in, first out kept one waiting until the runner's limit).
// At the deadline the hung case is named on standard error and the program
// aborts, so the run fails in seconds and says where.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Far above what any case needs on a busy two-core machine (the slowest give
// up after ten seconds), far below the runner's limit.
constexpr int CASE_DEADLINE_SECONDS = 30;

// SIGALRM and the real-time interval timer belong to the cases that test
// signals: the deadline has a timer and a signal of their own.
int deadline_signal() { return SIGRTMAX; }

// Written before each case, so that the handler only has to write it out.
char hung_message[512];
size_t hung_message_length = 0;

void on_deadline(int) {
  ssize_t written = write(STDERR_FILENO, hung_message, hung_message_length);
  (void)written;
  abort();
}

class CaseDeadline : public testing::EmptyTestEventListener {
 public:
  explicit CaseDeadline(timer_t timer) : timer_(timer) {}

  void OnTestStart(const testing::TestInfo& info) override {
    int length = snprintf(hung_message, sizeof hung_message, "\n%s.%s hung: still running after %d s\n",
                          info.test_suite_name(), info.name(), CASE_DEADLINE_SECONDS);
    hung_message_length = length < 0 ? 0 : std::min(size_t(length), sizeof hung_message - 1);
    arm(CASE_DEADLINE_SECONDS);
  }

  void OnTestEnd(const testing::TestInfo&) override { arm(0); }

 private:
  void arm(int seconds) {
    itimerspec when{};
    when.it_value.tv_sec = seconds;
    timer_settime(timer_, 0, &when, nullptr);
  }

  timer_t timer_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  struct sigaction action {};
  action.sa_handler = on_deadline;
  sigemptyset(&action.sa_mask);
  sigevent notify{};
  notify.sigev_notify = SIGEV_SIGNAL;
  notify.sigev_signo = deadline_signal();
  timer_t timer;
  if (sigaction(deadline_signal(), &action, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &notify, &timer) != 0) {
    perror("case deadline");
    return 1;
  }
  testing::UnitTest::GetInstance()->listeners().Append(new CaseDeadline(timer));
  return RUN_ALL_TESTS();
}
