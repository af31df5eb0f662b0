// SPDX-License-Identifier: MIT
// Thousands of random lives of the real supervisor, each checked against a
// model. A seeded generator draws a plan of supervisor runs, each a series of
// job server lives (what each writes, leaves behind and how it ends, and when
// a stop comes); the model knows from the plan alone, and from the behaviour
// the manual page documents, every message the run must log, its exit status,
// the metrics file it leaves and what it tells the service manager. The
// first violation ends the run with the seed, the plan of the supervisor run
// and what was seen.
//
//   chaos_driver [--seed S] [--lives N | --runs R] [--report-seconds T] [--speed F]
//
// replays the same plan with the same seed; --runs R stops after R
// supervisor runs (a violation names its run). With --speed, one supervisor
// lives through all N lives, its clock made F times as fast by libfaketime
// (Debian's faketime) so that the restart limit's 120 s pass between them;
// its descriptors and resident memory are shown at lives 1, 10, 100, every
// thousandth and the last. Needs root (private mount and PID namespaces, as
// the end-to-end tests); skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chaos_text.h"
#include "tests/supervisor/e2e_harness.h"

namespace {

uint64_t option_seed = 0;
long option_speed = 0;  // one supervisor for all lives, its clock this many times as fast
long option_lives = 1000;
long option_runs = 0;  // stop after this many supervisor runs, 0 for no limit
long option_report_seconds = 60;

// ---------------------------------------------------------------- the plan

enum class EndKind { EXIT, SIGNAL, PAUSE };

struct Life {
  long number = 0;  // counted over the whole chaos run
  bool errors = false;
  uint64_t errors_seed = 0;
  bool panic = false;
  uint64_t panic_seed = 0;
  uint64_t output_bytes = 0;
  std::vector<std::string> helpers;  // "group", "setsid", "group-closed", "setsid-closed"
  int fork_tree = 0;                 // processes of a tree that keeps forking, 0 for none
  int fill_depth = -1;               // what the life leaves in the work area, -1 for nothing
  bool mount = false;                // leaves a mount point in the work area
  int orphans = 0;                   // that end a moment after the job server made them
  bool close_outputs = false;
  long sleep_ms = 0;     // before the end
  bool sampled = false;  // waits after its mark until the driver has looked at the supervisor
  EndKind end = EndKind::EXIT;
  int code = 0;  // exit code or signal
};

// When the driver sends SIGTERM.
enum class StopKind {
  NONE,        // none: the supervisor gives up after six lives
  SETTLED,     // once the last life has written everything and waits
  RANDOM,      // a random moment after the start of life `stop_life`
  AT_RESTART,  // as the restart after life `stop_life` is logged
};

struct RunPlan {
  std::vector<Life> lives;
  StopKind stop = StopKind::NONE;
  int stop_life = 0;  // 1-based, in this run
  int stop_signal = SIGTERM;
  bool pid_namespace = false;  // the supervisor is PID 1 of a PID namespace of its own
  long delay_us = 0;
};

const int signals_that_end[] = {SIGHUP, SIGABRT, SIGKILL, SIGUSR1, SIGALRM};
const char* const helper_kinds[] = {"group", "setsid", "group-closed", "setsid-closed"};

Life make_life(chaos::Random* random, long number, bool waits) {
  Life life;
  life.number = number;
  if (random->chance(70)) {
    life.errors = true;
    life.errors_seed = random->next();
  }
  if (random->chance(15)) {
    life.panic = true;
    life.panic_seed = random->next();
  }
  if (random->chance(5))
    life.output_bytes = (1 + random->below(4)) << 20;
  else if (random->chance(50))
    life.output_bytes = 1 + random->below(5000);
  if (random->chance(30)) {
    size_t count = 1 + random->below(3);
    for (size_t i = 0; i < count; ++i) life.helpers.push_back(helper_kinds[random->below(4)]);
  }
  if (random->chance(5)) life.fork_tree = 5 + static_cast<int>(random->below(36));
  if (random->chance(20)) life.fill_depth = static_cast<int>(random->below(30));
  life.mount = random->chance(5);
  if (random->chance(10)) life.orphans = 1 + static_cast<int>(random->below(5));
  life.close_outputs = random->chance(10);
  if (random->chance(30)) life.sleep_ms = static_cast<long>(random->below(20));
  if (waits) {
    life.end = EndKind::PAUSE;
  } else if (random->chance(60)) {
    life.end = EndKind::EXIT;
    static const int codes[] = {0, 1, 2, 3, 255};
    life.code = codes[random->below(5)];
  } else {
    life.end = EndKind::SIGNAL;
    life.code = signals_that_end[random->below(5)];
  }
  return life;
}

RunPlan make_run(chaos::Random* random, long first_life) {
  RunPlan run;
  int kind = static_cast<int>(random->below(100));
  int lives = 6;
  if (kind < 25) {
    run.stop = StopKind::NONE;
  } else if (kind < 60) {
    run.stop = StopKind::SETTLED;
    lives = 1 + static_cast<int>(random->below(6));
  } else if (kind < 85) {
    run.stop = StopKind::RANDOM;
    run.stop_life = 1 + static_cast<int>(random->below(6));
    run.delay_us = static_cast<long>(random->below(random->chance(50) ? 200 : 20000));
  } else {
    run.stop = StopKind::AT_RESTART;
    run.stop_life = 1 + static_cast<int>(random->below(5));
  }
  run.stop_signal = random->chance(20) ? SIGINT : SIGTERM;
  run.pid_namespace = random->chance(30);
  for (int i = 0; i < lives; ++i)
    run.lives.push_back(make_life(random, first_life + i, run.stop == StopKind::SETTLED && i == lives - 1));
  return run;
}

// One supervisor through all the lives: every life but the last ends on its
// own, the last waits for the stop. The driver looks at the supervisor's
// descriptors and memory while lives 1, 10, 100, ... and every thousandth run.
RunPlan make_long_run(chaos::Random* random, long lives) {
  RunPlan run;
  run.stop = StopKind::SETTLED;
  for (long number = 1; number <= lives; ++number) {
    Life life = make_life(random, number, number == lives);
    // No floods: the whole log of the run is kept until its end.
    while (life.errors && chaos::error_text(life.errors_seed).size() > 100000) life.errors_seed = random->next();
    bool power_of_ten = number == 1 || number == 10 || number == 100 || number == 1000 || number == 10000;
    life.sampled = power_of_ten || number % 1000 == 0 || number == lives;
    if (life.sampled) life.close_outputs = false;
    run.lives.push_back(life);
  }
  return run;
}

std::string settled_mark(const Life& life) { return "settled-" + std::to_string(life.number); }
std::string sampled_mark(const Life& life) { return "sampled-" + std::to_string(life.number); }

std::string script_of(const Life& life, bool pid_namespace) {
  std::ostringstream steps;
  steps << (pid_namespace ? "ready-in-namespace" : "ready") << "\nworkarea\nunmount\ncheck-helpers\n";
  if (life.panic) steps << "panic " << life.panic_seed << "\n";
  for (const std::string& kind : life.helpers) steps << "helper " << kind << "\n";
  if (life.fork_tree > 0) steps << "fork-tree " << life.fork_tree << "\n";
  if (life.orphans > 0) steps << "orphans " << life.orphans << "\n";
  if (life.fill_depth >= 0) steps << "fill " << life.fill_depth << "\n";
  if (life.mount) steps << "mount\n";
  if (life.output_bytes > 0) steps << "output " << life.output_bytes << "\n";
  if (life.errors) steps << "errors " << life.errors_seed << "\n";
  steps << "drain\n";
  if (life.close_outputs) steps << "close-outputs\n";
  steps << "mark " << settled_mark(life) << "\n";
  if (life.sampled) steps << "await " << sampled_mark(life) << "\n";
  if (life.sleep_ms > 0) steps << "sleep " << life.sleep_ms << "\n";
  switch (life.end) {
    case EndKind::EXIT:
      steps << "exit " << life.code;
      break;
    case EndKind::SIGNAL:
      steps << "signal " << life.code;
      break;
    case EndKind::PAUSE:
      steps << "pause";
      break;
  }
  return steps.str();
}

std::string script_of(const RunPlan& run) {
  std::string script;
  for (const Life& life : run.lives) {
    if (!script.empty()) script += "\n--\n";
    script += script_of(life, run.pid_namespace);
  }
  return script;
}

std::string describe(const RunPlan& run) {
  static const char* const stops[] = {"none (gives up)", "once the last life waits", "at a random moment",
                                      "at a restart"};
  std::ostringstream text;
  text << "stop: " << stops[static_cast<int>(run.stop)] << (run.stop_signal == SIGINT ? " (SIGINT)" : "")
       << (run.pid_namespace ? "; the supervisor is PID 1 of its own PID namespace" : "");
  if (run.stop == StopKind::RANDOM || run.stop == StopKind::AT_RESTART)
    text << ", life " << run.stop_life << " of the run, after " << run.delay_us << " us";
  text << "\njob server plan (FIXTURE_SCRIPT, one section per start):\n" << script_of(run) << "\n";
  return text.str();
}

// ---------------------------------------------------------------- the model

struct Item {
  enum Kind { EXACT, PREFIX, ENDED, LINE, DROP, PARTIAL } kind;
  int priority;
  std::string text;  // LINE, DROP, PARTIAL: the job server's bytes
  int life;          // index in the run, -1 before the first start
  long ended_min = 0, ended_max = 0;
  bool job_server_line = false;  // counts as an error line of the job server
};

const char* const DROP_TEXT = "log message too long, discarding a block of it";
const char* const PARTIAL_PREFIX = "Partial error message: ";
const char* const ENDED_PREFIX = "Ended processes left by the job server: ";
const size_t BLOCK = 4096;

// Lines of the documented form: a newline or NUL ends a line; 4096 bytes
// without one are dropped as a block with a message; the panic file is read
// the same way, to its end. Returns the unfinished last line.
std::string split_lines(const std::string& bytes, int life, bool stop_at_drop, std::vector<Item>* items) {
  std::string pending;
  for (char c : bytes) {
    if (c == '\n' || c == '\0') {
      items->push_back({Item::LINE, LOG_ERR, pending, life, 0, 0, true});
      pending.clear();
      continue;
    }
    pending += c;
    if (pending.size() == BLOCK) {
      items->push_back({Item::DROP, LOG_CRIT, pending, life});
      pending.clear();
      if (stop_at_drop) return "";
    }
  }
  return pending;
}

void exact(std::vector<Item>* items, int priority, const std::string& text, int life, bool job_line = false) {
  items->push_back({Item::EXACT, priority, text, life, 0, 0, job_line});
}

// The processes a stop or restart may end: every helper, the tree as far as
// it has grown (each of its processes forks at most once past the limit), and
// the orphans that have not ended yet with, for a stop that comes while the
// job server makes them, the middle process of each.
long most_ended(const Life& life) {
  return static_cast<long>(life.helpers.size()) + (life.fork_tree > 0 ? 2L * life.fork_tree + 2 : 0) +
         2L * life.orphans;
}

void ended_and_partial(const Life& life, int index, const std::string& partial, std::vector<Item>* items) {
  long fewest = static_cast<long>(life.helpers.size()) + (life.fork_tree > 0 ? 1 : 0);
  // The stop waits half a second for what it killed to end, and counts
  // what did: on a clock sped up this much, half a second is a moment, and
  // a helper slow to die is left to be reaped once it has.
  if (option_speed > 0) fewest = 0;
  if (most_ended(life) > 0) items->push_back({Item::ENDED, LOG_INFO, "", index, fewest, most_ended(life)});
  if (!partial.empty()) items->push_back({Item::PARTIAL, LOG_CRIT, partial, index, 0, 0, true});
}

// Everything one supervisor run logs when nothing cuts it short.
std::vector<Item> expected_log(const RunPlan& run, const std::string& panic_left, const std::string& work_area) {
  std::vector<Item> items;
  std::string tail = split_lines(panic_left, -1, false, &items);
  for (Item& item : items) item.job_server_line = false;
  if (!tail.empty()) items.push_back({Item::PARTIAL, LOG_CRIT, tail, -1});
  for (size_t index = 0; index < run.lives.size(); ++index) {
    const Life& life = run.lives[index];
    int i = static_cast<int>(index);
    // The mount point the last job server made stays, alone; the next one
    // takes it away. It lives in this supervisor's namespace only.
    bool mounted = index > 0 && run.lives[index - 1].mount;
    if (mounted) exact(&items, LOG_CRIT, "Not removing mount point " + work_area + "/mnt", i);
    exact(&items, LOG_ERR, "Starting job service", i);
    items.push_back(
        {Item::PREFIX, LOG_ERR, "fixture ready start=" + std::to_string(index + 1) + " pid=", i, 0, 0, true});
    exact(&items, LOG_ERR, mounted ? "fixture workarea entries=1" : "fixture workarea entries=0", i, true);
    exact(&items, LOG_ERR, "fixture helpers alive=0", i, true);
    std::string partial;
    if (life.errors) partial = split_lines(chaos::error_text(life.errors_seed), i, false, &items);
    switch (life.end) {
      case EndKind::EXIT:
        exact(&items, LOG_CRIT,
              life.code == 0 ? "Job server terminated normally"
                             : "Job server terminated, error " + std::to_string(life.code),
              i);
        break;
      case EndKind::SIGNAL:
        exact(&items, LOG_CRIT, "Job server terminated due to signal " + std::to_string(life.code), i);
        break;
      case EndKind::PAUSE:
        exact(&items, LOG_ERR, "Job server terminated", i);
        ended_and_partial(life, i, partial, &items);
        return items;
    }
    exact(&items, LOG_ERR, "Stopping job service", i);
    ended_and_partial(life, i, partial, &items);
  }
  exact(&items, LOG_CRIT, "Job service failing too frequently", static_cast<int>(run.lives.size()) - 1);
  return items;
}

std::string shown(int priority, const std::string& text) {
  std::string result = priority == LOG_CRIT   ? "CRIT "
                       : priority == LOG_ERR  ? "ERR "
                       : priority == LOG_INFO ? "INFO "
                                              : "? ";
  std::string printable;
  for (unsigned char c : text.substr(0, 100)) {
    if (c < 32 || c >= 127) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      printable += escaped;
    } else {
      printable += static_cast<char>(c);
    }
  }
  if (text.size() > 100) printable += "...(" + std::to_string(text.size()) + " bytes)";
  return result + "\"" + printable + "\"";
}

