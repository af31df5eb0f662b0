// SPDX-License-Identifier: MIT
#include "e2e_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testsupport/child_wait.h"
#include "testsupport/syscall_filter.h"
#include "testsupport/private_log.h"
#include "testsupport/syslog_datagram.h"

namespace {

// Runs a real supervisor process in a private mount namespace and checks what it logs, prints and
// leaves behind. A launch is first written out as strings in LaunchTexts, then as pointers to them
// in ChildPlan; the forked child carries out that plan and ends in exec. The parent collects log
// datagrams, output and the exit in one poll loop, and the waits are conditions tested against
// what that loop has gathered. Tracing instead steps the supervisor from one system call to the
// next. SetUp comes first, then one launch and finish; prepare_next_launch must come before
// another launch in the same case.
constexpr uid_t NOBODY = 65534;

using testsupport::children_of_this_process;

// A raw system call, so failure is -1 with errno set. The descriptor becomes readable once the
// process has ended, which lets poll wait for a process alongside sockets and pipes.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The layout of the kernel's struct ptrace_syscall_info, which glibc's
// <sys/ptrace.h> does not declare.
struct KernelSyscallInfo {
  uint8_t op;
  uint8_t pad[3];
  uint32_t arch;
  uint64_t instruction_pointer;
  uint64_t stack_pointer;
  // op tells which member the kernel filled in. trace_until reads entry and exit and passes over
  // every other kind.
  union {
    struct {
      uint64_t nr;
      uint64_t args[6];
    } entry;
    struct {
      int64_t rval;
      uint8_t is_error;
    } exit;
    struct {
      uint64_t nr;
      uint64_t args[6];
      uint32_t ret_data;
    } seccomp;
  };
};
// trace_until casts this to glibc's request type. For this request, ptrace's address argument
// carries the size of the structure to fill.
constexpr int GET_SYSCALL_INFO = 0x420e;
constexpr uint8_t SYSCALL_INFO_ENTRY = 1;
constexpr uint8_t SYSCALL_INFO_EXIT = 2;

// A datagram that does not have the whole form keeps priority and facility
// -1 and its bytes as the text, so that a case shows what arrived.
void parse_message(const char* data, size_t length, LogMessage* message) {
  testsupport::SyslogDatagram parsed;
  // Identity and text come back as pointer and length and are copied into strings, so the message
  // stays valid when drain_log reuses its buffer for the next datagram.
  if (!testsupport::syslog_datagram_parse(data, length, &parsed)) {
    *message = {-1, -1, "", std::string(data, length)};
    return;
  }
  *message = {parsed.facility, parsed.priority, std::string(parsed.identity, parsed.identity_length),
              std::string(parsed.text, parsed.text_length)};
}

// Plain write without stdio, so it can run between fork and exec. A failed write is dropped,
// because there is nowhere left to report it.
void write_text(int fd, const char* text) {
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

}  // namespace

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child makes system calls only.
struct ChildPlan {
  // Points into the strings of LaunchTexts and ends with a null pointer, as execve requires; the
  // same holds for the environment.
  std::vector<char*> arguments;
  std::vector<char*> environment;
  const char* real_dev;    // made and removed again by the child
  const char* log_socket;  // the case's, bound at /dev/log
  bool system_log;
  const char* working_directory;
  const char* program;
  const char* loop_device = nullptr;
  const char* loop_mount_point = nullptr;
  int output = -1;
  int error_output = -1;
  int null_device = -1;
  bool unprivileged;
  // A negative value leaves the limit as inherited. With a negative hard limit below, the soft
  // value is used for both.
  long open_file_limit;
  long open_file_hard_limit;
  // A negative value keeps the inherited mask.
  int file_creation_mask;
  // Also set for a throwaway root, which needs the stop at exec even when the case itself does no
  // tracing.
  bool traced;
  bool ignore_sigchld;
  bool pid_namespace = false;
  // Matters only together with pid_namespace: it keeps the machine's /proc instead of mounting one
  // for the new namespace.
  bool machine_proc = false;
  // Numbers as the harness knows them; fork copies the descriptor table, so they mean the same in
  // the child. The entry at index i ends up as descriptor 10 + i.
  std::vector<int> inherited;
  sock_fprog* filter = nullptr;
  // One mount step with its strings reduced to pointers. The source is read for the two bind kinds
  // only.
  struct Step {
    MountStep::Kind kind;
    const char* source;
    const char* target;
  };
  // Carried out in this order, so a later step may work inside what an earlier one mounted.
  std::vector<Step> mounts;
  // The throwaway root: everything already made absolute below `root`.
  const char* root = nullptr;
  std::vector<const char*> root_directories;  // parents first
  // Pairs of {source, target}. The sources are paths outside the new root, so the copying has to
  // happen before the chroot.
  std::vector<std::pair<const char*, const char*>> root_copies;
  std::vector<std::pair<const char*, const char*>> root_links;  // {link, target}
  std::vector<const char*> root_files;
  bool root_proc = false;
};

namespace {

// Hands the inherited descriptors over as 10, 11, ... without close-on-exec
// and closes everything else above 2. They go through numbers above every
// other first, so that none is overwritten before it is moved.
bool pass_on_descriptors(const std::vector<int>& inherited) {
  constexpr int first = 10;
  std::vector<int> moved;
  // F_DUPFD_CLOEXEC takes the lowest free number from 1000 up. With 5 and 10 inherited, a direct
  // dup2 of 5 onto 10 would destroy the second one; by way of 1000 and 1001 both survive. The
  // open-file limit must still allow such numbers, so run_child lowers it later.
  for (int fd : inherited) moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 1000));
  for (size_t i = 0; i < moved.size(); ++i) {
    // A failed duplication above shows up here as a negative number. dup2 leaves close-on-exec off
    // on the new number, which is what lets it pass through the exec.
    if (moved[i] < 0 || dup2(moved[i], first + static_cast<int>(i)) < 0) return false;
  }
  if (syscall(SYS_close_range, 3U, static_cast<unsigned>(first - 1), 0U) != 0) return false;
  // With two descriptors passed on they are 10 and 11, so everything from 12 up is closed,
  // including the temporary copies from 1000. The call before closed 3 to 9.
  unsigned after = static_cast<unsigned>(first + static_cast<int>(moved.size()));
  return syscall(SYS_close_range, after, ~0U, 0U) == 0;
}

// Ends the child with 125 after writing the failed step to descriptor 2, which the harness
// collects as standard_error. _exit skips the exit handlers and stdio buffers that fork copied
// from the harness.
[[noreturn]] void fail_in_child(const char* what) {
  write_text(2, "launch: ");
  write_text(2, what);
  write_text(2, " failed: ");
  write_text(2, strerror(errno));
  write_text(2, "\n");
  _exit(125);
}

