// SPDX-License-Identifier: MIT
// Reading the child's output, recognising the start-failure report, detecting
// the child's end, writing to its input and restarting the machine.
#include <unistd.h>

#include <algorithm>

#include "machine_test_base.h"

using namespace brisklet_internal;

namespace process_test {
namespace {

size_t count_events(const ChildRun& run, Event::Kind kind) {
  return static_cast<size_t>(
      std::count_if(run.events.begin(), run.events.end(), [kind](const Event& event) { return event.kind == kind; }));
}

// The outcome came once, after everything the child wrote. Without a pidfd
// the end is found only after both streams ended, so each ended exactly once
// before it; with one, the end does not wait for the pipes to close, and the
// stop that follows it may leave them unended.
void expect_streams_then_outcome(const ChildRun& run) {
  size_t ends_at_least = pidfds_available() ? 0u : 1u;
  EXPECT_GE(count_events(run, Event::out_end), ends_at_least);
  EXPECT_GE(count_events(run, Event::err_end), ends_at_least);
  EXPECT_LE(count_events(run, Event::out_end), 1u);
  EXPECT_LE(count_events(run, Event::err_end), 1u);
  ASSERT_EQ(run.outcomes.size(), 1u);
  ASSERT_GE(run.events.size(), 1 + 2 * ends_at_least);
  EXPECT_EQ(run.events.back().kind, Event::end);
  for (size_t i = 0; i + 1 < run.events.size(); ++i) EXPECT_NE(run.events[i].kind, Event::end);
}

void expect_outcome(const ChildRun& run, OutcomeKind kind, int32_t value) {
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(kind));
  EXPECT_EQ(run.outcomes[0].value, value);
}

struct StreamCase {
  const char* name;
  std::vector<std::string> commands;
  uint32_t buffer_size;
  std::string out;
  std::string err;
  OutcomeKind kind;
  int32_t value;
};

using OutputTest = MachineTest;

TEST_F(OutputTest, BothStreamsReachTheirCallbacksAndTheEndComesOnceAfterThem) {
  const StreamCase cases[] = {
      {"text on both streams", {"out:hello", "err:world", "exit:0"}, 4096, "hello", "world", OutcomeKind::exit_code, 0},
      {"five bytes of errors", {"err:12345"}, 4096, "", "12345", OutcomeKind::exit_code, 0},
      {"nothing at all", {"exit:255"}, 4096, "", "", OutcomeKind::exit_code, 255},
      {"alternating streams",
       {"out:a", "err:b", "out:c", "err:d", "exit:7"},
       4096,
       "ac",
       "bd",
       OutcomeKind::exit_code,
       7},
      {"many reads through a small buffer",
       {"outbytes:300000", "err:done", "exit:3"},
       1000,
       fixture_bytes(300000),
       "done",
       OutcomeKind::exit_code,
       3},
      {"ended by a signal after output", {"out:partial", "raise:9"}, 4096, "partial", "", OutcomeKind::signal, 9},
      {"ended by SIGTERM", {"err:bye", "raise:15"}, 4096, "", "bye", OutcomeKind::signal, 15},
  };
  for (const StreamCase& c : cases) {
    for (bool in_loop : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode_name(in_loop));
      Harness harness;
      Script script;
      script.commands = c.commands;
      script.stdout_size = c.buffer_size;
      script.stderr_size = c.buffer_size;
      ASSERT_TRUE(harness.run(script, in_loop));
      ASSERT_EQ(harness.runs.size(), 1u);
      const ChildRun& run = harness.runs[0];
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
      EXPECT_LE(run.largest_chunk, c.buffer_size);
      expect_streams_then_outcome(run);
      expect_outcome(run, c.kind, c.value);
      EXPECT_TRUE(harness.continue_failures.empty());
      EXPECT_EQ(harness.machine.state & (PM_RUNNING | PM_REGISTRATION_BITS), 0u);
    }
  }
}

