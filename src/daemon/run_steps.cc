#include "daemon/run_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/paths.h"
#include "base/signal_hub.h"
#include "base/unique_fd.h"
#include "config/loader.h"
#include "daemon/exit_codes.h"
#include "daemon/hookstages.h"
#include "daemon/huxd.h"
#include "events/events.h"
#include "helpers/truthy.h"
#include "process/fd_limit.h"
#include "process/spawn.h"
#include "quillet/quillet.h"
#include "timers/calendar.h"

extern char** environ;

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

void Emit(const Options& opts, const char* type, const char* phase, json data) {
  if (!opts.EventCallback) return;
  events::EmitEvent(opts.EventCallback, events::NewEvent(type, phase, std::move(data)));
}

Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

}  // namespace

Duration ShutdownTimeout(const Options& opts) {
  return OrDefault(opts.ShutdownTimeout, kDefaultShutdownTimeout);
}
Duration ServiceStopCap(const Options& opts) {
  return OrDefault(opts.ServiceStopCap, kDefaultServiceStopCap);
}
Duration MonitorWaitMin(const Options& opts) {
  return OrDefault(opts.MonitorWaitMin, kDefaultMonitorWaitMin);
}

const Error& ErrCreateServiceManager() {
  static const Error e = NewError("create service manager");
  return e;
}

Result<config::LoadResult> loadConfiguration(const Context& ctx, const Options& opts) {
  auto log = quillet::FromContext(ctx);
  config::CalendarValidator validator = [](const std::string& expr) {
    return timers::ValidateCalendarExpr(expr);
  };
  Result<config::LoadResult> loaded =
      config::LoadConfigs(WithoutCancel(ctx), opts.ConfigDir, validator);
  if (!loaded.ok()) {
    log.Errorf("Failed to scan config directories: %v", loaded.error());
    return WithExitCode(loaded.error(), kExitConfigInvalid);
  }
  config::LoadResult& result = *loaded;
  if (!result.Errors.empty()) {
    for (const config::LoadError& le : result.Errors) {
      log.Errorf("Config error in %s: %v", le.File, le.Err);
      json data = json::object();
      data["file"] = le.File;
      data["error"] = le.Err.Text();
      Emit(opts, "system.config.error", events::kPhaseInit, std::move(data));
    }
    // Every error has been logged; this one only ends the run.
    return WithExitCode(Errorf("config errors in %d files", result.Errors.size()),
                        kExitConfigInvalid);
  }
  if (opts.EventCallback) {
    json services = json::array();
    for (const auto& s : result.Services) services.push_back(s->Name);
    json timers = json::array();
    for (const auto& t : result.Timers) timers.push_back(t->Name);
    json data = json::object();
    data["services_count"] = result.Services.size();
    data["timers_count"] = result.Timers.size();
    data["services"] = std::move(services);
    data["timers"] = std::move(timers);
    Emit(opts, "system.config.loaded", events::kPhaseInit, std::move(data));
  }
  log.Infof("Loaded %d services, %d timers", result.Services.size(), result.Timers.size());
  return loaded;
}

Result<std::shared_ptr<hooks::Executor>> createHookExecutor(
    const Context& ctx, const notify::Socket* notify_socket,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts) {
  hooks::ExecutorConfig cfg;
  cfg.ConfigDir = opts.ConfigDir;
  cfg.RunDir = opts.RunDir;
  cfg.CIMode = opts.CIMode;
  const char* debug_hooks = std::getenv("HUX_DEBUG_HOOKS");
  cfg.DebugHooks = helpers::IsTruthy(debug_hooks ? debug_hooks : "");
  if (notify_socket != nullptr) cfg.NotifySocketPath = notify_socket->Path();
  cfg.SocketPath = JoinPath(opts.RunDir, "huxd.sock");
  // Test hooks report through the CI API, wherever its socket lies.
  if (opts.CIMode) cfg.CISocketPath = opts.CISocketPath;
  cfg.ProcessMgr = pm;
  cfg.Registry = registry;
  Result<std::shared_ptr<hooks::Executor>> ex = hooks::NewExecutor(std::move(cfg));
  if (!ex.ok()) {
    Error err = Errorf("%w: create hook executor: %w", ErrHookFailed(), ex.error());
    quillet::FromContext(ctx).Errorf("Failed to create hook executor: %v", err);
    return WithExitCode(err, kExitComponentFailed);
  }
  return ex;
}