std::string shown(const Item& item) {
  switch (item.kind) {
    case Item::PREFIX:
      return shown(item.priority, item.text) + " and more";
    case Item::ENDED:
      return shown(item.priority, ENDED_PREFIX) + " " + std::to_string(item.ended_min) + ".." +
             std::to_string(item.ended_max);
    case Item::DROP:
      return shown(item.priority, DROP_TEXT);
    case Item::PARTIAL:
      return shown(item.priority, PARTIAL_PREFIX + item.text);
    default:
      return shown(item.priority, item.text);
  }
}

long number_after(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0) return -1;
  std::string digits = text.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return atol(digits.c_str());
}

bool matches(const Item& item, const LogMessage& message) {
  if (message.priority != item.priority) return false;
  switch (item.kind) {
    case Item::EXACT:
    case Item::LINE:
      return message.text == item.text;
    case Item::PREFIX:
      return message.text.rfind(item.text, 0) == 0;
    case Item::DROP:
      return message.text == DROP_TEXT;
    case Item::PARTIAL:
      return message.text == PARTIAL_PREFIX + item.text;
    case Item::ENDED: {
      long count = number_after(message.text, ENDED_PREFIX);
      return count >= item.ended_min && count <= item.ended_max;
    }
  }
  return false;
}

// What the run turned out to be, for the checks beyond the log.
struct Resolved {
  int starts = 0;
  int exit_ends = 0;
  int signal_ends = 0;
  int last_code = -1;
  long error_lines = 0;
  bool cut = false;           // a stop cut a life short
  int cut_life = -1;          // the life running then
  uint64_t stdout_bytes = 0;  // of the lives that ran to their end
  int lives_run = 0;
};

