// SPDX-License-Identifier: MIT
#pragma once

// Everything the job server starts stays in the supervisor's reach: the
// supervisor is the child subreaper of its tree, so what a job server leaves
// behind is re-parented to it rather than to init. Descendants that end while
// the job server runs are reaped as they end (their SIGCHLD is read through a
// descriptor in the event loop); at every stop, whatever is left is killed and
// reaped.

#include <signal.h>
#include <stddef.h>
#include <sys/signalfd.h>

#include "eventloop/event_loop.h"

struct ProcessMachine;

// The signalfd that tells of ended descendants, in the event loop. A read
// that brings one SIGCHLD record means that some child has changed state;
// the record itself is not looked at, since several ends may share one
// signal.
struct DescendantWatch {
  IoHandle handle;
  unsigned char signal_record[sizeof(signalfd_siginfo)];
  bool watching;        // the signalfd exists and has not been given up
  bool registered;      // the handle went to the event loop
  ProcessMachine* job;  // whose child's end the watch leaves alone, and which reaps it once it is killed
  void (*on_child_ended)(EventLoop* loop);  // after every SIGCHLD, once the ended descendants are reaped
  // "Cannot list descendants" has been logged. Once a run is enough: what
  // keeps the supervisor from its /proc is where it was started, and a
  // message at every restart would only bury the others.
  bool unlisted_reported;
};

// At start-up: becomes the subreaper and blocks SIGCHLD for the descriptor
// that reads it. `job_server_mask` receives the signal mask from before, the
// one every job server starts with. Failures are logged; the supervisor then
// goes on without them, and ended descendants are reaped only at the stops.
void adopt_descendants(DescendantWatch* watch, sigset_t* job_server_mask);

// The handle to give the event loop, or null when there is nothing to watch.
// Its callbacks reap ended descendants but never `job`'s child while it
// runs: that end belongs to the process machine. Once the machine's stop has
// killed it, the machine reaps it there. `on_child_ended` follows every
// SIGCHLD: a job server that could not be reaped at its stop may be reapable
// now.
IoHandle* descendant_watch(DescendantWatch* watch, ProcessMachine* job, void (*on_child_ended)(EventLoop*));

// Kills every remaining descendant with SIGKILL and reaps it, in time that
// grows with their number, also while they fork: the whole tree is stopped
// first. Without a /proc of our own PID namespace the descendants cannot be
// listed: PID 1 of its namespace then kills every other process in it, any
// other supervisor reaps only what has ended and says so once a run. Called
// after the job server has been stopped. Returns how many descendants it
// reaped, the job server not counted.
size_t end_descendants(DescendantWatch* watch);

// Reaps every child that has ended, without waiting, and returns how many.
// `job`'s child is left to its machine, which reaps it here once it has
// killed it, and is not counted.
size_t reap_ended_descendants(ProcessMachine* job);

// The job server's pid while its machine has not reaped it, else 0.
pid_t spared_pid(const ProcessMachine* job);

// Removes the watch from the loop, so that the run can end.
void stop_watching_descendants(DescendantWatch* watch);