Result<std::shared_ptr<services::Manager>> createServiceManager(
    const Context& dctx, const config::LoadResult& load, const hooks::Executor& executor,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts) {
  modes::EnvMap sys = opts.Env ? *opts.Env : GetSystemEnv();
  auto system_env = std::make_shared<const services::EnvMap>(sys.begin(), sys.end());
  Result<std::shared_ptr<services::Manager>> mgr = services::NewManager(
      dctx, opts.RunDir, executor.GetEnvMaps(), std::move(system_env), pm, registry);
  if (!mgr.ok()) {
    Error err = Errorf("%w: create service manager: %w", ErrCreateServiceManager(), mgr.error());
    quillet::FromContext(dctx).Errorf("Failed to create service manager: %v", err);
    return WithExitCode(err, kExitComponentFailed);
  }
  (*mgr)->SetShutdownStopCap(ServiceStopCap(opts));
  for (const auto& cfg : load.Services) {
    // The loaded record is defaulted already, and applying the defaults again
    // changes nothing: the manager shares it rather than keeping a second
    // copy of every list.
    (*mgr)->RegisterService(cfg);
  }
  return mgr;
}

void startServices(const Context& ctx, services::Manager& mgr, const events::EventCallback& cb,
                   const Options& opts) {
  auto log = quillet::FromContext(ctx);
  const SteadyTime start = std::chrono::steady_clock::now();
  std::vector<std::string> names = mgr.GetServiceNames();
  std::sort(names.begin(), names.end());
  bool failed = false;
  for (const std::string& name : names) {
    if (Error err = mgr.StartService(ctx, name, cb)) {
      log.Errorf("Failed to start service %s: %v", name, err);
      if (!opts.CIMode) failed = true;
    }
  }
  if (names.empty() || failed) return;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  json data = json::object();
  data["services_count"] = names.size();
  data["startup_duration_ms"] = ms;
  Emit(opts, "service.all.healthy", events::kPhaseServices, std::move(data));
  if (opts.CIMode) {
    log.Infof("All %d services started (%dms)", names.size(), ms);
  } else {
    log.Infof("All %d services healthy (%dms)", names.size(), ms);
  }
}

int countServicesToStop(const services::Manager& mgr) {
  int n = 0;
  for (const std::string& name : mgr.GetServiceNames()) {
    std::optional<services::ServiceInfo> info = mgr.GetInfo(name);
    if (info && info->PID > 0) ++n;
  }
  return n;
}

void stopProcessManager(const Context& ctx, const std::shared_ptr<process::Manager>& pm,
                        Duration timeout) {
  if (!pm) return;
  if (timeout <= Duration::zero()) timeout = kDefaultShutdownTimeout;
  if (Error err = pm->Stop(ctx, timeout)) {
    quillet::FromContext(ctx).Warnf("Failed to stop process manager: %v", err);
  }
}

void logVersionInfo(const Context& ctx, const VersionInfo& v) {
  if (v.Version.empty()) return;
  quillet::FromContext(ctx).Debugf("Version: %s, Commit: %s, Branch: %s, BuildDate: %s", v.Version,
                                   v.Commit, v.Branch, v.BuildDate);
}

bool IsRootlessUidMap(std::string_view uid_map) {
  // The first line's three numbers: inside ID, outside ID, count.
  std::string text(uid_map.substr(0, uid_map.find('\n')));
  unsigned long inside = 0, outside = 0, count = 0;
  if (std::sscanf(text.c_str(), "%lu %lu %lu", &inside, &outside, &count) != 3) return false;
  return inside == 0 && outside != 0;
}

