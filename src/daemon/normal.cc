// The normal runner: the daemon's start-up in its fixed order, the main wait
// for the end of the daemon context, and the ordered shutdown.
//
// Every component is made on the main thread, one step after the other; a
// failing step ends the run with its exit code after the common teardown
// (pid file removed, process manager stopped, signal handler stopped, daemon
// context cancelled), which runs on every way out and touches only what was
// made. The endpoints (notify sockets, set-env API, syslog receiver, timer
// scheduler, health monitoring, API servers) each join the sequence as one
// start-up step and one shutdown step.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "authtoken/authtoken.h"
#include "daemon/endpoints.h"
#include "daemon/exit_codes.h"
#include "daemon/hookstages.h"
#include "daemon/pidfile.h"
#include "daemon/runner.h"
#include "daemon/runners.h"
#include "events/events.h"
#include "process/manager.h"
#include "process/reaper.h"
#include "quillet/quillet.h"
#include "services/manager.h"
#include "signals/handler.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

// The bound of the services' stop when a start-up step after them fails.
constexpr Duration kFailureStopTimeout = std::chrono::seconds(30);

int64_t MillisSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

class NormalRun {
 public:
  NormalRun(const Context& ctx, modes::Mode mode, const Options& opts)
      : parent_(ctx), mode_(mode), opts_(opts), T_(ShutdownTimeout(opts)) {}

  int Run() { return Finish(StartUp()); }

 private:
  void Emit(const char* type, const char* phase, json data = json::object()) const {
    if (!opts_.EventCallback) return;
    events::EmitEvent(opts_.EventCallback, events::NewEvent(type, phase, std::move(data)));
  }
  quillet::Entry Log() const { return quillet::FromContext(dctx_); }

  // The start-up up to the end of the ordered shutdown; returns the exit code.
  int StartUp();
  int Exec();
  int StartupCanceledAfterServices();
  // Teardowns of a failing endpoint step after the services started. The
  // hook notify socket is closed by the way out, whose close flag is still
  // set then.
  void CleanupTimerSetupFailure();
  void StopServicesAfterFailure();
  int PerformShutdown();
  // The teardown of every way out; returns code.
  int Finish(int code);

  const Context parent_;
  const modes::Mode mode_;
  const Options& opts_;
  const Duration T_;

  std::unique_ptr<signals::Handler> handler_;
  Context dctx_;
  CancelFunc cancel_;
  std::shared_ptr<process::Manager> pm_;
  bool pm_started_ = false;
  std::shared_ptr<authtoken::Registry> registry_;
  std::unique_ptr<PIDFile> pid_file_;
  config::LoadResult load_;
  std::shared_ptr<hooks::Executor> executor_;
  std::shared_ptr<services::Manager> services_;

  // The endpoints, each absent until its step has succeeded.
  sdnotify::Notifier notifier_;
  std::shared_ptr<notify::Socket> notify_;
  // Whether the way out closes the hook notify socket: from its creation to
  // the main wait, after which the ordered shutdown closes it.
  bool close_notify_ = false;
  std::unique_ptr<syslog::Server> syslog_;
  std::shared_ptr<timers::Scheduler> timers_;
  std::shared_ptr<health::Monitor> monitor_;
  std::unique_ptr<health::HTTPServer> health_;
  std::unique_ptr<api::Server> setenv_api_;
  std::unique_ptr<api::Server> api_;
  std::shared_ptr<stateProviderImpl> provider_;
};