TEST_F(OutputTest, OutputPipeHeldByAGrandchildDelaysTheEnd) {
  if (pidfds_available()) GTEST_SKIP() << "with a pidfd the end does not wait for the pipes";
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"spawnhold", "out:child done\n", "exit:3"};
    bool released = false;
    // Once the child has exited (a zombie the machine has not reaped yet),
    // the grandchild still holds the pipes: no end may have been reported.
    // Closing stdin lets the grandchild write its last line and exit.
    harness.on_tick = [&](Harness& h) {
      ChildRun& run = h.current();
      if (grandchildren(run.out).empty() || process_state(run.pid) != 'Z') return false;
      EXPECT_TRUE(run.outcomes.empty());
      released = true;
      process_machine_close_stdin(&h.machine);
      return true;
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    const ChildRun& run = harness.runs[0];
    EXPECT_TRUE(released);
    expect_streams_then_outcome(run);
    expect_outcome(run, OutcomeKind::exit_code, 3);
    EXPECT_NE(run.out.find("late\n"), std::string::npos) << run.out;
    std::vector<pid_t> pids = grandchildren(run.out);
    ASSERT_EQ(pids.size(), 1u);
    int status = reap_now(pids[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// With a pidfd the child's end is reported while a grandchild still holds
// both pipes, but only after everything the child wrote before it ended; the
// stop that follows kills the grandchild with the group.
TEST_F(OutputTest, OutputPipeHeldByAGrandchildDoesNotDelayTheEnd) {
  if (!pidfds_available()) GTEST_SKIP() << "without a pidfd the end is found only once the pipes end";
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"spawn", "outbytes:300000", "err:done\n", "exit:3"};
    script.stdout_size = 1000;
    script.stderr_size = 1000;
    int alive_at_end = -1;
    char child_at_end = 0;
    harness.on_end = [&](Harness& h) {
      // The child's end is reported while its grandchild still waits for a
      // signal; the child stays a zombie until the stop.
      // Orphaned, the grandchild is now a child of the test process (which
      // it may not have announced yet).
      alive_at_end = 0;
      for (pid_t other : testsupport::children_of_this_process()) {
        char state = process_state(other);
        if (other != h.current().pid && state != 0 && state != 'Z') alive_at_end = 1;
      }
      child_at_end = process_state(h.current().pid);
      process_machine_stop(&h.machine);
      h.finish();
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    const ChildRun& run = harness.runs[0];
    EXPECT_EQ(alive_at_end, 1) << "the end was reported only after the grandchild had gone";
    EXPECT_EQ(child_at_end, 'Z') << "the child was reaped before the stop";
    expect_streams_then_outcome(run);
    expect_outcome(run, OutcomeKind::exit_code, 3);
    EXPECT_EQ(run.err, "done\n");
    std::string out = run.out;
    size_t line = out.find("grandchild ");
    if (line != std::string::npos) out.erase(line, out.find('\n', line) + 1 - line);
    EXPECT_EQ(out, fixture_bytes(300000)) << "output written before the end was lost";
    pid_t grandchild = -1;
    int status = reap_any(&grandchild);
    EXPECT_GT(grandchild, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the stop left the grandchild alone";
  }
}

TEST_F(OutputTest, ChildThatClosesBothOutputsIsPolledUntilItExits) {
  if (pidfds_available()) GTEST_SKIP() << "with a pidfd nothing polls";
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"out:before", "close:1", "close:2", "drain", "exit:4"};
    bool polled = false;
    // The child outlives its output pipes until its input ends, so the end
    // can only be found by the poll timer.
    harness.on_tick = [&](Harness& h) {
      if ((h.machine.state & PM_POLL_REGISTERED) == 0) return false;
      EXPECT_TRUE(h.current().outcomes.empty());
      EXPECT_EQ(h.machine.state & (PM_STDOUT_ENDED | PM_STDERR_ENDED), PM_STDOUT_ENDED | PM_STDERR_ENDED);
      polled = true;
      // One continue too many finds the timer polling already and leaves it
      // alone; counted twice, it would keep the loop running after the stop.
      Failure failure{};
      EXPECT_TRUE(process_machine_continue_deferred(&h.machine, &failure));
      process_machine_close_stdin(&h.machine);
      return true;
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    EXPECT_TRUE(polled);
    const ChildRun& run = harness.runs[0];
    EXPECT_EQ(run.out, "before");
    expect_streams_then_outcome(run);
    expect_outcome(run, OutcomeKind::exit_code, 4);
  }
}

// A pidfd wakes the loop at the child's end: nothing polls while the child
// runs on with its output pipes closed.
TEST_F(OutputTest, ChildThatClosesBothOutputsIsNotPolled) {
  if (!pidfds_available()) GTEST_SKIP() << "without a pidfd only polling finds this end";
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"out:before", "close:1", "close:2", "drain", "exit:4"};
    bool released = false;
    uint32_t state_at_end = 0;
    harness.on_tick = [&](Harness& h) {
      constexpr uint32_t ended = PM_STDOUT_ENDED | PM_STDERR_ENDED;
      if ((h.machine.state & ended) != ended) return false;
      EXPECT_EQ(h.machine.state & PM_POLL_REGISTERED, 0u);
      EXPECT_TRUE(h.current().outcomes.empty());
      released = true;
      process_machine_close_stdin(&h.machine);
      return true;
    };
    harness.on_end = [&](Harness& h) {
      state_at_end = h.machine.state;
      process_machine_stop(&h.machine);
      h.finish();
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    EXPECT_TRUE(released);
    EXPECT_EQ(state_at_end & PM_POLL_REGISTERED, 0u) << "the end was found by polling";
    const ChildRun& run = harness.runs[0];
    EXPECT_EQ(run.out, "before");
    expect_streams_then_outcome(run);
    expect_outcome(run, OutcomeKind::exit_code, 4);
  }
}

// The child is reaped behind the machine's back (as a stray SIGCHLD handler
// or a wait for any child elsewhere in the program would): its end can no
// longer be observed, and the machine says so once instead of polling for
// ever.
TEST_F(OutputTest, EndThatCannotBeObservedIsReportedAsAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    bool wait_for_poll;
  } const fallback_cases[] = {
      {"found by the first reap", {"spawnhold", "exit:3"}, false},
      {"found by the poll timer", {"close:1", "close:2", "drain", "exit:4"}, true},
  };
  // With a pidfd the end of a child that still runs is found when the pidfd
  // wakes the loop, after the test has reaped it.
  const Case pidfd_cases[] = {{"found at the pidfd's wake-up", {"drain", "exit:4"}, false}};
  bool watched = pidfds_available();
  std::vector<Case> cases(watched ? std::begin(pidfd_cases) : std::begin(fallback_cases),
                          watched ? std::end(pidfd_cases) : std::end(fallback_cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    Script script;
    script.commands = c.commands;
    harness.on_tick = [&](Harness& h) {
      pid_t pid = h.current().pid;
      if (watched) {
        process_machine_close_stdin(&h.machine);
        reap_now(pid);
        return true;
      }
      if (c.wait_for_poll) {
        if ((h.machine.state & PM_POLL_REGISTERED) == 0) return false;
        process_machine_close_stdin(&h.machine);
      } else if (grandchildren(h.current().out).empty() || process_state(pid) != 'Z') {
        return false;
      }
      reap_now(pid);
      if (!c.wait_for_poll) process_machine_close_stdin(&h.machine);
      return true;
    };
    ASSERT_TRUE(harness.run(script, true));
    const ChildRun& run = harness.runs[0];
    expect_streams_then_outcome(run);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(OutcomeKind::failure));
    EXPECT_EQ(run.outcomes[0].failure.kind, FAILURE_RETURN_CODE_COLLECTION);
    EXPECT_EQ(run.outcomes[0].failure.system_error, ECHILD);
    for (pid_t pid : grandchildren(run.out)) reap_now(pid);
  }
}

