#include "process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/format.h"
#include "base/paths.h"
#include "base/unique_fd.h"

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

}  // namespace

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
  int close_limit;
  int report_fd;  // close-on-exec pipe: a failed step is written here
};

namespace {

// What a child that failed before exec reports.
struct ChildReport {
  int step;
  int err;
};

// A system call that leaves errno alone: the child shares the parent's memory,
// thread-local errno included, while the parent goes on running. Returns the
// kernel's result, -errno on failure.
#define HUX_CHILD_CODE                                                                          \
  __attribute__((always_inline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined, \
                 no_stack_protector)) inline
HUX_CHILD_CODE long RawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  long ret;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

HUX_CHILD_CODE long Arg(const void* p) { return reinterpret_cast<long>(p); }
#undef HUX_CHILD_CODE

// Runs in the child, in the parent's memory (or, under ThreadSanitizer, in a
// forked copy) and on a stack of its own, while the parent thread goes on.
// Only raw system calls: no allocation, no lock, no libc call at all (errno
// and every other thread-local belong to the parent thread; setuid's wrapper
// would try to change the credentials of the parent's threads), and no
// sanitizer instrumentation.
__attribute__((noinline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined,
               no_stack_protector)) int
ChildMain(void* p) {
  ChildArgs* a = static_cast<ChildArgs*>(p);
  ChildStep step = ChildStep::kNone;
  long r = 0;
  // Every signal is still blocked: put the dispositions back to their
  // defaults first, so no handler of the daemon can run in the child.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction sa = {nullptr, 0, nullptr, 0};
    RawSyscall(SYS_rt_sigaction, sig, Arg(&sa), 0, sizeof(uint64_t));
  }
  if (a->new_group && (r = RawSyscall(SYS_setpgid, 0, 0)) != 0) {
    step = ChildStep::kSetpgid;
    goto fail;
  }
  if (a->set_cred) {
    if ((r = RawSyscall(SYS_setgroups, 0, 0)) != 0) {
      step = ChildStep::kSetgroups;
      goto fail;
    }
    if ((r = RawSyscall(SYS_setgid, a->gid)) != 0) {
      step = ChildStep::kSetgid;
      goto fail;
    }
    if ((r = RawSyscall(SYS_setuid, a->uid)) != 0) {
      step = ChildStep::kSetuid;
      goto fail;
    }
  }
  if (a->dir != nullptr && (r = RawSyscall(SYS_chdir, Arg(a->dir))) != 0) {
    step = ChildStep::kChdir;
    goto fail;
  }
  for (int i = 0; i < 3; ++i) {
    int src = a->fds[i];
    if (src < 0) continue;
    // The parent made every source >= 3, so no dup overwrites a later source.
    if ((r = RawSyscall(SYS_dup3, src, i, 0)) < 0) {
      step = ChildStep::kDup;
      goto fail;
    }
  }
  // Everything above 2 is closed by the exec, the report pipe included (it
  // stays usable until then).
  if (RawSyscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < a->close_limit; ++fd) {
      if (fd != a->report_fd) RawSyscall(SYS_close, fd);
    }
  }
  {
    uint64_t empty = 0;
    RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&empty), 0, sizeof(uint64_t));
  }
  r = RawSyscall(SYS_execve, Arg(a->path), Arg(a->argv), Arg(a->envp));
  step = ChildStep::kExec;
fail : {
  ChildReport report = {static_cast<int>(step), r < 0 ? static_cast<int>(-r) : EINVAL};
  while (RawSyscall(SYS_write, a->report_fd, Arg(&report), sizeof report) == -EINTR) {
  }
}
  RawSyscall(SYS_exit_group, 127);
  return 127;
}

constexpr size_t kChildStackSize = 64 * 1024;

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

// ---- LaunchedChild ----

LaunchedChild::LaunchedChild(ChildSpec spec) : spec_(std::move(spec)) {}

LaunchedChild::~LaunchedChild() { (void)Finish(); }

Result<std::unique_ptr<LaunchedChild>> LaunchChild(ChildSpec spec) {
  std::unique_ptr<LaunchedChild> c(new LaunchedChild(std::move(spec)));
  if (Error err = c->Launch()) return err;
  return c;
}