int NormalRun::StartUp() {
  // The daemon context: ends with the first SIGTERM or SIGINT.
  handler_ = signals::NewHandler();
  std::tie(dctx_, cancel_) = handler_->Start(parent_);

  // The process manager: the only spawner and reaper.
  pm_ = process::NewManager();
  if (Error err = pm_->Start(dctx_)) {
    Log().Errorf("Failed to start process manager: %v", err);
    return kExitSetupFailed;
  }
  pm_started_ = true;

  // One token registry for the run; orphans of descendants come to us.
  registry_ = authtoken::NewRegistry();
  if (Error err = process::SetSubreaper(dctx_)) Log().Warnf("failed to set subreaper: %v", err);

  // The pid file.
  LogPIDStatus(dctx_);
  Result<std::unique_ptr<PIDFile>> pid_file = CreatePIDFile(dctx_, opts_.RunDir);
  if (!pid_file.ok()) return ExitCodeOf(pid_file.error());
  pid_file_ = std::move(*pid_file);

  // Announce the run.
  {
    json data = json::object();
    data["pid"] = static_cast<int64_t>(getpid());
    data["ci_mode"] = false;
    Emit("system.startup", events::kPhaseInit, std::move(data));
  }
  Log().Infof("huxd %s starting (pid=%d)", opts_.Version.Version, static_cast<int64_t>(getpid()));
  logVersionInfo(dctx_, opts_.Version);
  logRootStatus(dctx_);

  // Our own supervisor, when it asked for readiness; never fails the run.
  notifier_ = initSdNotifier(dctx_);

  // The configuration; the daemon never starts with part of it.
  Result<config::LoadResult> load = loadConfiguration(dctx_, opts_);
  if (!load.ok()) return ExitCodeOf(load.error());
  load_ = std::move(*load);

  // A stop request during the load ends the run cleanly.
  if (Error err = dctx_.Err()) {
    Log().Debugf("Startup canceled after configuration load: %v", err);
    return kExitSuccess;
  }

  // The hook notify socket: hooks log and report through it.
  Result<std::shared_ptr<notify::Socket>> sock = setupNotifySocket(dctx_, registry_, opts_);
  if (!sock.ok()) return ExitCodeOf(sock.error());
  notify_ = std::move(*sock);
  close_notify_ = true;

  // The hook runner.
  Result<std::shared_ptr<hooks::Executor>> ex =
      createHookExecutor(dctx_, notify_.get(), pm_, registry_, opts_);
  if (!ex.ok()) return ExitCodeOf(ex.error());
  executor_ = *ex;

  // The hook set-env API: hooks publish values through it.
  Result<std::unique_ptr<api::Server>> setenv =
      setupHookSetEnvServer(dctx_, executor_, notify_, pm_, registry_, opts_);
  if (!setenv.ok()) return ExitCodeOf(setenv.error());
  setenv_api_ = std::move(*setenv);

  // The pre-service hook stages; a failed one has closed the notify socket.
  // Then nothing listens on the control socket until the main API does.
  const Error hooks_err = runPreServiceHooks(dctx_, *executor_, notify_, opts_);
  stopHookSetEnvServer(dctx_, setenv_api_.get());
  if (hooks_err) return ExitCodeOf(hooks_err);

  // Exec mode never reaches the services.
  if (opts_.ExecMode) return Exec();

  // The service manager with every service registered.
  Result<std::shared_ptr<services::Manager>> mgr =
      createServiceManager(dctx_, load_, *executor_, pm_, registry_, opts_);
  if (!mgr.ok()) return ExitCodeOf(mgr.error());
  services_ = *mgr;

  // The syslog receiver before the services, so that a service that logs
  // through it from its first line on loses nothing; the services' syslog
  // lines carry their names.
  Result<std::unique_ptr<syslog::Server>> syslog = setupSyslogServer(dctx_, services_, opts_);
  if (!syslog.ok()) return ExitCodeOf(syslog.error());
  syslog_ = std::move(*syslog);

  // The services.
  if (mode_ == modes::Mode::kDisableServices) {
    Log().Infof("%s set, skipping service startup (services registered but not started)",
                "HUX_DISABLE_SERVICES");
    Emit("service.skipped", events::kPhaseServices);
  } else {
    startServices(dctx_, *services_, opts_.EventCallback, opts_);
  }

  // A stop request while the services started.
  if (dctx_.Ended()) return StartupCanceledAfterServices();

  // The timer scheduler, with the values hooks have published so far.
  Result<std::shared_ptr<timers::Scheduler>> sched =
      setupTimers(dctx_, load_, *executor_, pm_, registry_, opts_);
  if (!sched.ok()) {
    CleanupTimerSetupFailure();
    return ExitCodeOf(sched.error());
  }
  timers_ = *sched;

  // The health monitor and its endpoint.
  Result<HealthSetup> health = setupHealthMonitoring(dctx_, executor_, notifier_, opts_);
  if (!health.ok()) {
    timers_->Stop(dctx_);
    StopServicesAfterFailure();
    stopSyslogServer(dctx_, syslog_.get(), false);
    return ExitCodeOf(health.error());
  }
  monitor_ = std::move(health->monitor);
  health_ = std::move(health->endpoint);

  // The control API over the full state provider; from now on set-env is
  // refused, and a shutdown request ends the daemon context.
  StateProviderConfig settings;
  settings.ServiceManager = services_;
  settings.TimerScheduler = timers_;
  settings.HookExecutor = executor_;
  settings.HealthMonitor = monitor_;
  settings.NotifySocket = notify_;
  settings.StartTime = std::chrono::system_clock::now();
  settings.SvcEmit = opts_.EventCallback;
  settings.ProcessMgr = pm_;
  settings.Registry = registry_;
  provider_ = newAPIStateProvider(dctx_, settings, opts_);
  Result<std::unique_ptr<api::Server>> main_api = startMainAPIServer(dctx_, provider_, opts_);
  if (!main_api.ok()) {
    {
      auto [c, cancel_c] = WithTimeout(dctx_, kServerStopTimeout);
      if (Error err = health_->Stop(c)) Log().Warnf("Health HTTP server shutdown error: %v", err);
      cancel_c();
    }
    monitor_->Stop();
    timers_->Stop(dctx_);
    StopServicesAfterFailure();
    stopSyslogServer(dctx_, syslog_.get(), false);
    return ExitCodeOf(main_api.error());
  }
  api_ = std::move(*main_api);
  provider_->MarkHooksComplete();
  provider_->SetShutdownFunc(cancel_);

  // The periodic health checks, and a first check now.
  startHealthMonitor(dctx_, *monitor_);

  // The main wait: SIGTERM or SIGINT through the signal handler. From the
  // line on, a stop request takes the ordered shutdown (tests wait for it).
  close_notify_ = false;
  Log().Debugf("Startup complete, waiting for a stop request");
  dctx_.Done().Wait();

  // The ordered shutdown.
  return PerformShutdown();
}

