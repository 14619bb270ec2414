#include "process/spawn.h"

#include <fcntl.h>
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
#include <string>
#include <unordered_set>

#include "base/format.h"
#include "base/paths.h"
#include "base/unique_fd.h"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the child start-up sequence is written for x86_64 and aarch64"
#endif

namespace hux::process {

namespace {

const Error& ErrExecNotFound() {
  static const Error e = NewError("executable file not found in $PATH");
  return e;
}
const Error& ErrExecDot() {
  static const Error e = NewError("cannot run executable found relative to current directory");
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

// What the child reads and, on failure, writes back. The parent is suspended
// (CLONE_VFORK) until the child has exec'd or exited, so plain fields suffice.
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
  // Written by the child on failure.
  int err;
  ChildStep step;
};

// Runs in the child, on its own stack, in the parent's memory. Only raw system
// calls: no allocation, no lock, no libc wrapper that keeps process-wide state
// (setuid's wrapper would try to change the credentials of the parent's
// threads), and no sanitizer instrumentation (its state is the parent's).
__attribute__((noinline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined,
               no_stack_protector)) int
ChildMain(void* p) {
  ChildArgs* a = static_cast<ChildArgs*>(p);
  // Every signal is still blocked: put the dispositions back to their
  // defaults first, so no handler of the daemon can run in the child.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction sa = {nullptr, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof(uint64_t));
  }
  if (a->new_group && syscall(SYS_setpgid, 0, 0) != 0) {
    a->step = ChildStep::kSetpgid;
    goto fail;
  }
  if (a->set_cred) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0) {
      a->step = ChildStep::kSetgroups;
      goto fail;
    }
    if (syscall(SYS_setgid, a->gid) != 0) {
      a->step = ChildStep::kSetgid;
      goto fail;
    }
    if (syscall(SYS_setuid, a->uid) != 0) {
      a->step = ChildStep::kSetuid;
      goto fail;
    }
  }
  if (a->dir != nullptr && syscall(SYS_chdir, a->dir) != 0) {
    a->step = ChildStep::kChdir;
    goto fail;
  }
  for (int i = 0; i < 3; ++i) {
    int src = a->fds[i];
    if (src < 0) continue;
    // The parent made every source >= 3, so no dup overwrites a later source.
    if (syscall(SYS_dup3, src, i, 0) < 0) {
      a->step = ChildStep::kDup;
      goto fail;
    }
  }
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < a->close_limit; ++fd) syscall(SYS_close, fd);
  }
  {
    uint64_t empty = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(uint64_t));
  }
  syscall(SYS_execve, a->path, a->argv, a->envp);
  a->step = ChildStep::kExec;
fail:
  a->err = errno;
  if (a->err == 0) a->err = EINVAL;
  syscall(SYS_exit_group, 127);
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
  if (name.empty()) return Errorf("exec: %q: %w", name, ErrExecNotFound());
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(pos, end - pos);
    pos = end + 1;
    std::string candidate = dir.empty() ? "./" + std::string(name) : JoinPath(dir, name);
    if (!IsExecutableFile(candidate)) continue;
    if (dir.empty() || dir[0] != '/') return Errorf("exec: %q: %w", name, ErrExecDot());
    return candidate;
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
  args.step = ChildStep::kNone;
  struct rlimit rl;
  args.close_limit = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536)
                         ? static_cast<int>(rl.rlim_cur)
                         : 65536;

  // Sources below 3 (possible when the daemon itself was started without
  // them) are moved up first, so that placing one never overwrites another.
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

  void* stack = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return SysError("fork/exec " + spec.path, errno);

  // All signals stay blocked across the clone: the child starts with a full
  // mask and empties it only right before execve.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int saved_errno = errno;
  pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStackSize,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int clone_errno = errno;
  errno = saved_errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kChildStackSize);

  if (pid < 0) return SysError("fork/exec " + spec.path, clone_errno);
  if (args.step != ChildStep::kNone) {
    // The child failed before exec and exits with 127; collect it here, so
    // it never reaches a reaping pass.
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    return StepError(spec, args.step, args.err);
  }
  return pid;
}

}  // namespace hux::process