struct HoldCase {
  const char* name;
  uint32_t hold;
  bool on_stdout;
};

TEST_F(OutputTest, HeldStreamIsNotRearmedUntilReleased) {
  const HoldCase cases[] = {{"stdout", PM_STDOUT_HOLD, true}, {"stderr", PM_STDERR_HOLD, false}};
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    Script script;
    std::string stream = c.on_stdout ? "out:" : "err:";
    script.commands = {stream + "first\n", "drain", stream + "second\n", "exit:0"};
    IoHandle* held = c.on_stdout ? &harness.machine.stdout_handle : &harness.machine.stderr_handle;
    uint32_t reading = c.on_stdout ? PM_STDOUT_READING : PM_STDERR_READING;
    bool released = false;
    harness.on_data = [&](Harness& h, IoHandle* handle) {
      if (handle == held && handle->cursor > 0 && (h.machine.state & c.hold) == 0 && !released) {
        h.machine.state |= c.hold;
        process_machine_close_stdin(&h.machine);
      }
      return Action::proceed;
    };
    // The child writes its second line and exits while the stream is held:
    // nothing of it may be read until the hold is lifted.
    harness.on_tick = [&](Harness& h) {
      if (process_state(h.current().pid) != 'Z') return false;
      const std::string& text = c.on_stdout ? h.current().out : h.current().err;
      EXPECT_EQ(text, "first\n");
      EXPECT_EQ(held->request, 0u) << "a held stream has no read outstanding";
      EXPECT_EQ(h.machine.state & reading, 0u);
      EXPECT_TRUE(h.current().outcomes.empty());
      h.machine.state &= ~c.hold;
      released = true;
      Failure failure{};
      EXPECT_TRUE(process_machine_continue_deferred(&h.machine, &failure));
      return true;
    };
    ASSERT_TRUE(harness.run(script, true));
    const ChildRun& run = harness.runs[0];
    EXPECT_EQ(c.on_stdout ? run.out : run.err, "first\nsecond\n");
    expect_streams_then_outcome(run);
    expect_outcome(run, OutcomeKind::exit_code, 0);
  }
}