int NormalRun::Exec() {
  // Nothing reads the notify socket once the command runs: its file goes.
  closeNotifySocket(dctx_, notify_, opts_, true);
  if (opts_.Args.empty()) {
    Log().Errorf("Exec mode requires command-line arguments");
    return kExitComponentFailed;
  }
  Log().Infof("Exec mode: hooks complete, executing command via exec()");
  const std::string& name = opts_.Args.front();
  {
    json args = json::array();
    for (size_t i = 1; i < opts_.Args.size(); ++i) args.push_back(opts_.Args[i]);
    json data = json::object();
    data["command"] = name;
    data["args"] = std::move(args);
    Emit("system.exec.start", events::kPhaseShutdown, std::move(data));
  }

  const char* path_env = std::getenv("PATH");
  Result<std::string> path = FindExecutable(name, path_env ? path_env : "");
  if (!path.ok()) {
    Log().Errorf("Failed to find executable %s: %v", name, path.error());
    return kExitComponentFailed;
  }
  if (Error err = pid_file_->Remove()) {
    Log().Errorf("Failed to remove PID file before exec: %v", err);
    return kExitComponentFailed;
  }
  // A stop request that came during the last hooks must not be lost: the
  // command would run although the daemon was told to stop. On a busy
  // machine the signal handler's thread may not have read it yet.
  if (TakePendingStopRequest()) cancel_();
  if (Error err = dctx_.Err()) {
    Log().Debugf("Startup canceled before exec: %v", err);
    return kExitSuccess;
  }
  Error err = ExecReplace(*path, opts_.Args);
  Log().Errorf("Failed to exec %s: %v", *path, err);
  return kExitComponentFailed;
}

int NormalRun::StartupCanceledAfterServices() {
  Log().Debugf("Startup canceled after service setup: %v", dctx_.Err());
  const SteadyTime start = std::chrono::steady_clock::now();
  const int stopped = countServicesToStop(*services_);

  // The daemon context's values without its end, bounded by T.
  auto [c, cancel_c] = WithTimeout(WithoutCancel(dctx_), T_);
  stopHookSetEnvServer(c, setenv_api_.get());
  services_->StopAll(c, opts_.EventCallback, true);
  Duration left = c.Deadline() ? *c.Deadline() - std::chrono::steady_clock::now() : T_;
  left = std::clamp(left, Duration::zero(), MonitorWaitMin(opts_));
  if (!services_->WaitMonitors(left)) {
    Log().Warnf("Service monitors did not complete within timeout");
  }
  closeNotifySocket(c, notify_, opts_, false);
  if (Error err = pm_->Stop(c, T_)) Log().Warnf("Failed to stop process manager: %v", err);
  cancel_c();
  // The daemon context's end has stopped the receiver already; this waits
  // for that stop to finish.
  stopSyslogServer(dctx_, syslog_.get(), false);
  if (Error err = notifier_.Close()) Log().Warnf("Failed to close sd-notify connection: %v", err);

  json data = json::object();
  data["services_stopped"] = stopped;
  data["duration_ms"] = MillisSince(start);
  Emit("system.shutdown.complete", events::kPhaseShutdown, std::move(data));
  return kExitSuccess;
}

