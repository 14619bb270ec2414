#include "process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/format.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "process/fd_limit.h"

// ThreadSanitizer intercepts clone() and would take a child sharing our
// memory for a forked one (and then refuse to start threads); under it the
// child is forked instead.
#if defined(__SANITIZE_THREAD__)
#define HUX_SPAWN_FORK 1
#else
#define HUX_SPAWN_FORK 0
#endif

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the child start-up sequence is written for x86_64 and aarch64"
#endif

namespace hux::process {

namespace {

const Error& ErrExecNotFound() {
  static const Error e = NewError("executable file not found in $PATH");
  return e;
}

bool IsExecutableFile(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

// The kernel's struct sigaction on x86_64 and aarch64 (both have sa_restorer).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// The kernel's struct rlimit64, as prlimit64 takes it.
struct KernelRlimit {
  uint64_t cur;
  uint64_t max;
};

// What the child reads.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: keep
  bool set_cred;
  uid_t uid;
  gid_t gid;
  bool new_group;
  int fds[3];  // -1: keep the inherited descriptor
  bool foreground;
  // The descriptor limit the child runs with, when set_fd_limit: the one the
  // daemon was started with, below its own raised one.
  bool set_fd_limit;
  KernelRlimit fd_limit;
  // False: descriptors without close-on-exec stay open across the exec.
  bool close_others;
  // Every descriptor of the daemon lies below this: its own limit, not the
  // child's.
  int close_limit;
  // Above 0: the child shares the daemon's descriptor table and first takes
  // a private one holding only the descriptors below this number.
  int unshare_below;
  int report_fd;  // close-on-exec pipe: a failed step is written here
  // Signal sig is reset to its default disposition when bit sig - 1 is set:
  // those the daemon ignores or catches.
  uint64_t reset_mask;
};

// What a child that failed before exec reports.
struct ChildReport {
  int step;
  int err;
};

// Runs in the child, in the parent's memory (or, under ThreadSanitizer, in a
// forked copy). Only raw system calls: no allocation, no lock, no libc wrapper
// that keeps process-wide state (setuid's wrapper would try to change the
// credentials of the parent's threads), and no sanitizer instrumentation.
__attribute__((noinline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined,
               no_stack_protector)) int
ChildMain(void* p) {
  ChildArgs* a = static_cast<ChildArgs*>(p);
  ChildStep step = ChildStep::kNone;
  int close_limit = a->close_limit;
  // Nothing before this may change the table while it is the daemon's. The
  // fallback copies all of it, as a fork would.
  if (a->unshare_below > 0) {
    if (syscall(SYS_close_range, a->unshare_below, ~0u, CLOSE_RANGE_UNSHARE) == 0) {
      close_limit = a->unshare_below;  // the private table holds nothing above
    } else if (syscall(SYS_unshare, CLONE_FILES) != 0) {
      step = ChildStep::kUnshareFiles;
      goto fail;
    }
  }
  // Every signal is still blocked: put the dispositions back to their
  // defaults first, so no handler of the daemon can run in the child.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || ((a->reset_mask >> (sig - 1)) & 1) == 0) continue;
    KernelSigaction sa = {nullptr, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof(uint64_t));
  }
  if (a->new_group && syscall(SYS_setpgid, 0, 0) != 0) {
    step = ChildStep::kSetpgid;
    goto fail;
  }
  if (a->set_cred) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0) {
      step = ChildStep::kSetgroups;
      goto fail;
    }
    if (syscall(SYS_setgid, a->gid) != 0) {
      step = ChildStep::kSetgid;
      goto fail;
    }
    if (syscall(SYS_setuid, a->uid) != 0) {
      step = ChildStep::kSetuid;
      goto fail;
    }
  }
  if (a->dir != nullptr && syscall(SYS_chdir, a->dir) != 0) {
    step = ChildStep::kChdir;
    goto fail;
  }
  for (int i = 0; i < 3; ++i) {
    int src = a->fds[i];
    if (src < 0) continue;
    // The parent made every source >= 3, so no dup overwrites a later source.
    if (syscall(SYS_dup3, src, i, 0) < 0) {
      step = ChildStep::kDup;
      goto fail;
    }
  }
  // Every signal is blocked, so the kernel lets a background group take the
  // terminal instead of stopping it with SIGTTOU.
  if (a->foreground) {
    const pid_t group = static_cast<pid_t>(syscall(SYS_getpgid, 0));
    if (syscall(SYS_ioctl, 0, TIOCSPGRP, &group) != 0) {
      step = ChildStep::kForeground;
      goto fail;
    }
  }
  if (a->set_fd_limit && syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &a->fd_limit, nullptr) != 0) {
    step = ChildStep::kFdLimit;
    goto fail;
  }
  // Everything above 2 is closed by the exec, the report pipe included (it
  // stays usable until then).
  if (a->close_others && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < close_limit; ++fd) {
      if (fd != a->report_fd) syscall(SYS_close, fd);
    }
  }
  {
    uint64_t empty = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(uint64_t));
  }
  syscall(SYS_execve, a->path, a->argv, a->envp);
  step = ChildStep::kExec;
