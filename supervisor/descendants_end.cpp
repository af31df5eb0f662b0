// SPDX-License-Identifier: MIT
// The end of whatever a job server left behind, at every stop.
//
// Descendants are found in the kernel's lists of each process's children. A
// process that runs may fork between two looks at its list, so a kill that
// chases the tree one generation at a time may never catch up with a tree
// that keeps forking. The whole tree is stopped first: every process found
// gets SIGSTOP (a stopped process can neither fork nor reap), and every list
// read before its owner had stopped is read again, until a look finds nothing
// new. Then everything found is killed, and our children are killed and
// reaped until none is left, which also ends what the walk could not stop.
// Each process costs a few system calls once, and each reap takes one child:
// the end takes time in proportion to the number of descendants.
//
// A number read from a list is only a number: once its process has been
// reaped, the kernel may give it to any new process. A number is signalled
// only where it cannot have changed hands:
// - a child of ours, while we have not reaped it;
// - a deeper descendant through its /proc/PID directory, opened by number and
//   then checked: its stat, read through that directory, names the parent in
//   whose list the number was found, and that parent (a child of ours, or
//   held by its own directory) was still unreaped after that read, so the
//   parent's number had not changed hands either. A /proc/PID directory stays
//   bound to the process it was opened for: reads and pidfd_send_signal
//   through it reach that process or, once it is reaped, fail with ESRCH.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "supervisor/child_lists_internal.h"
#include "supervisor/descendants.h"
#include "supervisor/process_stat.h"
#include "supervisor/system_log.h"

using namespace brisklet_internal;

namespace {

// A process found below us.
struct Descendant {
  pid_t pid;
  int directory;  // its /proc/PID directory; -1 for a child of ours
  bool settled;   // seen stopped or ended, and its children read after that: its list can grow no more
  bool visited;   // looked at once already: it had its SIGSTOP
};

// Every process found, in the order found, and an index of their numbers.
struct Census {
  Descendant* found;
  size_t count;
  size_t capacity;
  pid_t* index;       // open addressing, 0 marks a free slot
  size_t index_size;  // a power of two, twice `capacity`
  size_t unsettled;
  bool grew;     // the last look found a process not seen before
  bool descend;  // deeper descendants can be signalled through their directories
};

constexpr size_t SELF = SIZE_MAX;  // the parent index that stands for this process

// A process that has had its SIGSTOP stops within microseconds as a rule,
// so the walk looks again at once after a walk that found or settled
// something. Only walks that find nothing new and settle nothing pause, from
// a few microseconds, doubling up to a millisecond, so that processes that
// are still running get the processor to themselves. After so many idle
// walks in a row, what is left is killed as it is: a process waiting for a
// vfork child that we have stopped never stops, nor does one held in an
// uninterruptible sleep.
constexpr long first_pause_ns = 4000;
constexpr long longest_pause_ns = 1000000;
constexpr int idle_walk_limit = 100;
// A tree whose members keep continuing each other could be walked for ever.
constexpr int walk_limit = 1000;

size_t slot_of(pid_t pid, size_t size) { return (static_cast<uint32_t>(pid) * 2654435761u) & (size - 1); }

void index_put(pid_t* index, size_t size, pid_t pid) {
  size_t slot = slot_of(pid, size);
  while (index[slot] != 0) slot = (slot + 1) & (size - 1);
  index[slot] = pid;
}

bool is_known(const Census* census, pid_t pid) {
  if (census->index_size == 0) return false;
  for (size_t slot = slot_of(pid, census->index_size);; slot = (slot + 1) & (census->index_size - 1)) {
    if (census->index[slot] == pid) return true;
    if (census->index[slot] == 0) return false;
  }
}

// False when memory has run out: the process is then not stopped, and the
// chase after the kill ends it.
bool make_room(Census* census) {
  if (census->count < census->capacity) return true;
  size_t capacity = census->capacity == 0 ? 256 : census->capacity * 2;
  void* found = realloc(census->found, capacity * sizeof(Descendant));
  if (found == nullptr) return false;
  census->found = static_cast<Descendant*>(found);
  pid_t* index = static_cast<pid_t*>(calloc(capacity * 2, sizeof(pid_t)));
  if (index == nullptr) return false;
  free(census->index);
  census->index = index;
  census->index_size = capacity * 2;
  for (size_t at = 0; at < census->count; ++at) index_put(index, census->index_size, census->found[at].pid);
  census->capacity = capacity;
  return true;
}

bool add(Census* census, pid_t pid, int directory) {
  if (!make_room(census)) return false;
  census->found[census->count++] = Descendant{pid, directory, false, false};
  index_put(census->index, census->index_size, pid);
  ++census->unsettled;
  census->grew = true;
  return true;
}

void settle(Census* census, size_t at) {
  census->found[at].settled = true;
  --census->unsettled;
}

// pidfd_send_signal takes a /proc/PID directory as well as a pidfd. 0 or
// the error.
int signal_directory(int directory, int signal) {
  long result = sys_retry([&] { return syscall(SYS_pidfd_send_signal, directory, signal, nullptr, 0); });
  return sys_failed(result) ? errno : 0;
}

int signal_descendant(const Descendant& descendant, int signal) {
  if (descendant.directory >= 0) return signal_directory(descendant.directory, signal);
  return sys_failed(kill(descendant.pid, signal)) ? errno : 0;
}

// A file of the descendant's /proc directory: relative to the directory we
// hold, or for a child of ours by its path.
int open_in(const Descendant& descendant, const char* name, int flags) {
  if (descendant.directory >= 0)
    return sys_retry([&] { return openat(descendant.directory, name, flags | O_CLOEXEC); });
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(descendant.pid), name);
  return sys_retry([&] { return open(path, flags | O_CLOEXEC); });
}

