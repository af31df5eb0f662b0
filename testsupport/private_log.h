// SPDX-License-Identifier: MIT
#pragma once

// A private /dev/log: inside a mount namespace of the caller's own, /dev
// becomes a tmpfs holding the machine's device nodes and a datagram socket of
// the caller at /dev/log, so that what is sent to the system log arrives
// there, whether or not the machine runs a system log daemon, and the
// machine's own /dev/log is never touched. The benchmark, the demo's log
// listener and the end-to-end tests build it with these calls.
//
// They make system calls only, so that a forked child may build its /dev
// between fork and exec.

namespace testsupport {

// Which of the machine's /dev entries the private one holds.
enum class PrivateDevEntries {
  COMMON,  // what programs expect of /dev: null, zero, full, random, urandom, tty, pts, shm and the fd links
  EVERY,   // all of them but "log" (loop devices, the pseudo-terminal master, ...); links are copied
};

// Makes the caller's mounts private, keeps the real /dev reachable under
// `real_dev` (an empty directory the caller made) and puts the tmpfs on /dev.
// On failure *failed_step names the step, with errno set. The caller must
// remove `real_dev` with private_log_unmount before removing anything around
// it.
bool private_log_build(const char* real_dev, const char** failed_step,
                       PrivateDevEntries entries = PrivateDevEntries::COMMON);

// Binds a datagram socket at /dev/log, owned by the caller from then on. Its
// queue length is the network namespace's at this moment.
bool private_log_bind(int* log_socket, const char** failed_step);

// Puts a socket the caller bound elsewhere (at `socket_path`) at /dev/log by a
// bind mount, for a caller that made its socket before entering the namespace.
bool private_log_attach(const char* socket_path, const char** failed_step);

// Detaches the real /dev from `real_dev` and removes that directory: a removal
// of what surrounds it can then never reach the real device nodes. False (with
// errno) when the directory could not be removed.
bool private_log_unmount(const char* real_dev);

}  // namespace testsupport