fail : {
  ChildReport report = {static_cast<int>(step), errno != 0 ? errno : EINVAL};
  while (syscall(SYS_write, a->report_fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}
  syscall(SYS_exit_group, 127);
  return 127;
}

constexpr size_t kChildStackSize = 64 * 1024;

#if !HUX_SPAWN_FORK
// The child's stacks are kept for the next start: a child is done with its
// stack once the clone returns (CLONE_VFORK: it has exec'd or exited), and
// an unmap would cost a TLB shoot-down on every processor the daemon's
// threads run on, besides the next start's fresh page faults. A few are
// kept, for starts that overlap.
class ChildStacks {
 public:
  void* Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (n_ > 0) return free_[--n_];
    }
    void* stack = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return stack == MAP_FAILED ? nullptr : stack;
  }
  void Give(void* stack) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (n_ < kKept) {
        free_[n_++] = stack;
        return;
      }
    }
    munmap(stack, kChildStackSize);
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex mu_;
  void* free_[kKept] = {};  // guarded by mu_
  size_t n_ = 0;            // guarded by mu_
};

ChildStacks& Stacks() {
  static ChildStacks* stacks = new ChildStacks();  // never destroyed: used until _exit
  return *stacks;
}
#endif

// A child made with a copy of the daemon's descriptor table costs a reference
// to every descriptor at the clone and a close of each at the exec: with
// thousands of services, each holding its pipes and process handle here,
// that is most of a start, and it grows with every service. So the child
// shares the table (CLONE_FILES) and takes, as its first step, a private one
// that holds only the descriptors below a low bound (close_range with
// CLOSE_RANGE_UNSHARE). What it needs must lie below that bound: for the
// start the parent puts its descriptors into these slots, a few low numbers
// reserved at the first start, and /dev/null back afterwards (SlotLease).
class StartSlots {
 public:
  enum Slot { kStdin, kStdout, kStderr, kReport, kCount };

  // Held from placing the descriptors until they have been taken back: for
  // a SlotLease's whole life.
  std::mutex mu;

  // REQUIRES: mu held. Reserves the slots at the first call. False when that
  // failed, or when a child could not take a private table: children then
  // get a copy of the whole table.
  bool UsableLocked() {
    if (!tried_) {
      tried_ = true;
      null_.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
      usable_ = null_.Valid();
      for (int i = 0; usable_ && i < kCount; ++i) {
        slots_[i] = fcntl(null_.Get(), F_DUPFD_CLOEXEC, 3);
        usable_ = slots_[i] >= 0;
        bound_ = std::max(bound_, slots_[i] + 1);
      }
    }
    return usable_;
  }
  void DisableLocked() { usable_ = false; }
  // REQUIRES: mu held. A duplicate of src in the slot: its number, or -1.
  int PlaceLocked(Slot slot, int src) {
    return dup3(src, slots_[slot], O_CLOEXEC) < 0 ? -1 : slots_[slot];
  }
  // REQUIRES: mu held. /dev/null back into every slot, so that no slot keeps
  // a child's pipe open.
  void ClearLocked() {
    for (int fd : slots_) dup3(null_.Get(), fd, O_CLOEXEC);
  }
  // One above the highest slot.
  int bound() const { return bound_; }

 private:
  // Guarded by mu.
  bool tried_ = false;
  bool usable_ = false;
  UniqueFd null_;
  int slots_[kCount] = {-1, -1, -1, -1};
  int bound_ = 0;
};