// False when the file could not be opened or read: the process has been
// reaped.
bool read_state_file(int fd, ProcessStat* state) {
  if (fd == -1) return false;
  char text[1024];
  ssize_t length = sys_retry([&] { return read(fd, text, sizeof text); });
  close_retrying(fd);
  return length > 0 && process_stat_parse(text, static_cast<size_t>(length), state);
}

bool read_state(const Descendant& descendant, ProcessStat* state) {
  return read_state_file(open_in(descendant, "stat", O_RDONLY), state);
}

struct Visit {
  Census* census;
  size_t parent;  // the index of the process whose list is read, or SELF
};

// The /proc directory of `child`, a number found in the list of the process
// at `parent_at`, if it names that process's child: it is then stopped, and
// the directory reaches it alone. -1 when the number names another process or
// none, or the process cannot be stopped.
int open_checked_child(Census* census, size_t parent_at, pid_t child) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d", static_cast<int>(child));
  int directory = sys_retry([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (directory == -1) return -1;  // gone, or out of descriptors: the chase after the kill ends it
  Descendant parent = census->found[parent_at];
  ProcessStat state;
  bool checked = read_state_file(sys_retry([&] { return openat(directory, "stat", O_RDONLY | O_CLOEXEC); }), &state) &&
                 state.parent == parent.pid && (parent.directory < 0 || signal_directory(parent.directory, 0) == 0);
  int error = checked ? signal_directory(directory, SIGSTOP) : ESRCH;
  if (error == 0) return directory;
  // Before Linux 5.1 there is no pidfd_send_signal: only our own children
  // are stopped, and the chase after the kill ends the rest.
  if (error == ENOSYS) census->descend = false;
  close_retrying(directory);
  return -1;
}

void consider_child(pid_t child, void* context) {
  Visit* visit = static_cast<Visit*>(context);
  Census* census = visit->census;
  if (child <= 0 || is_known(census, child)) return;
  if (visit->parent == SELF) {
    if (!add(census, child, -1)) return;
    // One we may not signal (it gained privileges by a set-user-ID program)
    // never stops, and waiting for it would be in vain.
    if (sys_failed(kill(child, SIGSTOP))) settle(census, census->count - 1);
    return;
  }
  if (!census->descend) return;
  int directory = open_checked_child(census, visit->parent, child);
  if (directory == -1) return;
  if (!add(census, child, directory)) close_retrying(directory);
}

// Each thread keeps the list of the children it made.
void read_children(Census* census, size_t at, long threads) {
  Descendant descendant = census->found[at];  // `found` may move as children are added
  Visit visit = {census, at};
  int base = descendant.directory >= 0 ? descendant.directory : AT_FDCWD;
  char name[64];
  if (threads <= 1) {
    if (descendant.directory >= 0)
      snprintf(name, sizeof name, "task/%d/children", static_cast<int>(descendant.pid));
    else
      snprintf(name, sizeof name, "/proc/%d/task/%d/children", static_cast<int>(descendant.pid),
               static_cast<int>(descendant.pid));
    for_each_listed_child(base, name, consider_child, &visit);
    return;
  }
  int tasks = open_in(descendant, "task", O_RDONLY | O_DIRECTORY);
  if (tasks == -1) return;
  alignas(8) char entries[4096];
  for (;;) {
    long length = sys_retry([&] { return syscall(SYS_getdents64, tasks, entries, sizeof entries); });
    if (length <= 0) break;
    for (long offset = 0; offset < length;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      snprintf(name, sizeof name, "%d/children", atoi(entry->d_name));
      for_each_listed_child(tasks, name, consider_child, &visit);
    }
  }
  close_retrying(tasks);
}

// A group leader that has ended while other threads of its process run shows
// as a zombie; the process has not ended. One that has ended has handed its
// children on already.
bool has_ended(const ProcessStat& state) { return (state.state == 'Z' || state.state == 'X') && state.threads <= 1; }

// One look at our own list and at every process not yet settled, in the
// order found, so that those found in this walk are looked at in it too.
// True when it found a new process or settled one.
bool walk(Census* census) {
  census->grew = false;
  bool settled_one = false;
  Visit own = {census, SELF};
  for_each_own_child(consider_child, &own);
  for (size_t at = 0; at < census->count; ++at) {
    if (census->found[at].settled) continue;
    ProcessStat state;
    if (!read_state(census->found[at], &state)) {  // reaped by its parent
      settle(census, at);
      settled_one = true;
      continue;
    }
    bool ended = has_ended(state);
    bool final = ended || state.state == 'T' || state.state == 't';
    // Running again after its stop: an orphaned process group is continued
    // by the kernel, and a sibling not yet stopped may continue it too.
    if (!final && census->found[at].visited) signal_descendant(census->found[at], SIGSTOP);
    census->found[at].visited = true;
    if (!ended) read_children(census, at, state.threads);
    if (!final) continue;
    settle(census, at);
    settled_one = true;
  }
  return census->grew || settled_one;
}

void stop_tree(Census* census) {
  int idle = 0;
  long pause = 0;
  for (int walks = 0; walks < walk_limit; ++walks) {
    bool progress = walk(census);
    // Everything found has stopped or ended: one more look only confirms
    // that nothing new has come, and nothing is left to wait for.
    if (census->unsettled == 0) {
      if (!census->grew) return;
      continue;
    }
    if (progress) {
      idle = 0;
      pause = 0;
      continue;
    }
    if (++idle >= idle_walk_limit) return;
    pause = pause == 0 ? first_pause_ns : pause < longest_pause_ns ? pause * 2 : longest_pause_ns;
    timespec pause_time = {0, pause};
    nanosleep(&pause_time, nullptr);
  }
}

// The last found first, which are the deepest: when a process dies, the
// kernel continues its children's process group if that group is left
// without a parent outside it, and a stopped child that already has its
// SIGKILL cannot fork again.
void kill_found(Census* census) {
  for (size_t at = census->count; at-- > 0;) {
    signal_descendant(census->found[at], SIGKILL);
    if (census->found[at].directory >= 0) close_retrying(census->found[at].directory);
  }
}

struct Numbers {
  pid_t* items;
  size_t count;
  size_t capacity;
};

// A child that does not fit is left for the next list.
void collect(pid_t child, void* context) {
  Numbers* numbers = static_cast<Numbers*>(context);
  if (numbers->count == numbers->capacity) {
    size_t capacity = numbers->capacity == 0 ? 256 : numbers->capacity * 2;
    void* items = realloc(numbers->items, capacity * sizeof(pid_t));
    if (items == nullptr) return;
    numbers->items = static_cast<pid_t*>(items);
    numbers->capacity = capacity;
  }
  numbers->items[numbers->count++] = child;
}

// Whether this process has any child left, dead or alive, without reaping.
bool has_children() {
  siginfo_t any = {};
  return waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 || errno != ECHILD;
}

constexpr int64_t reap_patience_ns = 500000000;
constexpr timespec longest_signal_wait = {0, 10000000};

int64_t monotonic_ns() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Reaps what ends until `expected` children have been reaped, or until none
// has ended for half a second: a killed process that a stopped tracer holds,
// or that sleeps uninterruptibly, ends when the kernel lets it, and the
// supervisor must not wait for that; the watch reaps it then. SIGCHLD is
// blocked for the watch's descriptor, so it stays pending for sigtimedwait
// however early it comes; without the watch it may not be, and the wait is
// short enough to poll. False when nothing was reaped.
bool reap_killed(ProcessMachine* job, size_t expected, size_t* total) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  size_t reaped = 0;
  int64_t last_reap = monotonic_ns();
  for (;;) {
    size_t now_reaped = reap_ended_descendants(job);
    reaped += now_reaped;
    *total += now_reaped;
    if (reaped >= expected || !has_children()) return true;
    if (now_reaped > 0) {
      last_reap = monotonic_ns();
    } else if (monotonic_ns() - last_reap > reap_patience_ns) {
      return reaped > 0;
    }
    sigtimedwait(&child_signal, nullptr, &longest_signal_wait);
  }
}

