// SPDX-License-Identifier: MIT
#pragma once

// The lists of a process's children that the kernel keeps in /proc, one file
// per thread ("task/TID/children"), read only from a /proc of our own PID
// namespace: the numbers of another (a container's entry point that kept the
// machine's /proc) would name other processes.

#include <stddef.h>
#include <sys/types.h>

// Called for every number of a list; the list is read in pieces, so the
// visitor may be called while the list is still being read.
using ChildVisitor = void (*)(pid_t child, void* context);

// Whether this process's own children can be listed: /proc is of our PID
// namespace and the kernel keeps the lists. False: `error` holds ENOENT
// (no /proc, no lists in this kernel, or a kernel before 4.1, which does not
// say whose /proc it is), ESRCH (a /proc of another PID namespace) or the
// error of the open.
bool own_children_listable(int* error);

// The "NSpid:" line of /proc/self/status lists this process's number in the
// PID namespace of that /proc and in every namespace below it, down to its
// own. The number of /proc/self alone cannot tell: in the /proc of an
// ancestor namespace the process may have the very number it has in its own,
// and the numbers listed there would name other processes. The scan takes
// the text in pieces as it is read, since a long "Groups:" line may push the
// line far down.
struct NamespacePidScan {
  size_t matched;  // characters of "\nNSpid:" matched so far
  bool in_line;    // reading the line's numbers
  bool ended;      // the whole line has been read
  bool malformed;  // something else than numbers, blanks and tabs on it
  bool in_number;
  unsigned numbers;
  long long last;  // the last number, that of the process's own namespace
};

enum NamespacePidVerdict {
  NAMESPACE_OWN,      // one number, and it is `pid`
  NAMESPACE_OTHER,    // more numbers (an ancestor's /proc), another number or a line that does not read
  NAMESPACE_UNKNOWN,  // no such line (before Linux 4.1)
};

void namespace_pid_scan_start(NamespacePidScan* scan);
void namespace_pid_scan_feed(NamespacePidScan* scan, const char* piece, size_t length);
NamespacePidVerdict namespace_pid_verdict(const NamespacePidScan* scan, pid_t pid);

// Calls `visit` for every child of this process. False when the children
// cannot be listed. /proc is not checked again: the end of descendants walks
// and chases its children many times over, and the check reads a whole
// status file, so it is made once, by own_children_listable, before them.
// Without that check the numbers may only be waited for, which reaches
// nothing but our own children.
bool for_each_own_child(ChildVisitor visit, void* context);

// Calls `visit` for every number in the children list `name`, opened relative
// to `directory` (a /proc/PID directory, or AT_FDCWD for a path from the
// root). False when the list cannot be opened.
bool for_each_listed_child(int directory, const char* name, ChildVisitor visit, void* context);