// Matches the log against the items; a stop (where the plan has one) may cut
// the run anywhere: what was logged is then a prefix of the items, followed
// by the stop's own messages, in which the unfinished line is a beginning of
// the line the job server was writing.
bool check_log(const RunPlan& run, const std::vector<Item>& items, const std::vector<LogMessage>& log, int status,
               std::string* why, Resolved* resolved) {
  size_t j = 0;
  int life = -1;
  for (size_t i = 0; i < log.size(); ++i) {
    const LogMessage& message = log[i];
    if (j < items.size() && matches(items[j], message)) {
      const Item& item = items[j++];
      if (item.job_server_line) ++resolved->error_lines;
      if (item.kind == Item::EXACT && item.text == "Starting job service") {
        life = item.life;
        ++resolved->starts;
      }
      if (item.life >= 0 && item.priority == LOG_CRIT && item.kind == Item::EXACT) {
        const Life& planned = run.lives[static_cast<size_t>(item.life)];
        if (item.text.rfind("Job server terminated", 0) == 0) {
          if (planned.end == EndKind::EXIT) {
            ++resolved->exit_ends;
            resolved->last_code = planned.code;
          } else {
            ++resolved->signal_ends;
            resolved->last_code = 128 + planned.code;
          }
          resolved->stdout_bytes += planned.output_bytes;
          ++resolved->lives_run;
        }
      }
      if (item.kind == Item::EXACT && item.text == "Job server terminated") {
        ++resolved->signal_ends;
        resolved->last_code = 128 + SIGKILL;
        resolved->stdout_bytes += run.lives[static_cast<size_t>(item.life)].output_bytes;
        ++resolved->lives_run;
      }
      continue;
    }
    // "Ended processes" is said only when there were any.
    if (j < items.size() && items[j].kind == Item::ENDED && items[j].ended_min == 0) {
      ++j;
      --i;
      continue;
    }
    bool may_cut = run.stop == StopKind::RANDOM || run.stop == StopKind::AT_RESTART;
    if (!(may_cut && life >= 0 && message.priority == LOG_ERR && message.text == "Job server terminated")) {
      *why = "message " + std::to_string(i) + ": logged " + shown(message.priority, message.text) + ", expected " +
             (j < items.size() ? shown(items[j]) : std::string("nothing more"));
      return false;
    }
    // The stop cut life `life` short.
    resolved->cut = true;
    resolved->cut_life = life;
    ++resolved->signal_ends;  // or its own end, when it came first: see the metrics check
    resolved->last_code = 128 + SIGKILL;
    ++resolved->lives_run;
    const Life& planned = run.lives[static_cast<size_t>(life)];
    size_t k = i + 1;
    if (k < log.size() && log[k].priority == LOG_INFO) {
      long count = number_after(log[k].text, ENDED_PREFIX);
      long most = most_ended(planned);
      if (count < 1 || count > most) {
        *why = "after the stop: " + shown(log[k].priority, log[k].text) + ", at most " + std::to_string(most) +
               " helpers were planned";
        return false;
      }
      ++k;
    }
    if (k < log.size() && log[k].priority == LOG_CRIT) {
      // The unfinished line: the beginning of the next text of this life.
      const Item* next = nullptr;
      for (size_t n = j; n < items.size() && items[n].life == life; ++n) {
        if (items[n].kind == Item::LINE || items[n].kind == Item::DROP || items[n].kind == Item::PARTIAL) {
          next = &items[n];
          break;
        }
      }
      const std::string& text = log[k].text;
      bool fits = false;
      if (next != nullptr && text == DROP_TEXT) fits = next->kind == Item::DROP;
      if (next != nullptr && text.rfind(PARTIAL_PREFIX, 0) == 0) {
        std::string line = text.substr(strlen(PARTIAL_PREFIX));
        fits = !line.empty() && next->text.compare(0, line.size(), line) == 0 && line.size() <= next->text.size();
      }
      if (!fits) {
        *why = "after the stop: " + shown(log[k].priority, text) + ", the job server's next text was " +
               (next ? shown(*next) : std::string("none"));
        return false;
      }
      ++resolved->error_lines;
      ++k;
    }
    if (k != log.size()) {
      *why = "after the stop: " + shown(log[k].priority, log[k].text);
      return false;
    }
    if (status != 0) {
      *why = "stopped, but the exit status was " + std::to_string(status);
      return false;
    }
    return true;
  }
  while (j < items.size() && items[j].kind == Item::ENDED && items[j].ended_min == 0) ++j;
  if (j < items.size()) {
    *why = "missing from the log: " + shown(items[j]) + " (item " + std::to_string(j) + " of " +
           std::to_string(items.size()) + ")";
    return false;
  }
  int expected_status = run.stop == StopKind::SETTLED ? 0 : 1;
  if (status != expected_status) {
    *why = "exit status " + std::to_string(status) + ", expected " + std::to_string(expected_status);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- other checks

std::string read_file(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> metric_samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    if (space != std::string::npos) samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

bool check_metrics(const RunPlan& run, const Resolved& resolved, int status, const std::string& text,
                   std::string* why) {
  auto samples = metric_samples(text);
  auto value = [&](const std::string& name) { return samples.count(name) ? samples[name] : std::string("(none)"); };
  std::vector<std::string> problems;
  auto expect = [&](const std::string& name, const std::string& wanted) {
    if (value(name) != wanted) problems.push_back(name + " is " + value(name) + ", expected " + wanted);
  };
  expect("brisklet_supervisor_running", "0");
  expect("brisklet_supervisor_gave_up", status == 1 ? "1" : "0");
  expect("brisklet_job_server_up", "0");
  expect("brisklet_job_server_starts_total", std::to_string(resolved.starts));
  expect("brisklet_job_server_ends_total{how=\"start_failure\"}", "0");
  expect("brisklet_job_server_error_lines_total", std::to_string(resolved.error_lines));
  long exits = atol(value("brisklet_job_server_ends_total{how=\"exit\"}").c_str());
  long signals = atol(value("brisklet_job_server_ends_total{how=\"signal\"}").c_str());
  long last = atol(value("brisklet_job_server_last_exit_code").c_str());
  uint64_t bytes = strtoull(value("brisklet_job_server_stdout_bytes_total").c_str(), nullptr, 10);
  if (!resolved.cut) {
    expect("brisklet_job_server_ends_total{how=\"exit\"}", std::to_string(resolved.exit_ends));
    expect("brisklet_job_server_ends_total{how=\"signal\"}", std::to_string(resolved.signal_ends));
    expect("brisklet_job_server_last_exit_code", std::to_string(resolved.last_code));
    expect("brisklet_job_server_stdout_bytes_total", std::to_string(resolved.stdout_bytes));
  } else {
    // The life cut short may have ended on its own before the stop took it.
    const Life& cut = run.lives[static_cast<size_t>(resolved.cut_life)];
    int own = cut.end == EndKind::EXIT ? cut.code : 128 + cut.code;
    bool own_exit = cut.end == EndKind::EXIT;
    bool as_killed = exits == resolved.exit_ends && signals == resolved.signal_ends && last == 128 + SIGKILL;
    bool as_planned = exits == resolved.exit_ends + (own_exit ? 1 : 0) &&
                      signals == resolved.signal_ends - (own_exit ? 1 : 0) && last == own;
    if (!as_killed && !as_planned)
      problems.push_back("ends exit " + std::to_string(exits) + ", signal " + std::to_string(signals) + ", last code " +
                         std::to_string(last) + " fit neither a kill nor the planned end of the life cut short");
    if (bytes < resolved.stdout_bytes || bytes > resolved.stdout_bytes + cut.output_bytes)
      problems.push_back("stdout bytes " + std::to_string(bytes) + " outside " + std::to_string(resolved.stdout_bytes) +
                         ".." + std::to_string(resolved.stdout_bytes + cut.output_bytes));
  }
  if (problems.empty()) return true;
  *why = "metrics file: ";
  for (const std::string& problem : problems) *why += problem + "; ";
  return false;
}

// The panic file left for the next start-up: the one the last life that wrote
// one wrote (a life cut short may not have come to it); the one read at this
// run's start-up is gone.
bool check_panic_file(const RunPlan& run, const Resolved& resolved, const std::string& left, bool exists,
                      std::string* why) {
  std::vector<std::string> possible;
  int ran = resolved.cut ? resolved.cut_life + 1 : static_cast<int>(run.lives.size());
  for (int i = 0; i < ran; ++i)
    if (run.lives[static_cast<size_t>(i)].panic)
      possible.push_back(chaos::panic_text(run.lives[static_cast<size_t>(i)].panic_seed));
  bool fits;
  if (resolved.cut) {
    // The stop may have come while the life cut short was writing its own.
    const Life& cut = run.lives[static_cast<size_t>(resolved.cut_life)];
    bool begun = cut.panic && chaos::panic_text(cut.panic_seed).compare(0, left.size(), left) == 0;
    fits = !exists || begun || std::find(possible.begin(), possible.end(), left) != possible.end();
  } else {
    fits = possible.empty() ? !exists : exists && left == possible.back();
  }
  if (fits) return true;
  *why = std::string("panic.txt ") + (exists ? "holds " + shown(0, left) : "is missing") + " after the run; " +
         std::to_string(possible.size()) + " lives wrote one";
  return false;
}

// Reads what has arrived at the service manager's socket into `lines`.
void read_notifications(int fd, std::vector<std::string>* lines) {
  char datagram[4096];
  for (;;) {
    ssize_t length = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
    if (length < 0) return;
    std::istringstream text(std::string(datagram, static_cast<size_t>(length)));
    std::string line;
    while (std::getline(text, line)) lines->push_back(line);
  }
}

// The service manager reads as it comes, as systemd does: the socket's queue
// is short (net.unix.max_dgram_qlen), and a supervisor that finds it full
// says so in the log.
class NotifyReader {
 public:
  explicit NotifyReader(int fd) : fd(fd), thread([this] { read_until_stopped(); }) {}
  ~NotifyReader() { stop(); }
  std::vector<std::string> stop() {
    if (thread.joinable()) {
      stopping = true;
      thread.join();
      read_notifications(fd, &lines);
    }
    return lines;
  }

 private:
  void read_until_stopped() {
    while (!stopping) {
      pollfd watched = {fd, POLLIN, 0};
      if (poll(&watched, 1, 10) > 0) read_notifications(fd, &lines);
    }
  }
  int fd;
  std::atomic<bool> stopping{false};
  std::vector<std::string> lines;
  std::thread thread;
};

bool check_notifications(const Resolved& resolved, int status, const std::vector<std::string>& lines,
                         std::string* why) {
  int ready = 0, running = 0, stopping = 0;
  for (const std::string& line : lines) {
    ready += line == "READY=1";
    stopping += line == "STOPPING=1";
    running += line.rfind("STATUS=Job server running, pid ", 0) == 0;
  }
  int wanted_stopping = status == 0 ? 1 : 0;
  if (ready == 1 && running == resolved.starts && stopping == wanted_stopping) return true;
  *why = "notifications: READY=1 " + std::to_string(ready) + " times (1 expected), running status " +
         std::to_string(running) + " times (" + std::to_string(resolved.starts) + " starts), STOPPING=1 " +
         std::to_string(stopping) + " times (" + std::to_string(wanted_stopping) + " expected)";
  return false;
}

int descriptor_count(pid_t pid) {
  DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (directory == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
  closedir(directory);
  return count;
}

long resident_kib(pid_t pid) {
  std::istringstream status(proc_text(pid, "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// Children of the supervisor that have ended but were not reaped.
std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> zombies;
  std::istringstream children(proc_text(pid, "task/" + std::to_string(pid) + "/children"));
  pid_t child;
  while (children >> child)
    if (process_state(child) == 'Z') zombies.push_back(child);
  return zombies;
}

// ---------------------------------------------------------------- the run

class Chaos : public SupervisorCase {
 protected:
  void TearDown() override {
    if (notify_fd >= 0) close(notify_fd);
    SupervisorCase::TearDown();
  }

  std::string notify_path() const { return path("notify.socket"); }

  void bind_notify_socket() {
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(notify_fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string value = notify_path();
    ASSERT_LT(value.size(), sizeof address.sun_path);
    strcpy(address.sun_path, value.c_str());
    ASSERT_EQ(bind(notify_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int room = 1 << 20;
    setsockopt(notify_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }

  size_t count_of(const std::string& text) const {
    size_t count = 0;
    for (const LogMessage& message : messages) count += message.text == text;
    return count;
  }

  // The supervisor's descriptors while it sleeps in its loop's wait: inside
  // a callback it may hold one for a moment (a metrics file being written).
  int resting_descriptors() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      long timeout_ms;
      if (!rests_in_wait(&timeout_ms)) return -1;
      int before = descriptor_count(supervisor);
      if (!rests_in_wait(&timeout_ms)) return -1;
      if (descriptor_count(supervisor) == before) return before;
    }
    return -1;
  }

  void stop_now(int signal = SIGTERM) {
    if (!supervisor_exited) kill(supervisor, signal);
  }

  // Runs one supervisor through its plan; false on a violation, said in *why.
  bool run_once(const RunPlan& run, std::string* why, Resolved* resolved) {
    // What the last supervisor left is the harness's to find; helpers' pids
    // from a PID namespace of its own mean nothing here.
    for (const char* name : {"fixture.starts", "fixture.helpers"}) unlink(path(name).c_str());
    for (const Life& life : run.lives) unlink(path(settled_mark(life)).c_str());
    std::string panic_left = read_file(path("panic.txt"));
    unlink(path("chaos.prom").c_str());
    std::vector<Item> items = expected_log(run, panic_left, work_area());

    Launch launch_plan;
    launch_plan.arguments = {
        "--workarea",     work_area(),       "--server-count", "3", "--executable", BRISKLET_CHAOS_JOB_SERVER_PATH,
        "--metrics-file", path("chaos.prom")};
    launch_plan.script = script_of(run);
    launch_plan.pid_namespace = run.pid_namespace;
    launch_plan.supervisor_only_environment = {"NOTIFY_SOCKET=" + notify_path()};
    if (option_speed > 0) {
      // Too long for the environment; and the restart limit's 120 s pass in
      // a moment on a clock that runs this fast.
      std::ofstream(path("plan.txt"), std::ios::binary) << launch_plan.script;
      launch_plan.script = "@" + path("plan.txt");
      launch_plan.supervisor_only_environment.push_back("LD_PRELOAD=" BRISKLET_FAKETIME_LIBRARY);
      launch_plan.supervisor_only_environment.push_back("FAKETIME=+0 x" + std::to_string(option_speed));
    }
    NotifyReader notifications(notify_fd);
    launch(launch_plan);
    if (HasFailure() || IsSkipped()) {
      *why = "the supervisor could not be launched";
      return IsSkipped();
    }
    switch (run.stop) {
      case StopKind::NONE:
        break;
      case StopKind::SETTLED:
        for (const Life& life : run.lives) {
          if (!life.sampled && &life != &run.lives.back()) continue;
          // Thousands of lives may lie before the mark: waiting goes on while
          // the log grows.
          bool settled = false;
          for (size_t seen = SIZE_MAX; !settled && seen != messages.size();) {
            seen = messages.size();
            settled = wait_until([&] { return supervisor_exited || exists(path(settled_mark(life))); });
          }
          if (supervisor_exited) break;
          if (!settled) {
            *why = "life " + std::to_string(life.number) + " did not come to its mark";
            stop_now();
            finish();
            return false;
          }
          // An orphan that has just ended waits a moment for its reap; one
          // that stays unreaped is a fault.
          std::vector<pid_t> zombies;
          wait_until([&] {
            zombies = supervisor_exited ? std::vector<pid_t>() : zombie_children(supervisor);
            return zombies.empty();
          });
          if (!zombies.empty()) {
            *why = "the supervisor has " + std::to_string(zombies.size()) + " unreaped children, the first " +
                   std::to_string(zombies[0]);
            stop_now();
            finish();
            return false;
          }
          descriptors = resting_descriptors();
          resident = resident_kib(supervisor);
          // While a job server runs with its pipes open the supervisor holds
          // the same descriptors, however many lives came before.
          if (!life.close_outputs) {
            if (reference_descriptors < 0) reference_descriptors = descriptors;
            if (descriptors != reference_descriptors) {
              *why = "the supervisor holds " + std::to_string(descriptors) + " descriptors at life " +
                     std::to_string(life.number) + ", " + std::to_string(reference_descriptors) +
                     " at the first life looked at";
              stop_now();
              finish();
              return false;
            }
          }
          // Once its buffers and lists have grown to what the lives ask of
          // them, the supervisor's memory stays: a leak of a few bytes a life
          // shows after thousands.
          if (option_speed > 0 && life.number >= 1000) {
            if (reference_resident < 0) reference_resident = resident;
            if (resident > reference_resident + 256) {
              *why = "the supervisor's resident memory grew from " + std::to_string(reference_resident) +
                     " KiB at life 1000 to " + std::to_string(resident) + " KiB at life " + std::to_string(life.number);
              stop_now();
              finish();
              return false;
            }
          }
          if (option_speed > 0) {
            printf("chaos: life %ld of one supervisor: fds %d, rss %ld KiB, %zu messages so far\n", life.number,
                   descriptors, resident, messages.size());
            fflush(stdout);
          }
          if (life.sampled) {
            int fd = open(path(sampled_mark(life)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
          }
        }
        // Over thousands of lives the kernel hands the numbers of the early
        // job servers' groups to other processes; the group that must be
        // gone after the stop is the last one.
        if (option_speed > 0 && job_groups.size() > 1) job_groups.erase(job_groups.begin(), job_groups.end() - 1);
        stop_now(run.stop_signal);
        break;
      case StopKind::RANDOM:
        wait_until([&] {
          return supervisor_exited || count_of("Starting job service") >= static_cast<size_t>(run.stop_life);
        });
        usleep(static_cast<useconds_t>(run.delay_us));
        stop_now(run.stop_signal);
        break;
      case StopKind::AT_RESTART:
        wait_until([&] {
          return supervisor_exited || count_of("Stopping job service") >= static_cast<size_t>(run.stop_life);
        });
        stop_now(run.stop_signal);
        break;
    }
    int status = finish();
    if (HasFailure()) {
      *why = "the harness found a fault (above)";
      return false;
    }
    if (!check_log(run, items, messages, status, why, resolved)) return false;
    if (!check_metrics(run, *resolved, status, read_file(path("chaos.prom")), why)) return false;
    struct stat panic_status;
    bool panic_exists = lstat(path("panic.txt").c_str(), &panic_status) == 0;
    if (!check_panic_file(run, *resolved, read_file(path("panic.txt")), panic_exists, why)) return false;
    if (!check_notifications(*resolved, status, notifications.stop(), why)) return false;
    return true;
  }

  void print_failure(uint64_t seed, long run_number, long lives_before, const RunPlan& run, const std::string& why) {
    std::ostringstream text;
    text << "\nchaos violation, seed " << seed << ", supervisor run " << run_number << " (lives "
         << run.lives.front().number << ".." << run.lives.back().number << ")\n"
         << why << "\n"
         << describe(run) << "panic file at its start-up: " << (last_panic.empty() ? "none" : "")
         << (last_panic.empty() ? "" : shown(0, last_panic)) << "\nlogged:\n";
    for (size_t i = 0; i < messages.size(); ++i)
      text << "  " << i << " " << shown(messages[i].priority, messages[i].text) << "\n";
    // A stop at a random moment may find fewer lives begun, so the run's
    // number, not the count of lives, finds it again.
    text << "after " << lives_before << " lives; replay: chaos_driver --seed " << seed << " --runs " << run_number
         << "\n";
    fputs(text.str().c_str(), stdout);
    fflush(stdout);
  }

  int notify_fd = -1;
  int descriptors = -1;
  int reference_descriptors = -1;
  long reference_resident = -1;
  long resident = -1;
  std::string last_panic;
};

TEST_F(Chaos, LivesFollowTheModel) {
  ASSERT_NO_FATAL_FAILURE(bind_notify_socket());
  chaos::Random random{option_seed};
  if (option_runs > 0)
    printf("chaos seed %llu, %ld supervisor runs\n", static_cast<unsigned long long>(option_seed), option_runs);
  else
    printf("chaos seed %llu, %ld lives\n", static_cast<unsigned long long>(option_seed), option_lives);
  fflush(stdout);
  auto began = std::chrono::steady_clock::now();
  auto reported = began;
  long lives = 0, planned = 0, run_number = 0;
  int first_descriptors = -1;
  long first_resident = -1;
  while (lives < option_lives && (option_runs == 0 || run_number < option_runs)) {
    RunPlan run = option_speed > 0 ? make_long_run(&random, option_lives) : make_run(&random, planned + 1);
    planned += static_cast<long>(run.lives.size());
    ++run_number;
    if (run_number > 1) prepare_next_launch();
    last_panic = read_file(path("panic.txt"));
    std::string why;
    Resolved resolved;
    bool kept = run_once(run, &why, &resolved);
    if (IsSkipped()) return;
    if (!kept) {
      print_failure(option_seed, run_number, lives, run, why);
      FAIL() << "chaos violation, seed " << option_seed << ": " << why;
    }
    lives += resolved.starts;
    if (first_descriptors < 0 && descriptors >= 0) {
      first_descriptors = descriptors;
      first_resident = resident;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - reported >= std::chrono::seconds(option_report_seconds) || lives >= option_lives ||
        run_number == option_runs) {
      reported = now;
      double minutes = std::chrono::duration<double>(now - began).count() / 60;
      printf(
          "chaos: %ld lives in %ld supervisor runs, %.0f lives/min, 0 violations; supervisor fds %d (first %d), "
          "rss %ld KiB (first %ld KiB)\n",
          lives, run_number, minutes > 0 ? lives / minutes : 0.0, descriptors, first_descriptors, resident,
          first_resident);
      fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool seeded = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--seed") == 0) {
      option_seed = strtoull(argv[++i], nullptr, 10);
      seeded = true;
    } else if (strcmp(argv[i], "--lives") == 0) {
      option_lives = atol(argv[++i]);
    } else if (strcmp(argv[i], "--runs") == 0) {
      option_runs = atol(argv[++i]);
      option_lives = LONG_MAX;
    } else if (strcmp(argv[i], "--speed") == 0) {
      option_speed = atol(argv[++i]);
    } else if (strcmp(argv[i], "--report-seconds") == 0) {
      option_report_seconds = atol(argv[++i]);
    }
  }
  if (!seeded) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    option_seed = (static_cast<uint64_t>(now.tv_sec) * 1000000007ULL) ^ static_cast<uint64_t>(now.tv_nsec) ^
                  static_cast<uint64_t>(getpid());
  }
  return RUN_ALL_TESTS();
}