// Kills our children and reaps them, again until none is left: each that
// dies hands its children to us. Only children not yet reaped are signalled,
// and never the job server, which its machine has killed and reaps. After the
// kill of everything found, this finds only what the walk missed and what
// died after its parent.
size_t reap_children(ProcessMachine* job) {
  size_t reaped = 0;
  pid_t spared = spared_pid(job);
  Numbers children = {};
  for (;;) {
    children.count = 0;
    if (!for_each_own_child(collect, &children)) break;
    size_t killed = 0;
    for (size_t i = 0; i < children.count; ++i) {
      if (children.items[i] != spared && !sys_failed(kill(children.items[i], SIGKILL))) ++killed;
    }
    // What is left we may not kill, or it cannot end yet.
    if (killed == 0 || !reap_killed(job, killed, &reaped)) break;
  }
  free(children.items);
  return reaped + reap_ended_descendants(job);
}

// The walk holds a /proc directory for every descendant below our children,
// more than the soft limit may allow; the hard limit is ours to use, and the
// soft one is put back before the next job server inherits it.
bool raise_descriptor_limit(rlimit* saved) {
  if (getrlimit(RLIMIT_NOFILE, saved) != 0 || saved->rlim_cur >= saved->rlim_max) return false;
  rlimit raised = {saved->rlim_max, saved->rlim_max};
  return setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

size_t end_listed_descendants(ProcessMachine* job) {
  rlimit saved;
  bool raised = raise_descriptor_limit(&saved);
  Census census = {};
  census.descend = true;
  stop_tree(&census);
  kill_found(&census);
  free(census.found);
  free(census.index);
  if (raised) setrlimit(RLIMIT_NOFILE, &saved);
  return reap_children(job);
}

// Without lists, PID 1 of its namespace still knows its descendants: every
// other process of the namespace. kill(-1) reaches them all at once, and a
// fork that races with it fails, so nothing is made behind it. What is
// still there once nothing has ended for a while is something we may not
// kill, or cannot reap yet, and the watch reaps it when it ends.
size_t end_namespace(ProcessMachine* job) {
  if (sys_failed(kill(-1, SIGKILL))) return reap_ended_descendants(job);
  size_t reaped = 0;
  reap_killed(job, SIZE_MAX, &reaped);
  return reaped;
}

}  // namespace

size_t end_descendants(DescendantWatch* watch) {
  // Usually the job server leaves nothing behind, and the restart should not
  // pay for a look at /proc.
  if (!has_children()) return 0;
  int error = 0;
  if (own_children_listable(&error)) return end_listed_descendants(watch->job);
  if (getpid() == 1) return end_namespace(watch->job);
  if (!watch->unlisted_reported) {
    log_system_error(error, "Cannot list descendants");
    watch->unlisted_reported = true;
  }
  // Only the job server's process group has been killed; what has ended is
  // reaped, the rest is left running.
  return reap_ended_descendants(watch->job);
}