// One start's use of the slots: it places the child's descriptors into them
// and takes every slot back (ClearLocked) when it ends, however the start
// ends. Release takes them back early, as soon as the child has a table of
// its own, so that the report pipe's end of file can come.
// REQUIRES: slots.mu held for the lease's whole life.
class SlotLease {
 public:
  explicit SlotLease(StartSlots& slots) : slots_(slots) {}
  ~SlotLease() { Release(); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  // A duplicate of src in the slot: its number, or -1 with errno set.
  int Place(StartSlots::Slot slot, int src) { return slots_.PlaceLocked(slot, src); }
  // One above the highest slot: a child keeps the descriptors below it.
  int bound() const { return slots_.bound(); }
  void Release() {
    if (held_) slots_.ClearLocked();
    held_ = false;
  }

 private:
  StartSlots& slots_;
  bool held_ = true;
};

#if !HUX_SPAWN_FORK
StartSlots& Slots() {
  static StartSlots* slots = new StartSlots();  // never destroyed: used until _exit
  return *slots;
}
#endif

// The value of a "Name:\t<hex>" line of a /proc status text; false when
// absent or malformed.
bool StatusMask(std::string_view status, std::string_view name, uint64_t* out) {
  size_t at = 0;
  for (;;) {
    at = status.find(name, at);
    if (at == std::string_view::npos) return false;
    if (at == 0 || status[at - 1] == '\n') break;
    at += name.size();
  }
  size_t i = at + name.size();
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < status.size() && status[i] != '\n'; ++i, ++digits) {
    const char c = status[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0 || digits == 16) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (digits == 0 || i == status.size()) return false;
  *out = v;
  return true;
}

}  // namespace

uint64_t NonDefaultDispositions(std::string_view status) {
  uint64_t ignored = 0, caught = 0;
  if (!StatusMask(status, "SigIgn:", &ignored) || !StatusMask(status, "SigCgt:", &caught)) {
    return ~uint64_t{0};
  }
  return ignored | caught;
}

namespace {

// The signals whose disposition in this process is not the default, read
// afresh for every start: one read of /proc/self/status costs a fraction of
// resetting all 64 signals one system call each in the child. Every signal
// when it cannot be read.
uint64_t CurrentNonDefaultDispositions() {
  UniqueFd fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return ~uint64_t{0};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return NonDefaultDispositions(text);
}

Error StepError(const ChildSpec& spec, ChildStep step, int err) {
  switch (step) {
    case ChildStep::kSetpgid:
      return SysError("setpgid", err);
    case ChildStep::kSetgroups:
      return SysError("setgroups", err);
    case ChildStep::kSetgid:
      return SysError(Format("setgid %d", spec.cred ? spec.cred->Gid : 0), err);
    case ChildStep::kSetuid:
      return SysError(Format("setuid %d", spec.cred ? spec.cred->Uid : 0), err);
    case ChildStep::kChdir:
      return SysError("chdir " + spec.dir, err);
    case ChildStep::kDup:
      return SysError("dup standard descriptors", err);
    case ChildStep::kUnshareFiles:
      return SysError("unshare descriptor table", err);
    case ChildStep::kForeground:
      return SysError("tcsetpgrp", err);
    case ChildStep::kFdLimit:
      return SysError("restore descriptor limit", err);
    case ChildStep::kExec:
    case ChildStep::kNone:
      break;
  }
  return SysError("fork/exec " + spec.path, err);
}

}  // namespace

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::string> LookPath(std::string_view name, std::string_view path) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // An empty PATH has no entries at all (not one empty entry).
  if (name.empty() || path.empty()) return Errorf("exec: %q: %w", name, ErrExecNotFound());
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(pos, end - pos);
    pos = end + 1;
    // An empty or relative entry would search the working directory (or one
    // below it): never.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = JoinPath(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Errorf("exec: %q: %w", name, ErrExecNotFound());
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(env.size());
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t n = env.size(); n > 0; --n) {
    const std::string& kv = env[n - 1];
    std::string_view key(kv);
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) key = key.substr(0, eq);
    if (!seen.insert(key).second) continue;
    out.push_back(kv);
  }
  return {out.rbegin(), out.rend()};
}

