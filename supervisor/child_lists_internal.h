// SPDX-License-Identifier: MIT
#pragma once

// The lists of a process's children that the kernel keeps in /proc, one file
// per thread ("task/TID/children"), read only from a /proc of our own PID
// namespace: the numbers of another (a container's entry point that kept the
// machine's /proc) would name other processes.

#include <sys/types.h>

// Called for every number of a list; the list is read in pieces, so the
// visitor may be called while the list is still being read.
using ChildVisitor = void (*)(pid_t child, void* context);

// Whether this process's own children can be listed: /proc is of our PID
// namespace and the kernel keeps the lists. False: `error` holds ENOENT
// (no /proc, or no lists in this kernel), ESRCH (a /proc of another PID
// namespace, which does not know our number) or the error of the open.
bool own_children_listable(int* error);

// Calls `visit` for every child of this process. False when the children
// cannot be listed.
bool for_each_own_child(ChildVisitor visit, void* context);

// Calls `visit` for every number in the children list `name`, opened relative
// to `directory` (a /proc/PID directory, or AT_FDCWD for a path from the
// root). False when the list cannot be opened.
bool for_each_listed_child(int directory, const char* name, ChildVisitor visit, void* context);