// A report is recognised only in the first chunk of error output, and only
// when it is complete; everything else is handed on as output.
struct ReportCase {
  const char* name;
  std::vector<std::string> commands;
  uint32_t stderr_size;
  bool recognised;
  int32_t value;  // start error, or exit code for output
  std::string err;
};

TEST_F(OutputTest, FirstErrorChunkIsAReportOnlyWhenItReallyIsOne) {
  const std::string marker = PROCESS_START_FAILURE_MARKER;
  const std::string nul(1, '\0');
  const std::string report2 = start_failure_report(2);
  const ReportCase cases[] = {
      {"39 bytes with the marker", {errhex(marker + " 2\n")}, 4096, false, 0, marker + " 2\n"},
      {"a letter after the digits", {errhex(marker + " 12x\n" + nul)}, 4096, false, 0, marker + " 12x\n" + nul},
      {"no terminator after the digits", {errhex(marker + " 1234")}, 4096, false, 0, marker + " 1234"},
      {"report after other output", {"err:hello\n", errhex(report2)}, 4096, false, 0, "hello\n" + report2},
      {"report larger than the first read", {errhex(report2)}, 39, false, 0, report2},
      {"complete report", {errhex(report2), "exit:127"}, 4096, true, 2, ""},
      {"number ended by a blank", {errhex(marker + " 17 "), "exit:127"}, 4096, true, 17, ""},
      {"number ended by a NUL", {errhex(marker + " 13" + nul + "x"), "exit:127"}, 4096, true, 13, ""},
      {"no digits", {errhex(marker + " \n" + nul + "x"), "exit:127"}, 4096, true, 0, ""},
      {"number wraps in 32 bits", {errhex(marker + " 4294967298\n" + nul), "exit:127"}, 4096, true, 2, ""},
      {"number wraps to the lowest int",
       {errhex(marker + " 2147483648\n" + nul), "exit:127"},
       4096,
       true,
       INT32_MIN,
       ""},
      {"byte 36 is not looked at", {errhex(marker + "#5\n" + nul), "exit:127"}, 4096, true, 5, ""},
      // A program whose first output only looks like a report and that runs
      // on: it must not hold up the loop, and it must not be left behind.
      {"look-alike from a program that runs on", {errhex(report2), "pause"}, 4096, true, 2, ""},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    Script script;
    script.commands = c.commands;
    script.stderr_size = c.stderr_size;
    ASSERT_TRUE(harness.run(script, true));
    const ChildRun& run = harness.runs[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    expect_streams_then_outcome(run);
    if (c.recognised) {
      expect_outcome(run, OutcomeKind::start_error, c.value);
      // The report itself is swallowed: its read reaches the data callback
      // with no bytes.
      EXPECT_GE(count_events(run, Event::err_data), 1u);
    } else {
      expect_outcome(run, OutcomeKind::exit_code, c.value);
    }
  }
}

TEST_F(OutputTest, WritesReachTheChildsInput) {
  const size_t sizes[] = {1, 4096, 1 << 20};
  for (size_t size : sizes) {
    for (bool in_loop : modes) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + mode_name(in_loop));
      Harness harness;
      Script script;
      script.commands = {"cat"};
      std::string data = fixture_bytes(size);
      harness.write_data.assign(data.begin(), data.end());
      harness.after_start = [](Harness&) { return Action::write_stdin; };
      harness.on_stdin_done = [](Harness& h, IoHandle*) { process_machine_close_stdin(&h.machine); };
      ASSERT_TRUE(harness.run(script, in_loop));
      const ChildRun& run = harness.runs[0];
      EXPECT_EQ(run.stdin_completions, 1);
      EXPECT_EQ(run.stdin_cursor, size);
      EXPECT_FALSE(run.stdin_end);
      EXPECT_TRUE(run.out == data) << "echoed " << run.out.size() << " of " << size << " bytes";
      expect_streams_then_outcome(run);
      expect_outcome(run, OutcomeKind::exit_code, 0);
    }
  }
}