namespace {

// Creates the child from a, waits until it has exec'd or failed, and collects
// a child that failed. lease, when given: the child shares the table and gets
// its descriptors through the slots (already placed but for the report pipe),
// which are taken back right after the clone. *step: the failed step.
Result<pid_t> Launch(const ChildSpec& spec, ChildArgs* a, SlotLease* lease, ChildStep* step) {
  *step = ChildStep::kNone;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return SysError("fork/exec " + spec.path, errno);
  UniqueFd report_r(report[0]), report_w(report[1]);
#if !HUX_SPAWN_FORK
  int clone_flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  if (lease != nullptr) {
    a->report_fd = lease->Place(StartSlots::kReport, report_w.Get());
    if (a->report_fd < 0) return SysError("fork/exec " + spec.path, errno);
    a->unshare_below = lease->bound();
    clone_flags |= CLONE_FILES;
  }
#endif
  if (a->unshare_below == 0) {
    if (report_w.Get() < 3) {
      report_w.Reset(fcntl(report_w.Get(), F_DUPFD_CLOEXEC, 3));
      if (!report_w.Valid()) return SysError("fork/exec " + spec.path, errno);
    }
    a->report_fd = report_w.Get();
  }

#if !HUX_SPAWN_FORK
  void* stack = Stacks().Take();
  if (stack == nullptr) return SysError("fork/exec " + spec.path, errno);
#endif

  // All signals stay blocked across the start: the child begins with a full
  // mask and empties it only right before execve.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int saved_errno = errno;
#if HUX_SPAWN_FORK
  pid_t pid = fork();
  if (pid == 0) ChildMain(a);
#else
  pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStackSize, clone_flags, a);
#endif
  int start_errno = errno;
  errno = saved_errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
#if !HUX_SPAWN_FORK
  Stacks().Give(stack);
#endif
  // The child has its own table now (or has ended).
  if (lease != nullptr) lease->Release();
  report_w.Reset();
  if (pid < 0) return SysError("fork/exec " + spec.path, start_errno);

  // End of file: the exec succeeded. A report: the child failed before it
  // and exits with 127; collect it here, so it never reaches a reaping pass.
  ChildReport failed{};
  ssize_t n;
  do {
    n = read(report_r.Get(), &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    *step = static_cast<ChildStep>(failed.step);
    return StepError(spec, *step, failed.err);
  }
  return pid;
}

}  // namespace

void ReserveStartSlots() {
#if !HUX_SPAWN_FORK
  std::lock_guard<std::mutex> l(Slots().mu);
  Slots().UsableLocked();
#endif
}

Result<pid_t> StartChild(const ChildSpec& spec) {
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& s : spec.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.envp.size() + 1);
  for (const std::string& s : spec.envp) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  ChildArgs args{};
  args.path = spec.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  args.set_cred = spec.cred.has_value();
  args.uid = spec.cred ? spec.cred->Uid : 0;
  args.gid = spec.cred ? spec.cred->Gid : 0;
  args.new_group = spec.new_group;
  args.foreground = spec.foreground;
  args.close_others = !spec.inherit_descriptors;
  args.reset_mask = CurrentNonDefaultDispositions();
  if (std::optional<rlimit> limit = ChildFdLimit()) {
    args.set_fd_limit = true;
    args.fd_limit = {limit->rlim_cur, limit->rlim_max};
  }
  // The daemon's own limit, raised or not: the child's is set only later,
  // and the daemon's descriptors may lie anywhere below its own.
  struct rlimit rl;
  args.close_limit = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536)
                         ? static_cast<int>(rl.rlim_cur)
                         : 65536;
  const int srcs[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  ChildStep step;

#if !HUX_SPAWN_FORK
  // A child that keeps what the daemon inherited needs a copy of the whole
  // table.
  if (!spec.inherit_descriptors) {
    StartSlots& slots = Slots();
    std::lock_guard<std::mutex> l(slots.mu);
    if (slots.UsableLocked()) {
      SlotLease lease(slots);
      ChildArgs shared = args;
      for (int i = 0; i < 3; ++i) {
        shared.fds[i] = -1;
        if (srcs[i] < 0) continue;
        shared.fds[i] = lease.Place(static_cast<StartSlots::Slot>(i), srcs[i]);
        if (shared.fds[i] < 0) return SysError("dup standard descriptors", errno);
      }
      Result<pid_t> pid = Launch(spec, &shared, &lease, &step);
      if (step != ChildStep::kUnshareFiles) return pid;
      // The child failed after the clone: the lease has been released.
      slots.DisableLocked();
    }
  }
#endif

  // Sources below 3 (possible when the daemon itself was started without
  // them) are moved up first, so that placing one never overwrites another.
  UniqueFd moved[3];
  for (int i = 0; i < 3; ++i) {
    args.fds[i] = srcs[i];
    if (srcs[i] >= 0 && srcs[i] < 3) {
      moved[i].Reset(fcntl(srcs[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i].Valid()) return SysError("dup standard descriptors", errno);
      args.fds[i] = moved[i].Get();
    }
  }
  return Launch(spec, &args, nullptr, &step);
}

}  // namespace hux::process
