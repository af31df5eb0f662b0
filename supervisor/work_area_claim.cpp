// SPDX-License-Identifier: MIT
#include "supervisor/work_area_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "supervisor/protected_directories.h"
#include "supervisor/system_log.h"

using namespace brisklet_internal;

namespace {

int open_work_area(const char* work_area) {
  return sys_retry([&] { return open(work_area, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// A work area that cannot be opened (not readable by this user) is still
// checked through its name; one that is not there holds nothing.
bool look_at_work_area(int fd, const char* work_area, struct stat* status) {
  if (fd >= 0) return fstat(fd, status) == 0;
  return stat(work_area, status) == 0 && S_ISDIR(status->st_mode);
}

const char* refusal_text(ProtectedDirectory kind) {
  switch (kind) {
    case PROTECTED_ROOT:
      return "Work area is the root directory";
    case PROTECTED_WORKING_DIRECTORY:
      return "Work area holds the working directory";
    case PROTECTED_EXECUTABLE:
      return "Work area holds the executable";
    case PROTECTED_OWN_PROGRAM:
      return "Work area holds the supervisor's own program";
    case PROTECTION_UNKNOWN:
    case NOT_PROTECTED:
      break;
  }
  return nullptr;
}

WorkAreaClaim refuse(ProtectedDirectory kind, const char* work_area, int error, const char** refusal) {
  *refusal = refusal_text(kind);
  if (*refusal != nullptr) {
    daemon_log(LOG_CRIT, "%s", *refusal);
    return WORK_AREA_REFUSED;
  }
  log_system_error(error, "Cannot check work area %s", work_area);
  return WORK_AREA_NOT_CLAIMED;
}

// The descriptor holds the lock for the whole run; the process's end releases
// it. It is close-on-exec so that no job server keeps the work area locked
// after its supervisor has gone.
WorkAreaClaim lock(int fd, const char* work_area, int* held) {
  int result = sys_retry([&] { return flock(fd, LOCK_EX | LOCK_NB); });
  if (result == 0) {
    *held = fd;
    return WORK_AREA_CLAIMED;
  }
  int error = errno;
  close_retrying(fd);
  if (error == EWOULDBLOCK) {
    daemon_log(LOG_CRIT, "Work area is in use by another supervisor");
    return WORK_AREA_NOT_CLAIMED;
  }
  log_system_error(error, "Cannot lock work area %s", work_area);
  return WORK_AREA_NOT_CLAIMED;
}

}  // namespace

WorkAreaClaim claim_work_area(const char* work_area, const char* executable, ProtectionMemo* memo, int* held,
                              const char** refusal) {
  *held = -1;
  *refusal = nullptr;
  int fd = open_work_area(work_area);
  struct stat status;
  if (!look_at_work_area(fd, work_area, &status)) {
    if (fd >= 0) close_retrying(fd);
    return WORK_AREA_CLAIMED;
  }
  int error = 0;
  ProtectedDirectory kind = protected_directory_kind(fd, &status, executable, memo, &error);
  if (kind != NOT_PROTECTED) {
    if (fd >= 0) close_retrying(fd);
    return refuse(kind, work_area, error, refusal);
  }
  if (fd < 0) return WORK_AREA_CLAIMED;
  return lock(fd, work_area, held);
}