// System calls only: it runs between fork and exec.
bool copy_file_in_child(const char* source, const char* target) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The execute bits are needed because programs and shared libraries are copied this way.
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  char block[65536];
  ssize_t length;
  bool copied = true;
  while ((length = read(in, block, sizeof block)) > 0) {
    // A short write counts as a failure; there is no attempt to write the rest.
    if (write(out, block, static_cast<size_t>(length)) != length) {
      copied = false;
      break;
    }
  }
  // Zero means the end of the source and a negative length a read error. After the break above the
  // length is still positive, so this line leaves that result alone.
  if (length < 0) copied = false;
  close(in);
  close(out);
  return copied;
}

// Empty content is allowed and gives an empty file, which enter_throwaway_root uses as the mount
// point for the log socket.
bool create_file_in_child(const char* target, const char* content) {
  int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t length = strlen(content);
  bool written = write(fd, content, length) == static_cast<ssize_t>(length);
  close(fd);
  return written;
}

void make_mounts(const ChildPlan& plan) {
  for (const ChildPlan::Step& step : plan.mounts) {
    switch (step.kind) {
      case MountStep::TMPFS:
        if (mount("tmpfs", step.target, "tmpfs", 0, "mode=0755") != 0) fail_in_child(step.target);
        break;
      case MountStep::BIND:
      case MountStep::READ_ONLY_BIND:
        // Source and target must both exist already, since a bind mount creates neither.
        if (mount(step.source, step.target, nullptr, MS_BIND, nullptr) != 0) fail_in_child(step.target);
        // The kernel ignores the read-only flag when a bind mount is first made, so it takes a
        // second call that remounts the bind. Without it the target would stay writable.
        if (step.kind == MountStep::READ_ONLY_BIND &&
            mount(nullptr, step.target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
          fail_in_child(step.target);
        break;
      // Despite the name of the kind, the file gets one fixed line of text, the same as the files
      // made in the throwaway root.
      case MountStep::EMPTY_FILE:
        if (!create_file_in_child(step.target, "must survive\n")) fail_in_child(step.target);
        break;
    }
  }
}

// Only copies live on the tmpfs; the log socket is bound onto a file of it,
// so removing that file can never reach the socket. Its /dev holds only that
// socket (unless the case runs without a system log) and a null device made here: testsupport's private /dev is built
// at the namespace's /dev, which the chroot leaves behind.
void enter_throwaway_root(const ChildPlan& plan) {
  if (mount("tmpfs", plan.root, "tmpfs", 0, "mode=0755") != 0) fail_in_child("throwaway tmpfs");
  // mkdir makes one level at a time, so this works only because parents come before their children
  // in the list.
  for (const char* directory : plan.root_directories) {
    if (mkdir(directory, 0755) != 0) fail_in_child(directory);
  }
  for (const auto& [source, target] : plan.root_copies) {
    if (!copy_file_in_child(source, target)) fail_in_child(target);
  }
  // The target is stored in the link as given. An absolute one is therefore looked up inside the
  // new root once the chroot is done.
  for (const auto& [link, target] : plan.root_links) {
    if (symlink(target, link) != 0) fail_in_child(link);
  }
  for (const char* file : plan.root_files) {
    if (!create_file_in_child(file, "must survive\n")) fail_in_child(file);
  }
  // From here on the names are relative to the new root, and chroot(".") below relies on this
  // directory too. Changing into it first leaves the working directory inside the root afterwards.
  if (chdir(plan.root) != 0) fail_in_child("throwaway root");
  if (!create_file_in_child("keep.txt", "must survive\n")) fail_in_child("keep.txt");
  // A bind mount needs something to cover, so an empty file is made first.
  if (plan.system_log &&
      (!create_file_in_child("dev/log", "") || mount(plan.log_socket, "dev/log", nullptr, MS_BIND, nullptr) != 0))
    fail_in_child("dev/log");
  if (mknod("dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) fail_in_child("dev/null");
  // The sanitizers read /proc/self; a plain build gets no /proc unless the
  // case asks for one.
  if (plan.root_proc && (mkdir("proc", 0555) != 0 ||
                         mount("proc", "proc", "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
    fail_in_child("proc");
  if (chroot(".") != 0) fail_in_child("chroot");
}

// /dev in the supervisor's namespace: every entry of the machine's /dev and,
// unless the case runs without a system log, the case's socket as "log". The
// real /dev is detached as soon as it has been bound from, so that nothing the
// supervisor removes in the case directory can reach it.
void build_dev(const ChildPlan& plan) {
  const char* failed_step = nullptr;
  // mkdir refuses an existing directory, so a further launch in the same case depends on this
  // child having removed its own.
  if (mkdir(plan.real_dev, 0700) != 0) fail_in_child(plan.real_dev);
  if (!testsupport::private_log_build(plan.real_dev, &failed_step, testsupport::PrivateDevEntries::EVERY))
    fail_in_child(failed_step);
  if (plan.system_log && !testsupport::private_log_attach(plan.log_socket, &failed_step)) fail_in_child(failed_step);
  if (!testsupport::private_log_unmount(plan.real_dev)) fail_in_child("detaching the real /dev");
}

// Carries out the plan and never returns: it ends in execve or _exit. Mounts come first, while the
// child is still root with all its descriptors; the limits, the drop of privileges and the seccomp
// filter follow, so that they do not get in the way of the preparation.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // Exits with 124 instead of calling fail_in_child, because standard error may not be in place
  // yet.
  if (dup2(plan.null_device, 0) < 0 || dup2(plan.output, 1) < 0 || dup2(plan.error_output, 2) < 0) _exit(124);
  // The signal mask and ignored signals both survive an exec. Without this reset the supervisor
  // would start with whatever the test runner had set.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    // The result is not checked: SIGKILL and SIGSTOP cannot be changed, and the call just fails
    // for them.
    sigaction(number, &action, nullptr);
  }
  // Comes after the loop that resets the signals, which would otherwise undo it. Unlike a handler,
  // SIG_IGN stays in force across execve.
  if (plan.ignore_sigchld) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGCHLD, &ignore, nullptr) != 0) fail_in_child("ignoring SIGCHLD");
  }
  if (unshare(CLONE_NEWNS) != 0) fail_in_child("unshare");
  // A new namespace starts with copies of mounts that may still be shared with the machine. Making
  // them private throughout keeps the mounts below from spreading back, so this has to come before
  // the first of them.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail_in_child("private mounts");
  // Done before build_dev, while the device's path still leads into the machine's own /dev.
  if (plan.loop_device != nullptr && mount(plan.loop_device, plan.loop_mount_point, "ext4", 0, nullptr) != 0)
    fail_in_child("ext4 mount");
  build_dev(plan);
  // The first process of a new PID namespace sees only its own in /proc.
  if (plan.pid_namespace && !plan.machine_proc &&
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail_in_child("/proc");
  make_mounts(plan);
  if (plan.root != nullptr) enter_throwaway_root(plan);
  // This also closes the child's copy of the loop device's descriptor. That is possible here
  // because the ext4 image has been mounted by now.
  if (!pass_on_descriptors(plan.inherited)) fail_in_child("passing descriptors on");
  // Comes after the chroot, so for a throwaway launch the directory is looked up inside the new
  // root.
  if (chdir(plan.working_directory) != 0) fail_in_child("chdir");
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // the job servers that abort leave no core file
  if (plan.open_file_limit >= 0) {
    // A soft limit of 64 with a hard limit of -1 sets both to 64; with a hard limit of 256 the
    // supervisor may raise its own limit up to 256.
    long hard = plan.open_file_hard_limit >= 0 ? plan.open_file_hard_limit : plan.open_file_limit;
    rlimit limit = {static_cast<rlim_t>(plan.open_file_limit), static_cast<rlim_t>(hard)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_in_child("setrlimit");
  }
  // Set this late so that the files and directories made above keep the modes they were given.
  if (plan.file_creation_mask >= 0) umask(static_cast<mode_t>(plan.file_creation_mask));
  if (plan.unprivileged) {
    // The user goes last: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) fail_in_child("dropping privileges");
  }
  if (plan.filter != nullptr) {
    // Without no_new_privs the kernel refuses a filter from a process that lacks privileges, and
    // an unprivileged launch has just dropped them.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_in_child("no_new_privs");
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, plan.filter) != 0) fail_in_child("seccomp");
  }
  // From here on a successful execve stops the child with SIGTRAP, and hold_started waits for that
  // stop.
  if (plan.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) fail_in_child("ptrace");
  execve(plan.program, plan.arguments.data(), plan.environment.data());
  fail_in_child("execve");
}

#if defined(__x86_64__)
// Has static storage, so what syscall_filter_init sets up is still there when the forked child
// installs the filter.
SyscallFilter epoll_create_filter;
#endif

// Attaches an image file to a free loop device that detaches itself once the
// last mount of it is gone. Returns the device's descriptor, or -1.
int attach_loop_device(const std::string& image, std::string* device) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  int result = -1;
  // Asking for a free device and claiming it are two separate steps, and another process can take
  // the device in between. A failed claim therefore asks for a new number, up to ten times.
  for (int attempt = 0; attempt < 10 && image_fd >= 0 && result < 0; ++attempt) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    std::string name = "/dev/loop" + std::to_string(number);
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    loop_config config = {};
    config.fd = static_cast<uint32_t>(image_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      *device = name;
      // The descriptor stays open on purpose: with automatic detaching set, closing it before
      // anything is mounted would release the device.
      result = fd;
    } else {
      close(fd);
    }
  }
  // The loop device holds its own reference to the image, so the harness no longer needs this one.
  if (image_fd >= 0) close(image_fd);
  close(control);
  return result;
}