TEST_F(OutputTest, WriteToAChildThatClosedItsInputCompletesWithEnd) {
  Harness harness;
  Script script;
  script.commands = {"close:0", "out:ready\n", "pause"};
  harness.write_data.assign(100000, 'w');
  bool written = false;
  harness.on_data = [&](Harness& h, IoHandle*) {
    if (written || h.current().out.find("ready\n") == std::string::npos) return Action::proceed;
    written = true;
    return Action::write_stdin;
  };
  harness.on_stdin_done = [](Harness& h, IoHandle*) {
    Failure failure{};
    EXPECT_TRUE(process_machine_signal(&h.machine, PROCESS_SIGNAL_TERMINATE, &failure));
  };
  ASSERT_TRUE(harness.run(script, true));
  const ChildRun& run = harness.runs[0];
  EXPECT_EQ(run.stdin_completions, 1);
  EXPECT_TRUE(run.stdin_end);
  EXPECT_EQ(run.stdin_cursor, 0u);
  expect_outcome(run, OutcomeKind::signal, SIGTERM);
}

TEST_F(OutputTest, WriteAfterClosingInputIsRefused) {
  Harness harness;
  Script script;
  script.commands = {"drain", "exit:0"};
  harness.after_start = [](Harness& h) {
    process_machine_close_stdin(&h.machine);
    unsigned char byte = 'x';
    Failure failure{};
    EXPECT_FALSE(process_machine_write_stdin(&h.machine, &byte, 1, &failure));
    EXPECT_EQ(failure.kind, FAILURE_STDIN_REQUEST);
    EXPECT_EQ(failure.system_error, EBADF);
    return Action::proceed;
  };
  ASSERT_TRUE(harness.run(script, true));
  expect_outcome(harness.runs[0], OutcomeKind::exit_code, 0);
}

TEST_F(OutputTest, MachineRestartsFromInsideItsTerminationCallback) {
  std::vector<Script> scripts(6);
  scripts[0].commands = {"out:one", "exit:1"};
  scripts[1].commands = {"err:two", "raise:15"};
  scripts[2].executable = "/nonexistent/brisklet-fixture";
  scripts[3].commands = {"out:four", "close:1", "close:2", "exit:4"};
  scripts[4].commands = {"outbytes:100000", "exit:5"};
  scripts[5].commands = {"spawnquiet", "exit:6"};
  const Outcome expected[] = {{OutcomeKind::exit_code, 1, {}},        {OutcomeKind::signal, 15, {}},
                              {OutcomeKind::start_error, ENOENT, {}}, {OutcomeKind::exit_code, 4, {}},
                              {OutcomeKind::exit_code, 5, {}},        {OutcomeKind::exit_code, 6, {}}};
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    size_t next = 1;
    harness.on_end = [&](Harness& h) {
      EventLoop* loop = h.machine.stdout_handle.loop;
      process_machine_stop(&h.machine);
      if (next == scripts.size()) {
        h.finish();
        return;
      }
      Failure failure{};
      if (!h.start(scripts[next++], loop, &failure)) {
        ADD_FAILURE() << "restart failed: " << failure_kind_text(failure.kind);
        h.finish();
      }
    };
    ASSERT_TRUE(harness.run(scripts[0], in_loop));
    ASSERT_EQ(harness.runs.size(), scripts.size());
    for (size_t i = 0; i < scripts.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      expect_streams_then_outcome(harness.runs[i]);
      expect_outcome(harness.runs[i], expected[i].kind, expected[i].value);
    }
    EXPECT_EQ(harness.runs[0].out, "one");
    EXPECT_EQ(harness.runs[1].err, "two");
    EXPECT_EQ(harness.runs[2].out + harness.runs[2].err, "");
    EXPECT_EQ(harness.runs[3].out, "four");
    EXPECT_EQ(harness.runs[4].out.size(), 100000u);
    // The last child's grandchild let go of the pipes and outlived it; the
    // stop after the end killed it with the group, whether or not its line
    // was read before the end.
    pid_t grandchild = -1;
    int status = reap_any(&grandchild);
    EXPECT_GT(grandchild, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (pid_t pid : grandchildren(harness.runs[5].out)) EXPECT_EQ(pid, grandchild);
  }
}

}  // namespace
}  // namespace process_test
