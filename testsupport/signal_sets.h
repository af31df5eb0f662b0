// SPDX-License-Identifier: MIT
#pragma once

// Signal sets as /proc/PID/status shows them ("SigBlk:", "SigIgn:", ...):
// one bit per signal, signal 1 in the lowest.

#include <sys/types.h>

#include <initializer_list>

namespace testsupport {

// The field of /proc/PID/status that begins with `field`, e.g. "SigBlk:";
// all bits set when the process or the field is not found.
unsigned long long status_signal_set(pid_t pid, const char* field);

unsigned long long signal_set_of(std::initializer_list<int> signals);

}  // namespace testsupport