// The files a dynamically linked program maps at start, as ldd lists them.
std::vector<std::string> loaded_libraries(const std::string& program) {
  std::vector<std::string> libraries;
  std::string command = "ldd '" + program + "' 2>/dev/null";
  FILE* listing = popen(command.c_str(), "r");
  // If ldd cannot be started the list is empty, the same as for a program that loads no libraries.
  if (listing == nullptr) return libraries;
  char line[4096];
  while (fgets(line, sizeof line, listing) != nullptr) {
    std::istringstream words(line);
    std::string word;
    // Takes the first word that starts with a slash. "libc.so.6 => /lib/libc.so.6 (0x...)" gives
    // "/lib/libc.so.6", a line that begins with the loader's path gives that path, and the vdso's
    // line has no path and gives nothing.
    while (words >> word) {
      if (word[0] == '/') {
        libraries.push_back(word);
        break;
      }
    }
  }
  pclose(listing);
  return libraries;
}

// Adds the directory and each of its parents below the root: "/opt/job/bin" adds "/opt/job/bin",
// "/opt/job" and "/opt", each with the root in front. The path must start with a slash, or cutting
// at the last one would never reach the empty string. The root itself is left out, because it is
// the mount point.
void add_with_parents(std::set<std::string>* directories, const std::string& root, const std::string& inside) {
  std::string path = inside;
  while (!path.empty() && path != "/") {
    directories->insert(root + path);
    path = path.substr(0, path.rfind('/'));
  }
}

// "/bin/x" gives "/bin", and "/x" gives an empty string, for which add_with_parents adds nothing.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A pseudo-terminal pair as {master, slave}, both close-on-exec; the slave is
// never anyone's controlling terminal.
void open_terminal(int ends[2]) {
  ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ends[0], 0) << strerror(errno);
  ASSERT_EQ(grantpt(ends[0]), 0);
  ASSERT_EQ(unlockpt(ends[0]), 0);
  const char* name = ptsname(ends[0]);
  ASSERT_NE(name, nullptr);
  // The slave can be opened only after grantpt and unlockpt have been called on the master.
  ends[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ends[1], 0) << name << ": " << strerror(errno);
}

// Appends what `fd` holds now; true once it has ended (a terminal's master
// reads EIO when no slave is left).
bool read_available(int fd, std::string* text) {
  // The descriptor must be non-blocking, since the loop reads until nothing is left and would
  // otherwise hang there.
  char buffer[4096];
  for (;;) {
    ssize_t length = read(fd, buffer, sizeof buffer);
    if (length > 0) {
      // A terminal turns each newline into a carriage return and newline. Dropping the returns
      // lets cases compare the same text for a terminal and a pipe.
      for (ssize_t i = 0; i < length; ++i)
        if (buffer[i] != '\r') text->push_back(buffer[i]);
      continue;
    }
    if (length < 0 && errno == EINTR) continue;
    // EAGAIN means nothing more for now. Any other error counts as the end, so that the caller
    // stops polling the stream.
    return length == 0 || errno != EAGAIN;
  }
}

// Everything a launch hands the child by pointer: it lives until the fork.
struct LaunchTexts {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string program;
  std::string working_directory;
  std::string real_dev;
  std::string log_socket;
  // Source and target of each mount step, one after the other.
  std::vector<std::string> mount_texts;
  std::string root;
  std::vector<std::string> root_directories;
  std::vector<std::pair<std::string, std::string>> root_copies;
  std::vector<std::pair<std::string, std::string>> root_links;
  std::vector<std::string> root_files;
  std::string loop_device;
};

// An unprivileged supervisor must be able to write the case directory and
// empty the work area as it finds it.
void give_case_to_nobody(const std::string& directory, const std::string& work_area) {
  ASSERT_EQ(chown(directory.c_str(), NOBODY, NOBODY), 0);
  std::error_code missing;
  // A case may run without a work area, and then the case directory is all that changes hands.
  if (!std::filesystem::exists(work_area, missing)) return;
  // lchown changes a symbolic link itself and not what it points to, so nothing outside the work
  // area changes owner through a link.
  ASSERT_EQ(lchown(work_area.c_str(), NOBODY, NOBODY), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work_area))
    ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
}