Error LaunchedChild::Launch() {
  const ChildSpec& spec = spec_;
  argv_.reserve(spec.argv.size() + 1);
  for (const std::string& s : spec.argv) argv_.push_back(const_cast<char*>(s.c_str()));
  argv_.push_back(nullptr);
  envp_.reserve(spec.envp.size() + 1);
  for (const std::string& s : spec.envp) envp_.push_back(const_cast<char*>(s.c_str()));
  envp_.push_back(nullptr);

  args_ = std::make_unique<ChildArgs>();
  ChildArgs& args = *args_;
  args.path = spec.path.c_str();
  args.argv = argv_.data();
  args.envp = envp_.data();
  args.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  args.set_cred = spec.cred.has_value();
  args.uid = spec.cred ? spec.cred->Uid : 0;
  args.gid = spec.cred ? spec.cred->Gid : 0;
  args.new_group = spec.new_group;
  struct rlimit rl;
  args.close_limit = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536)
                         ? static_cast<int>(rl.rlim_cur)
                         : 65536;

  // Sources below 3 (possible when the daemon itself was started without
  // them) are moved up first, so that placing one never overwrites another.
  // The child has its own copy of the descriptor table from the clone on, so
  // these may close as soon as this returns.
  UniqueFd moved[3];
  const int srcs[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    args.fds[i] = srcs[i];
    if (srcs[i] >= 0 && srcs[i] < 3) {
      moved[i].Reset(fcntl(srcs[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i].Valid()) return SysError("dup standard descriptors", errno);
      args.fds[i] = moved[i].Get();
    }
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return SysError("fork/exec " + spec.path, errno);
  report_r_.Reset(report[0]);
  UniqueFd report_w(report[1]);
  if (report_w.Get() < 3) {
    report_w.Reset(fcntl(report_w.Get(), F_DUPFD_CLOEXEC, 3));
    if (!report_w.Valid()) return SysError("fork/exec " + spec.path, errno);
  }
  args.report_fd = report_w.Get();

#if !HUX_SPAWN_FORK
  stack_ = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) {
    stack_ = nullptr;
    return SysError("fork/exec " + spec.path, errno);
  }
#endif

  // All signals stay blocked across the start: the child begins with a full
  // mask and empties it only right before execve.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int saved_errno = errno;
#if HUX_SPAWN_FORK
  pid_t pid = fork();
  if (pid == 0) ChildMain(&args);
#else
  // No CLONE_VFORK: this thread goes on while the child runs its set-up and
  // exec on its own stack. Everything the child reads is owned by this object
  // and stays unchanged until Finish has seen the outcome.
  pid_t pid =
      clone(ChildMain, static_cast<char*>(stack_) + kChildStackSize, CLONE_VM | SIGCHLD, &args);
#endif
  int start_errno = errno;
  errno = saved_errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    report_r_.Reset();
    return SysError("fork/exec " + spec.path, start_errno);
  }
  pid_ = pid;
  return Error();
}

Result<pid_t> LaunchedChild::Finish() {
  if (finished_) return outcome_;
  finished_ = true;
  if (pid_ > 0) {
    // End of file: the exec succeeded. A report: the child failed before it
    // and exits with 127; collect it here, so it never reaches a reaping pass.
    ChildReport failed{};
    ssize_t n;
    do {
      n = read(report_r_.Get(), &failed, sizeof failed);
    } while (n < 0 && errno == EINTR);
    report_r_.Reset();
    if (n == static_cast<ssize_t>(sizeof failed)) {
      int status = 0;
      while (waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {
      }
      outcome_ = StepError(spec_, static_cast<ChildStep>(failed.step), failed.err);
    } else {
      outcome_ = pid_;
    }
  }
  // The child has left this memory: it runs another program, or it is gone.
  if (stack_ != nullptr) {
    munmap(stack_, kChildStackSize);
    stack_ = nullptr;
  }
  return outcome_;
}

Result<pid_t> StartChild(const ChildSpec& spec) {
  Result<std::unique_ptr<LaunchedChild>> c = LaunchChild(spec);
  if (!c.ok()) return c.error();
  return (*c)->Finish();
}

}  // namespace hux::process