void NormalRun::CleanupTimerSetupFailure() {
  StopServicesAfterFailure();
  if (!services_->WaitMonitors(MonitorWaitMin(opts_))) {
    Log().Warnf("Service monitors did not complete within timeout");
  }
  stopSyslogServer(dctx_, syslog_.get(), false);
}

void NormalRun::StopServicesAfterFailure() {
  auto [c, cancel_c] = WithTimeout(dctx_, kFailureStopTimeout);
  services_->StopAll(c, opts_.EventCallback, false);
  cancel_c();
}

int NormalRun::PerformShutdown() {
  const SteadyTime start = std::chrono::steady_clock::now();
  const int stopped = countServicesToStop(*services_);
  Log().Infof("Shutdown initiated");
  {
    json data = json::object();
    data["signal"] = "context_canceled";
    data["services_stopped"] = stopped;
    Emit("system.shutdown.initiated", events::kPhaseShutdown, std::move(data));
  }

  int result = kExitSuccess;
  const StopStyle announced{.announce = true,
                            .serverBound = kServerStopTimeout,
                            .quietServers = false,
                            .flushHealthEvents = false};
  notifySdStopping(dctx_, notifier_);
  stopAPIServers(dctx_, api_.get(), nullptr, announced);

  // Nothing new starts from here on: health checks, then timers.
  stopHealthMonitoring(dctx_, monitor_, health_.get(), announced);
  stopTimers(dctx_, timers_, true);

  // The services, stopped in parallel, each stop time-out capped; then
  // their supervision tasks, given at least a little time to finish. The
  // T-bounded context also bounds the close of the notify socket.
  const SteadyTime deadline = SaturatingAdd(std::chrono::steady_clock::now(), T_);
  auto [c, cancel_c] = WithTimeout(WithoutCancel(dctx_), T_);
  services_->StopAll(c, opts_.EventCallback, true);
  if (std::chrono::steady_clock::now() > deadline) {
    Log().Warnf("Shutdown exceeded %v timeout (services required force-kill)", T_);
    result = kExitShutdownTimeout;
  } else if (!services_->WaitAll(deadline - std::chrono::steady_clock::now())) {
    Log().Warnf("Some services did not stop within %v timeout", T_);
    result = kExitShutdownTimeout;
  }
  const Duration monitor_wait =
      std::max(Duration(deadline - std::chrono::steady_clock::now()), MonitorWaitMin(opts_));
  if (!services_->WaitMonitors(monitor_wait)) {
    Log().Warnf("Some service monitors did not complete within %v timeout",
                std::chrono::round<std::chrono::milliseconds>(monitor_wait));
  }

  // The process manager: SIGTERM to every group still tracked, SIGKILL
  // after T. The daemon context has ended: it serves for log lines only.
  pm_->Stop(dctx_, T_);

  closeNotifySocket(c, notify_, opts_, true);
  cancel_c();
  stopSyslogServer(dctx_, syslog_.get(), true);
  (void)notifier_.Close();

  json data = json::object();
  data["services_stopped"] = stopped;
  data["duration_ms"] = MillisSince(start);
  Emit("system.shutdown.complete", events::kPhaseShutdown, std::move(data));
  Log().Infof("huxd shutdown complete");
  return result;
}

int NormalRun::Finish(int code) {
  if (close_notify_) closeNotifySocket(dctx_, notify_, opts_, false);
  if (pid_file_) pid_file_->Remove();
  // The daemon context has usually ended by now; its values serve the log
  // lines, and the stop bounds itself with T.
  if (pm_started_) stopProcessManager(WithoutCancel(dctx_), pm_, T_);
  if (handler_) handler_->Stop();
  if (cancel_) cancel_();
  return code;
}

}  // namespace

int runNormalMode(const Context& ctx, modes::Mode mode, const Options& opts) {
  return NormalRun(ctx, mode, opts).Run();
}

}  // namespace hux::daemon