// Which copies of the supervisor and the fixture run, and under which names
// the command line gives them.
void place_programs(const Launch& launch, const std::string& directory, const std::string& supervisor,
                    const std::string& fixture, LaunchTexts* texts) {
  texts->program = supervisor;
  if (launch.unprivileged) {
    // The build tree may lie below a directory that only root can enter (a
    // clone in a private temporary directory): nobody runs copies kept here.
    std::string bin = directory + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0) << bin;
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    std::string supervisor_copy = bin + "/brisklet-supervisor";
    std::string fixture_copy = bin + "/fixture-server";
    std::filesystem::copy_file(supervisor, supervisor_copy);
    std::filesystem::copy_file(fixture, fixture_copy);
    // Only arguments equal to the whole path are replaced; a path that is part of a longer
    // argument stays as it is.
    for (std::string& argument : texts->arguments) {
      if (argument == supervisor) argument = supervisor_copy;
      if (argument == fixture) argument = fixture_copy;
    }
    texts->program = supervisor_copy;
  }
  if (!launch.throwaway_root) return;
  for (std::string& argument : texts->arguments) {
    // Compares with texts->program and not with the original path, so it also matches the copy an
    // unprivileged launch has just put there.
    if (argument == texts->program)
      argument = "/bin/brisklet-supervisor";
    else if (argument == fixture)
      argument = "/bin/fixture-server";
  }
  texts->program = "/bin/brisklet-supervisor";
}

// The process the child becomes: command line, environment, directory,
// limits, the seccomp filter and the mounts of its namespace.
void plan_process(const Launch& launch, LaunchTexts* texts, ChildPlan* plan) {
  // The plan keeps pointers into these strings, so the arguments must be final by now. That is why
  // place_programs, which rewrites them, runs first.
  for (std::string& argument : texts->arguments) plan->arguments.push_back(argument.data());
  plan->arguments.push_back(nullptr);
  for (std::string& variable : texts->environment) plan->environment.push_back(variable.data());
  plan->environment.push_back(nullptr);
  plan->real_dev = texts->real_dev.c_str();
  plan->log_socket = texts->log_socket.c_str();
  plan->system_log = !launch.no_system_log;
  plan->working_directory = texts->working_directory.c_str();
  plan->program = texts->program.c_str();
  plan->unprivileged = launch.unprivileged;
  plan->open_file_limit = launch.open_file_limit;
  plan->open_file_hard_limit = launch.open_file_hard_limit;
  plan->file_creation_mask = launch.file_creation_mask;
  plan->ignore_sigchld = launch.ignore_sigchld;
  plan->traced = launch.traced || launch.throwaway_root;
  plan->pid_namespace = launch.pid_namespace;
  plan->machine_proc = launch.machine_proc;
  plan->inherited = launch.inherited;
  if (launch.fail_epoll_create || launch.without_pidfd) {
#if defined(__x86_64__)
    // The plan has room for one filter, so the two requests cannot be combined.
    ASSERT_FALSE(launch.fail_epoll_create && launch.without_pidfd) << "one filter at a time";
    // Covers both system calls that create an epoll instance, so it does not matter which of them
    // the C library uses.
    plan->filter = launch.fail_epoll_create
                       ? syscall_filter_init(&epoll_create_filter, __NR_epoll_create, __NR_epoll_create1, EMFILE)
                       : pidfd_open_fails_program();
#else
    GTEST_SKIP() << "the seccomp filter is written for x86-64 only";
#endif
  }
  // The pointers taken below must stay valid while more strings are added. A short string keeps
  // its characters inside the string object, so a reallocation of the vector would leave them
  // dangling. Two entries per step are exactly what the loop adds.
  texts->mount_texts.reserve(launch.mounts.size() * 2);
  for (const MountStep& step : launch.mounts) {
    texts->mount_texts.push_back(step.source);
    texts->mount_texts.push_back(step.target);
    plan->mounts.push_back(
        {step.kind, texts->mount_texts[texts->mount_texts.size() - 2].c_str(), texts->mount_texts.back().c_str()});
  }
}

// The tmpfs root of a throwaway launch: copies of the programs and the
// libraries they load, and what the case asks for.
void plan_throwaway_root(const Launch& launch, const std::string& directory, const std::string& supervisor,
                         const std::string& fixture, LaunchTexts* texts, ChildPlan* plan) {
  if (!launch.throwaway_root) return;
  std::string& root = texts->root;
  root = directory + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
  // The fixture is placed twice, in /bin and below /opt/job/bin.
  texts->root_copies = {{supervisor, root + "/bin/brisklet-supervisor"},
                        {fixture, root + "/bin/fixture-server"},
                        {fixture, root + "/opt/job/bin/fixture-server"}};
  // Libraries keep their absolute path below the new root, so the dynamic loader finds them where
  // it would outside. One that both programs load is copied twice, and the second copy simply
  // overwrites the first.
  for (const std::string& program : {supervisor, fixture})
    for (const std::string& library : loaded_libraries(program))
      texts->root_copies.emplace_back(library, root + library);
  // The set drops duplicates and sorts by text. A parent's path is a prefix of its children's and
  // so sorts before them, which gives the order the child's mkdir calls need.
  std::set<std::string> directories;
  add_with_parents(&directories, root, "/dev");
  // Cuts the root off again before taking the parent: the root plus "/opt/job/bin/fixture-server"
  // gives "/opt/job/bin".
  for (const auto& copy : texts->root_copies)
    add_with_parents(&directories, root, parent_of(copy.second.substr(root.size())));
  for (const std::string& extra : launch.throwaway_directories) add_with_parents(&directories, root, extra);
  for (const std::string& file : launch.throwaway_files) {
    add_with_parents(&directories, root, parent_of(file));
    texts->root_files.push_back(root + file);
  }
  texts->root_directories.assign(directories.begin(), directories.end());
  // The link gets the root in front but its target does not, because the target is read after the
  // chroot.
  for (const auto& [link, target] : launch.throwaway_links) texts->root_links.emplace_back(root + link, target);
  plan->root = root.c_str();
  plan->root_proc = launch.throwaway_proc;
#if defined(BRISKLET_SANITIZED)
  plan->root_proc = true;
#endif
  // Pointers are taken only now that the vectors of strings are complete, so that no reallocation
  // can invalidate them.
  for (const std::string& created : texts->root_directories) plan->root_directories.push_back(created.c_str());
  for (const auto& [source, target] : texts->root_copies)
    plan->root_copies.emplace_back(source.c_str(), target.c_str());
  for (const auto& [link, target] : texts->root_links) plan->root_links.emplace_back(link.c_str(), target.c_str());
  for (const std::string& file : texts->root_files) plan->root_files.push_back(file.c_str());
}