bool isRootless() {
  if (geteuid() != 0) return false;
  UniqueFd fd(open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char buf[256];
  ssize_t n;
  do {
    n = read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return IsRootlessUidMap(std::string_view(buf, static_cast<size_t>(n)));
}

void logRootStatus(const Context& ctx) {
  auto log = quillet::FromContext(ctx);
  if (isRootless()) {
    log.Infof("Running rootless (in user namespace)");
  } else if (uid_t uid = geteuid(); uid != 0) {
    log.Infof("Running as non-root (uid=%d)", static_cast<int64_t>(uid));
  } else {
    log.Infof("Running as root");
  }
}

Result<std::string> FindExecutable(const std::string& name, std::string_view path) {
  if (process::HasNul(name)) return Errorf("exec: %q: invalid argument", name);
  std::string found;
  if (name.find('/') != std::string::npos) {
    found = name;
  } else {
    Result<std::string> r = process::LookPath(name, path);
    if (!r.ok()) return r.error();
    found = *r;
  }
  // LookPath takes a name with "/" as it is; exec mode wants an executable
  // regular file either way, and says which check failed.
  struct stat st;
  if (stat(found.c_str(), &st) != 0) {
    return Errorf("exec: %q: %w", name, SysError("stat " + found, errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || access(found.c_str(), X_OK) != 0) {
    return Errorf("exec: %q: %w", name, SysError("stat " + found, EACCES));
  }
  return found;
}

namespace {

// The kernel's own sigaction record, for the signals the C library keeps for
// itself (32 and 33, below SIGRTMIN): its sigaction refuses them, yet an
// ignored one is inherited through exec like any other.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

bool RawSigaction(int sig, const KernelSigaction* act, KernelSigaction* old) {
  return syscall(SYS_rt_sigaction, sig, act, old, sizeof(uint64_t)) == 0;
}

// Takes every signal of held that is pending for the process or this thread,
// except SIGTERM and SIGINT. The daemon holds SIGHUP and SIGQUIT (so a stray
// one cannot end it) and SIGCHLD, and in exec mode nothing reads them: once
// unblocked with their default action, a pending SIGHUP or SIGQUIT would end
// the process before the command runs. SIGTERM and SIGINT stay: the caller
// has taken a pending one as a stop request (TakePendingStopRequest), and one
// that arrives after that ends the process instead of being lost.
void DiscardPendingSignals(sigset_t held) {
  sigdelset(&held, SIGTERM);
  sigdelset(&held, SIGINT);
  const timespec zero = {0, 0};
  while (sigtimedwait(&held, nullptr, &zero) > 0 || errno == EINTR) {
  }
}

}  // namespace

bool TakePendingStopRequest() { return SignalHub::Instance().ArrivedOrTake({SIGTERM, SIGINT}); }

Error ExecReplace(const std::string& path, const std::vector<std::string>& argv,
                  const quillet::EndDeadline& end) {
  for (const std::string& a : argv) {
    if (process::HasNul(a)) return SysError("exec " + path, EINVAL);
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // What the log still holds would vanish with the program: it is written
  // out as at the daemon's end, by the end's deadline.
  quillet::DrainStderr(end);

  // Dispositions first, while the daemon's signals are still blocked; then
  // the held signals nobody reads in exec mode are discarded, then the empty
  // mask. The mask and ignored dispositions survive execve, and every other
  // thread of the daemon ends with it.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction saved[NSIG] = {};
  bool changed[NSIG] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < SIGRTMIN)) continue;
    changed[sig] = sigaction(sig, &dfl, &saved[sig]) == 0;
  }
  const KernelSigaction kdfl = {};  // SIG_DFL, no flags, empty mask
  KernelSigaction ksaved[NSIG] = {};
  bool kchanged[NSIG] = {};
  for (int sig = 32; sig < SIGRTMIN && sig < NSIG; ++sig) {
    kchanged[sig] = RawSigaction(sig, &kdfl, &ksaved[sig]);
  }
  sigset_t empty, old_mask;
  sigemptyset(&empty);
  sigprocmask(SIG_BLOCK, nullptr, &old_mask);
  DiscardPendingSignals(old_mask);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  // The command gets the descriptor limit the daemon was started with. Set
  // at the last moment: the daemon's other threads run until the exec ends
  // them, and only that briefly under the lower limit.
  const bool restored = process::RestoreFdLimit();
  execve(path.c_str(), cargv.data(), environ);
  int err = errno;

  // Still the daemon: back to its limit, mask and dispositions.
  if (restored) process::RaiseFdLimit();
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (changed[sig]) sigaction(sig, &saved[sig], nullptr);
    if (kchanged[sig]) RawSigaction(sig, &ksaved[sig], nullptr);
  }
  return SysError("exec " + path, err);
}

}  // namespace hux::daemon
