// SPDX-License-Identifier: MIT
#pragma once

#include "supervisor/protected_directories.h"

enum WorkAreaClaim {
  WORK_AREA_CLAIMED,      // this supervisor may empty it (or it does not exist yet)
  WORK_AREA_REFUSED,      // it holds "/", the working directory, the executable or the supervisor's program
  WORK_AREA_NOT_CLAIMED,  // another supervisor holds it, or it could not be checked or locked
};

// Refuses a work area that holds the root directory, the working directory,
// the directory of `executable` (as written, or of the file its links lead
// to, and the same for the interpreter it names when it is a script) or that
// of the supervisor's own program, and locks it against other
// supervisors for the rest of the run. A work area that does not exist yet is
// neither refused nor locked. Every outcome but WORK_AREA_CLAIMED is logged;
// for WORK_AREA_REFUSED `refusal` receives the message logged. `held`
// receives the descriptor that holds the lock, or -1 when none is held;
// `memo` what the check found, for the cleanups to come.
WorkAreaClaim claim_work_area(const char* work_area, const char* executable, ProtectionMemo* memo, int* held,
                              const char** refusal);