// The ext4 image a case mounts, through a loop device; -1 in `loop_fd` when
// there is none. The caller keeps the device attached until the child has
// mounted it.
void plan_loop_device(const Launch& launch, LaunchTexts* texts, ChildPlan* plan, int* loop_fd) {
  *loop_fd = -1;
  if (launch.ext4_image.empty()) return;
  *loop_fd = attach_loop_device(launch.ext4_image, &texts->loop_device);
  // A machine without usable loop devices skips the case instead of failing it. launch asks
  // IsSkipped afterwards, since a skip in here ends only this function.
  if (*loop_fd < 0) GTEST_SKIP() << "no loop device to mount an ext4 image: " << strerror(errno);
  plan->loop_device = texts->loop_device.c_str();
  // Points into the caller's Launch, which therefore has to last until the fork.
  plan->loop_mount_point = launch.ext4_mount_point.c_str();
}

}  // namespace

// The blank belongs to the prefix, so a word that merely begins with "fixture" does not match.
bool is_fixture_line(const std::string& text) { return text.rfind("fixture ", 0) == 0; }

// Gives an empty string when the file cannot be opened, for example because the process is gone.
std::string proc_text(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The name before the state letter may hold blanks and parentheses.
char process_state(pid_t pid) {
  std::string stat = proc_text(pid, "stat");
  // Searching from the end skips parentheses in the name: in "7 (a) b) S" the last one is at index
  // 7 and the state letter two places on, at 9. Text without that form, such as the empty text for
  // a vanished process, gives '?'.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string SupervisorCase::supervisor_binary() { return BRISKLET_SUPERVISOR_PATH; }
std::string SupervisorCase::fixture_binary() { return BRISKLET_FIXTURE_PATH; }

void SupervisorCase::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace with its own /dev/log";
  // Processes whose parent dies are now handed to this process instead of init. orphans,
  // kill_everything and expect_nothing_left depend on that to find what the supervisor left.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  char name[] = "/tmp/brisklet-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  directory = name;
  // mkdtemp makes the directory with mode 0700, which would keep an unprivileged supervisor out.
  ASSERT_EQ(chmod(name, 0755), 0);
  make_directory("work");

  log_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(log_socket, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = log_socket_path();
  // Strictly smaller, so that the terminating null copied by strcpy fits as well.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(log_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Sending to a Unix socket needs write permission on its file, and processes running as NOBODY
  // must be able to log too.
  ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);

  inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify_fd, 0);
  // Watches the case directory itself and not what lies deeper. The events serve to wake
  // wait_until_deadline, so that conditions about files are tested again soon.
  ASSERT_GE(inotify_add_watch(inotify_fd, name, IN_CREATE | IN_CLOSE_WRITE), 0);

  // A fixed list instead of the harness's own environment, so results do not depend on who runs
  // the tests. The sanitizer options are the exception.
  environment_strings = {"PATH=/usr/bin:/bin", "BRISKLET_TEST_VALUE=two words = and an equals sign", "EMPTY="};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) environment_strings.push_back(std::string(name) + "=" + value);
  }
}

