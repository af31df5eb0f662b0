// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>

// The signals that stop the supervisor: SIGTERM and SIGINT. Every set that
// names them (blocked outside the loop's wait, let through by it, looked for
// among the pending) is built here, so that they cannot drift apart.
inline void stop_signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
}

// Every signal but the stop signals: the mask of the loop's wait.
inline void all_but_stop_signals(sigset_t* set) {
  sigfillset(set);
  sigdelset(set, SIGTERM);
  sigdelset(set, SIGINT);
}

// Whether a stop signal is in `set`.
inline bool holds_stop_signal(const sigset_t* set) {
  return sigismember(set, SIGTERM) == 1 || sigismember(set, SIGINT) == 1;
}