void SupervisorCase::TearDown() {
  // Goes first, so that no process is still writing to the directory while it is removed.
  kill_everything();
  for (int* fd :
       {&log_socket, &supervisor_pidfd, &inotify_fd, &output_streams[0], &output_streams[1], &throwaway_root_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // TearDown also runs after a SetUp that was skipped early. No directory has been made then, and
  // the descriptors are checked for the same reason.
  if (!directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

void SupervisorCase::kill_everything() {
  // Before a launch the number is -1, and kill with -1 would signal every process it may reach.
  if (supervisor > 0 && !supervisor_exited) {
    kill(supervisor, SIGKILL);
    int status;
    waitpid(supervisor, &status, __WALL);
    supervisor_exited = true;
  }
  // A negative number addresses the whole process group. For a group that is already gone the call
  // fails without effect.
  for (pid_t group : job_groups) kill(-group, SIGKILL);
  // Killing a process hands its own children to this one, so the list is read again until it comes
  // back empty.
  for (;;) {
    std::vector<pid_t> children = children_of_this_process();
    if (children.empty()) break;
    for (pid_t child : children) {
      kill(child, SIGKILL);
      int status;
      waitpid(child, &status, __WALL);
    }
  }
}

std::vector<std::string> SupervisorCase::standard_arguments() const {
  return {"--workarea", work_area(), "--server-count", "3", "--executable", fixture_binary()};
}

void SupervisorCase::make_file(const std::string& relative, const std::string& content, mode_t mode) {
  std::string file = path(relative);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  // The mode given to open is cut down by the umask and ignored for an existing file, so it is set
  // again here.
  ASSERT_EQ(chmod(file.c_str(), mode), 0);
}

void SupervisorCase::make_directory(const std::string& relative, mode_t mode) {
  std::string name = path(relative);
  ASSERT_EQ(mkdir(name.c_str(), mode), 0) << name;
  ASSERT_EQ(chmod(name.c_str(), mode), 0);
}

bool SupervisorCase::exists(const std::string& absolute) const {
  struct stat status;
  // lstat does not follow links, so a symbolic link with a missing target still exists.
  return lstat(absolute.c_str(), &status) == 0;
}

void SupervisorCase::launch(const Launch& launch) {
  ASSERT_EQ(supervisor, -1) << "one supervisor per case";
  // Kept in environment_strings, so that run_beside passes it on as well, until
  // prepare_next_launch removes it.
  if (!launch.script.empty()) environment_strings.push_back("FIXTURE_SCRIPT=" + launch.script);
  // Runs before place_programs, so the copies made there keep their owner and the supervisor gets
  // no ownership of its own program.
  if (launch.unprivileged) {
    ASSERT_NO_FATAL_FAILURE(give_case_to_nobody(directory, work_area()));
  }

  // The plan points into these strings, so they stay in this frame until start_planned has forked.
  LaunchTexts texts;
  texts.arguments = {supervisor_binary()};
  texts.arguments.insert(texts.arguments.end(), launch.arguments.begin(), launch.arguments.end());
  texts.environment = environment_strings;
  // These go into the texts alone, so a second program started by run_beside does not see them.
  texts.environment.insert(texts.environment.end(), launch.supervisor_only_environment.begin(),
                           launch.supervisor_only_environment.end());
  texts.working_directory = launch.working_directory.empty() ? directory : launch.working_directory;
  if (launch.throwaway_root && launch.working_directory.empty()) texts.working_directory = "/";
  texts.real_dev = path("real-dev");
  texts.log_socket = log_socket_path();
  ChildPlan plan;
  int loop_fd = -1;
  ASSERT_NO_FATAL_FAILURE(place_programs(launch, directory, supervisor_binary(), fixture_binary(), &texts));
  ASSERT_NO_FATAL_FAILURE(plan_process(launch, &texts, &plan));
  // A skip inside a helper is no fatal failure and passes the macro above unnoticed, so it needs
  // its own test.
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(plan_throwaway_root(launch, directory, supervisor_binary(), fixture_binary(), &texts, &plan));
  ASSERT_NO_FATAL_FAILURE(plan_loop_device(launch, &texts, &plan, &loop_fd));
  if (IsSkipped()) return;
  output_expected = launch.output_expected;
  ASSERT_NO_FATAL_FAILURE(start_planned(launch, &plan, loop_fd));
}

// Gives the child its standard output and error (read here) and /dev/null,
// starts it, and holds it at its exec when it is to be traced.
void SupervisorCase::start_planned(const Launch& launch, ChildPlan* plan, int loop_fd) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  plan->output = output[1];
  output_streams[0] = output[0];
  int error_output[2];
  if (launch.stderr_terminal) {
    ASSERT_NO_FATAL_FAILURE(open_terminal(error_output));
  } else {
    ASSERT_EQ(pipe2(error_output, O_CLOEXEC), 0);
  }
  plan->error_output = error_output[1];
  output_streams[1] = error_output[0];
  plan->null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(plan->null_device, 0);

  // A raw clone with a null stack forks; with CLONE_NEWPID the child is the
  // first process, PID 1, of a namespace of its own.
  pid_t child = launch.pid_namespace
                    ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                    : fork();
  ASSERT_GE(child, 0) << strerror(errno);
  // run_child does not return, so everything below runs in the harness alone.
  if (child == 0) run_child(*plan);
  supervisor = child;
  // The child holds its own reference to the loop device until it has
  // mounted it; after that the mount keeps the device.
  if (loop_fd >= 0) close(loop_fd);
  // As long as the harness held a writing end itself, the reading end would never report its end
  // and finish would wait until its deadline.
  close(output[1]);
  close(error_output[1]);
  close(plan->null_device);
  // read_available relies on this. The flag goes on the reading ends only, so the supervisor's own
  // output still blocks as usual.
  for (int fd : output_streams) fcntl(fd, F_SETFL, O_NONBLOCK);
  // The child has not been waited for yet, so its number cannot have been given to another
  // process.
  supervisor_pidfd = pidfd_open(child);
  ASSERT_GE(supervisor_pidfd, 0);
  ASSERT_NO_FATAL_FAILURE(hold_started(launch, plan->traced));
}

// A traced or throwaway supervisor stops at its exec: the throwaway root is
// held open from there, and a case that is not traced lets it run on.
void SupervisorCase::hold_started(const Launch& launch, bool stopped_at_exec) {
  if (stopped_at_exec) {
    int status;
    // A child that failed before its exec ends instead of stopping. The wait then returns its exit
    // status, and the check below fails the case.
    ASSERT_EQ(waitpid(supervisor, &status, __WALL), supervisor);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the traced supervisor did not stop at exec";
  }
  if (launch.throwaway_root) {
    // Held from the stop at exec on: the tmpfs stays readable through this
    // descriptor after the supervisor and its namespace are gone.
    std::string root_link = "/proc/" + std::to_string(supervisor) + "/root";
    throwaway_root_fd = open(root_link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(throwaway_root_fd, 0);
    if (!launch.traced) {
      ASSERT_EQ(ptrace(PTRACE_DETACH, supervisor, nullptr, 0), 0);
    }
  }
  if (launch.traced) {
    // TRACESYSGOOD marks system call stops with 0x80, which trace_until looks for, and EXITKILL
    // takes the supervisor down if the harness dies. It stays stopped here until trace_until
    // resumes it.
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, supervisor, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  }
}

void SupervisorCase::send(int signal) { ASSERT_EQ(kill(supervisor, signal), 0); }

void SupervisorCase::prepare_next_launch() {
  ASSERT_TRUE(supervisor_exited) << "finish() the supervisor first";
  // The log socket, the inotify watch and the case directory stay, so the next supervisor finds
  // what the last one left there.
  for (int* fd : {&supervisor_pidfd, &output_streams[0], &output_streams[1], &throwaway_root_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  supervisor = -1;
  supervisor_exited = false;
  supervisor_status = 0;
  stream_ended[0] = stream_ended[1] = false;
  standard_output.clear();
  standard_error.clear();
  job_groups.clear();
  messages.clear();
  // Otherwise the next launch with a script would add a second FIXTURE_SCRIPT next to the old one.
  std::erase_if(environment_strings,
                [](const std::string& variable) { return variable.rfind("FIXTURE_SCRIPT=", 0) == 0; });
}

// Runs the supervisor program a second time in the mount namespace of the running one, so that
// both see the same /dev/log, and waits for it. Returns its exit status, -1 if it had to be killed
// or died from a signal, and -2 if the namespace could not be opened.
int SupervisorCase::run_beside(const std::vector<std::string>& arguments) {
  std::string namespace_path = "/proc/" + std::to_string(supervisor) + "/ns/mnt";
  int namespace_fd = open(namespace_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(namespace_fd, 0) << namespace_path;
  if (namespace_fd < 0) return -2;
  std::vector<std::string> argument_texts = {supervisor_binary()};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argument_vector;
  for (std::string& argument : argument_texts) argument_vector.push_back(argument.data());
  argument_vector.push_back(nullptr);
  std::vector<char*> environment_vector;
  for (std::string& variable : environment_strings) environment_vector.push_back(variable.data());
  environment_vector.push_back(nullptr);
  int output[2];
  EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
  int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = fork();
  if (child == 0) {
    if (dup2(null_device, 0) < 0 || dup2(output[1], 1) < 0 || dup2(output[1], 2) < 0) _exit(124);
    if (setns(namespace_fd, CLONE_NEWNS) != 0) fail_in_child("setns");
    // setns moves the working directory to the root of the namespace it joins, so the case
    // directory has to be entered again.
    if (chdir(directory.c_str()) != 0) fail_in_child("chdir");
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) fail_in_child("close_range");
    execve(argument_vector[0], argument_vector.data(), environment_vector.data());
    fail_in_child("execve");
  }
  close(namespace_fd);
  // Without this the read loop below would never meet the end of the pipe.
  close(output[1]);
  close(null_device);
  EXPECT_GT(child, 0);
  int child_fd = pidfd_open(child);
  // Waiting through wait_until keeps the log socket and the first supervisor's output drained
  // meanwhile, so neither program gets stuck on a full buffer.
  bool ended = wait_until(
      [&] {
        pollfd watched = {child_fd, POLLIN, 0};
        return poll(&watched, 1, 0) == 1;
      },
      child_fd);
  EXPECT_TRUE(ended) << "the second supervisor did not end";
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, __WALL);
  close(child_fd);
  drain_log();
  std::string written;
  char buffer[4096];
  ssize_t length;
  while ((length = read(output[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(length));
  close(output[0]);
  EXPECT_EQ(written, "") << "the second supervisor wrote to its own standard output or error";
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

long SupervisorCase::peak_rss_kib() const {
  std::ifstream status("/proc/" + std::to_string(supervisor) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmHWM:"; atol passes over the blanks and stops at the unit. The
    // result is -1 when the line is missing, as it is once the process has ended.
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

std::string SupervisorCase::seen_by_supervisor(const std::string& absolute) const {
  // The held descriptor still leads into the throwaway root after the supervisor has gone, whereas
  // the path through its /proc entry works only while it runs. The given path must start with a
  // slash.
  if (throwaway_root_fd >= 0) return "/proc/self/fd/" + std::to_string(throwaway_root_fd) + absolute;
  return "/proc/" + std::to_string(supervisor) + "/root" + absolute;
}

bool SupervisorCase::rests_in_wait(long* timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    drain_log();
    reap_supervisor_if_exited();
    if (supervisor_exited) return false;
    // "number arguments... stack program-counter", the arguments in hex;
    // epoll_pwait's fourth is the timeout, an int.
    std::istringstream call(proc_text(supervisor, "syscall"));
    long number = -1;
    std::string arguments[4];
    // The timeout is an int, so only the low 32 bits count: 0x3e8 gives 1000 and 0xffffffff gives
    // -1, a wait without limit. While the process is running the file holds a word instead of a
    // number, and the extraction fails.
    if (process_state(supervisor) == 'S' && call >> number && number == SYS_epoll_pwait &&
        call >> arguments[0] >> arguments[1] >> arguments[2] >> arguments[3]) {
      *timeout_ms = static_cast<int32_t>(std::stoull(arguments[3], nullptr, 16) & 0xffffffffu);
      return true;
    }
    // Nothing announces that a process has gone to sleep, so its state is sampled about every
    // millisecond.
    timespec pause_time = {0, 1000000};
    nanosleep(&pause_time, nullptr);
  }
  return false;
}

std::vector<pid_t> SupervisorCase::orphans() const {
  std::vector<pid_t> found;
  for (pid_t child : children_of_this_process())
    if (child != supervisor) found.push_back(child);
  return found;
}

void SupervisorCase::drain_log() {
  static char datagram[1 << 17];
  for (;;) {
    ssize_t length = recv(log_socket, datagram, sizeof datagram, MSG_DONTWAIT);
    // The socket is non-blocking, so an error here normally means that the queue is empty.
    if (length < 0) return;
    LogMessage message;
    parse_message(datagram, static_cast<size_t>(length), &message);
    // The fixture announces its process group here: "pgid=4711" records 4711, with the 5 skipping
    // "pgid=". kill_everything and expect_nothing_left work from this list.
    if (message.text.rfind("fixture ready ", 0) == 0) {
      size_t at = message.text.find("pgid=");
      if (at != std::string::npos) job_groups.push_back(atoi(message.text.c_str() + at + 5));
    }
    messages.push_back(std::move(message));
  }
}

void SupervisorCase::drain_output() {
  std::string* texts[2] = {&standard_output, &standard_error};
  for (int stream = 0; stream < 2; ++stream) {
    if (output_streams[stream] < 0 || stream_ended[stream]) continue;
    if (read_available(output_streams[stream], texts[stream])) stream_ended[stream] = true;
  }
}

void SupervisorCase::reap_supervisor_if_exited() {
  if (supervisor_exited) return;
  int status;
  // Does not block, and returns zero while the supervisor is still running.
  if (waitpid(supervisor, &status, WNOHANG | __WALL) != supervisor) return;
  supervisor_exited = true;
  supervisor_status = status;
}

bool SupervisorCase::wait_until(const std::function<bool()>& done, int also_watch) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  return wait_until_deadline(done, also_watch, deadline);
}

// Collects what has arrived, tests the condition, then sleeps until something happens or the
// deadline comes. The condition is tested at least once, even when the deadline has already
// passed.
bool SupervisorCase::wait_until_deadline(const std::function<bool()>& done, int also_watch,
                                         std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    drain_log();
    drain_output();
    if (done()) return true;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return false;
    // poll skips negative descriptors. An ended process or stream would report ready for ever and
    // turn this loop into a busy one, so each is taken out once it is done. also_watch is polled
    // but not read, so the condition should turn true when it becomes ready.
    pollfd watched[6] = {{log_socket, POLLIN, 0},
                         {inotify_fd, POLLIN, 0},
                         {supervisor_exited ? -1 : supervisor_pidfd, POLLIN, 0},
                         {also_watch, POLLIN, 0},
                         {stream_ended[0] ? -1 : output_streams[0], POLLIN, 0},
                         {stream_ended[1] ? -1 : output_streams[1], POLLIN, 0}};
    int ready = poll(watched, 6, static_cast<int>(remaining.count()));
    if (ready < 0 && errno != EINTR) return false;
    // The events are read just to empty the queue; done() looks at the files itself.
    if (watched[1].revents != 0) {
      char events[4096];
      while (read(inotify_fd, events, sizeof events) > 0) {}
    }
    if (watched[2].revents != 0) reap_supervisor_if_exited();
  }
}

bool SupervisorCase::wait_for_message(const std::string& text) {
  // Lives across the calls of the condition, so each message is compared once. It is an index
  // because the vector grows and may move. Starting at 0 also finds messages that arrived before
  // this call.
  size_t checked = 0;
  return wait_until([&] {
    for (; checked < messages.size(); ++checked)
      if (messages[checked].text == text) return true;
    return false;
  });
}

bool SupervisorCase::wait_for_error_output(const std::string& text) {
  return wait_until([&] { return standard_error.find(text) != std::string::npos; });
}

bool SupervisorCase::wait_for_prefix(const std::string& prefix, std::string* text) {
  size_t checked = 0;
  return wait_until([&] {
    for (; checked < messages.size(); ++checked) {
      if (messages[checked].text.rfind(prefix, 0) == 0) {
        if (text != nullptr) *text = messages[checked].text;
        return true;
      }
    }
    return false;
  });
}

// Returns the oldest match, or null. The pointer leads into the messages vector, so it is good
// only until more messages are drained or the list is cleared.
const LogMessage* SupervisorCase::find_prefix(const std::string& prefix) const {
  for (const LogMessage& message : messages)
    if (message.text.rfind(prefix, 0) == 0) return &message;
  return nullptr;
}

std::vector<std::string> SupervisorCase::texts() const {
  std::vector<std::string> result;
  for (const LogMessage& message : messages) result.push_back(message.text);
  return result;
}

std::vector<std::string> SupervisorCase::texts_without_fixture() const {
  std::vector<std::string> result;
  for (const LogMessage& message : messages)
    if (!is_fixture_line(message.text)) result.push_back(message.text);
  return result;
}

// Returns the exit status, -1 if a signal ended the supervisor, or -2 if it did not end in time.
// On the way it checks for leftover processes, unexpected output and the form of each message.
int SupervisorCase::finish() {
  EXPECT_TRUE(wait_until([&] { return supervisor_exited; })) << "the supervisor did not end";
  if (!supervisor_exited) return -2;
  // Datagrams sent just before the exit can still be queued in the socket.
  drain_log();
  expect_nothing_left();
  // Once the supervisor and all it left are gone, nothing holds a writing end.
  EXPECT_TRUE(wait_until([&] { return stream_ended[0] && stream_ended[1]; }))
      << "the supervisor's standard output or error stayed open";
  if (!output_expected) {
    EXPECT_EQ(standard_output, "") << "the supervisor wrote to its own standard output";
    EXPECT_EQ(standard_error, "") << "the supervisor wrote to its own standard error";
  }
  for (const LogMessage& message : messages) {
    // A datagram that could not be parsed has an empty identity and facility -1, so it fails here
    // with its raw text shown.
    EXPECT_EQ(message.identity, "com.vantorel.brisklet") << message.text;
    EXPECT_EQ(message.facility, LOG_DAEMON) << message.text;
  }
  if (!WIFEXITED(supervisor_status)) return -1;
  return WEXITSTATUS(supervisor_status);
}

// Whatever the supervisor's tree leaves behind is reparented to this process:
// each such process must be on its way out (killed with its group), and no job
// server group may still exist once they are reaped.
void SupervisorCase::expect_nothing_left() {
  // One deadline for all of them, so that many survivors fail as fast as one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  for (pid_t child : children_of_this_process()) {
    int fd = pidfd_open(child);
    if (fd < 0) continue;
    bool ended = wait_until_deadline(
        [&] {
          pollfd watched = {fd, POLLIN, 0};
          return poll(&watched, 1, 0) == 1;
        },
        fd, deadline);
    EXPECT_TRUE(ended) << "process " << child << " was left running; killed";
    if (!ended) kill(child, SIGKILL);
    int status;
    // Reaping has to come before the group check below, since a process that has ended still
    // belongs to its group until it is waited for.
    waitpid(child, &status, __WALL);
    close(fd);
  }
  for (pid_t group : job_groups) {
    // Signal 0 sends nothing and only asks whether the group exists. Clearing errno first makes
    // sure that ESRCH comes from this call.
    errno = 0;
    EXPECT_EQ(kill(-group, 0), -1) << "process group " << group << " still exists";
    EXPECT_EQ(errno, ESRCH);
  }
}

// Resumes the supervisor from one system call stop to the next and returns true with it still
// stopped where match agreed. It must already be stopped under this tracer, with TRACESYSGOOD set.
// False means that it ended, could not be traced on, or was killed at the deadline.
bool SupervisorCase::trace_until(const std::function<bool(const SyscallStop&)>& match) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  int pending_signal = 0;
  for (;;) {
    // Hands over a signal that stopped the supervisor last time. Passing 0 instead would swallow
    // it, and the supervisor would never see it.
    if (ptrace(PTRACE_SYSCALL, supervisor, nullptr, pending_signal) != 0) return false;
    pending_signal = 0;
    int status;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    int seconds = static_cast<int>(left.count());
    pid_t stopped = seconds <= 0 ? 0 : testsupport::wait_child(supervisor, &status, 0, seconds);
    if (stopped == 0) {
      ADD_FAILURE() << "the traced supervisor " << supervisor << " did not reach the awaited stop within "
                    << deadline_seconds << " s; killed";
      kill_everything();
      return false;
    }
    if (stopped != supervisor) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      supervisor_exited = true;
      supervisor_status = status;
      return false;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    // Only system call stops carry the 0x80. A plain SIGTRAP comes from tracing itself and is
    // dropped; any other signal is delivered on the next resume.
    if (signal != (SIGTRAP | 0x80)) {
      if (signal != SIGTRAP) pending_signal = signal;
      continue;
    }
    KernelSyscallInfo info = {};
    if (ptrace(static_cast<__ptrace_request>(GET_SYSCALL_INFO), supervisor, sizeof info, &info) <= 0) return false;
    SyscallStop stop = {};
    if (info.op == SYSCALL_INFO_ENTRY) {
      // The record for an exit holds the result but neither number nor arguments. They are
      // remembered from the entry, in members and not in locals, so that a later call of
      // trace_until can begin with the exit.
      last_entry_number = info.entry.nr;
      memcpy(last_entry_arguments, info.entry.args, sizeof last_entry_arguments);
      stop.entry = true;
    } else if (info.op == SYSCALL_INFO_EXIT) {
      stop.entry = false;
      stop.result = info.exit.rval;
    } else {
      continue;
    }
    stop.number = last_entry_number;
    memcpy(stop.arguments, last_entry_arguments, sizeof stop.arguments);
    if (match(stop)) return true;
  }
}

std::string SupervisorCase::read_tracee_string(uint64_t address) {
  std::string text;
  for (;;) {
    char chunk[64];
    // Keeps each read within one page of 4096 bytes, so a string that ends just before unreadable
    // memory is still read whole. At offset 4090 the first read takes 6 bytes, and the next ones
    // up to 64.
    size_t page_left = 4096 - (address % 4096);
    size_t wanted = page_left < sizeof chunk ? page_left : sizeof chunk;
    iovec local = {chunk, wanted};
    iovec remote = {reinterpret_cast<void*>(address), wanted};
    ssize_t length = process_vm_readv(supervisor, &local, 1, &remote, 1, 0);
    // If the memory cannot be read, the result is what was collected so far, possibly nothing.
    if (length <= 0) return text;
    for (ssize_t i = 0; i < length; ++i) {
      if (chunk[i] == '\0') return text;
      text.push_back(chunk[i]);
    }
    address += static_cast<uint64_t>(length);
  }
}

void SupervisorCase::attach() {
  // PTRACE_SEIZE attaches without stopping the process, so the interrupt below is what brings it
  // to a stop.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, supervisor, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0) << strerror(errno);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, supervisor, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(testsupport::wait_child(supervisor, &status), supervisor) << "the supervisor did not stop for its tracer";
  ASSERT_TRUE(WIFSTOPPED(status));
  // The bits above the normal wait status name the ptrace event. This value shows that the
  // interrupt caused the stop and not some signal.
  ASSERT_EQ(status >> 16, PTRACE_EVENT_STOP);
}

// The supervisor has to be stopped at this point, as it is after attach or a successful
// trace_until. Signal 0 lets it run on without delivering anything.
void SupervisorCase::detach() { EXPECT_EQ(ptrace(PTRACE_DETACH, supervisor, nullptr, 0), 0); }

// Creates a directory path of exactly `length` characters below `base`.
std::string deep_directory(const std::string& base, size_t length) {
  std::string current = base;
  // A base that already has the length is returned as it is. Otherwise the target must be at least
  // two characters longer, for a slash and a name.
  while (current.size() < length) {
    size_t left = length - current.size() - 1;  // characters for the next name
    size_t part = left;
    // Names have at most 200 characters, and a cut never leaves room for just a slash. With 201
    // left, taking 200 would leave one character and an empty name, so 199 are taken and the last
    // name is "d". With 500 left the parts are 200, 200 and 98, plus two more slashes.
    if (left > 200) part = left - 200 < 2 ? left - 2 : 200;
    current += "/" + std::string(part, 'd');
    EXPECT_EQ(mkdir(current.c_str(), 0755), 0) << current;
  }
  return current;
}
