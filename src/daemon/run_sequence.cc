#include "daemon/run_sequence.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/exit_codes.h"
#include "daemon/hookstages.h"
#include "daemon/run_steps.h"
#include "process/reaper.h"
#include "services/notify_dir.h"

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

class RunSequence {
 public:
  RunSequence(const Context& ctx, modes::Mode mode, const Options& opts, RunPolicy& policy)
      : parent_(ctx), c_(opts, mode), policy_(policy), traits_(policy.Traits()) {}

  int Run() {
    Error err = StartUp();
    if (!err) err = policy_.Operate(c_);
    return End(err);
  }

 private:
  // Steps 1 to 17; nothing once the start-up is complete.
  Error StartUp();
  // Steps 1 to 5: what every way out stops last.
  Error StartBase();
  // Steps 6 to 10.
  Error LoadAndRunHooks();
  // Step 11.
  Error Exec();
  // Steps 12 to 14.
  Error StartServices();
  // Steps 15 to 17.
  Error StartEndpoints();
  // Pushes the stop of what was just started.
  Teardown::Id OnStop(std::function<void(Ending)> stop);
  // A stop request that ends the start-up: the DEBUG line (with the daemon
  // context's error) and the error that ends the run with 0.
  Error Canceled(const char* line);

  // The run's end, by err (absent when the policy's part has returned).
  int End(const Error& err);
  Ending EndingFor(const Error& err) const;
  StopStyle Style(Ending e) const { return e == Ending::kEnd ? traits_.endStyle : StopStyle{}; }

  // The stop of the services, then of every process group left.
  Error StopServices(Ending e);
  // The supervision tasks' end after the services' stop.
  void WaitMonitors(Duration bound);
  // The end's one deadline for the log, made the first time (once the
  // children and the process manager have stopped), and the end of the
  // children's output by it. Any thread: a shutdown request's task may stop
  // the process manager.
  const quillet::EndDeadline& LogEnd();
  void EndOutput() { c_.processMgr->EndOutput(LogEnd()); }

  const Context parent_;
  // Declared before the components: a shutdown request's task, which the
  // API servers join when they go, may still be running a stop.
  Teardown teardown_;
  RunComponents c_;
  RunPolicy& policy_;
  const ModeTraits& traits_;

  Teardown::Id signalsStop_ = 0;
  Teardown::Id processMgrStop_ = 0;
  // Everything pushed up to the pid file's stop is the way out, unwound
  // last on every end.
  size_t wayOut_ = 0;
  bool servicesStop_ = false;  // the services' stop has been pushed
  std::mutex logEndMu_;
  std::optional<quillet::EndDeadline> logEnd_;  // guarded by logEndMu_
};

const quillet::EndDeadline& RunSequence::LogEnd() {
  std::lock_guard<std::mutex> l(logEndMu_);
  if (!logEnd_) logEnd_.emplace();
  return *logEnd_;
}

Error RunSequence::StartUp() {
  if (Error err = StartBase()) return err;
  if (Error err = LoadAndRunHooks()) return err;
  // Exec mode never reaches the services.
  if (traits_.runsExec && c_.opts.ExecMode) return Exec();
  if (Error err = StartServices()) return err;
  return StartEndpoints();
}

Teardown::Id RunSequence::OnStop(std::function<void(Ending)> stop) {
  return teardown_.Push([stop = std::move(stop)](Ending e) {
    stop(e);
    return Error();
  });
}

Error RunSequence::StartBase() {
  // 1. The daemon context: ends with the first SIGTERM or SIGINT.
  c_.signalHandler = signals::NewHandler();
  std::tie(c_.dctx, c_.cancel) = c_.signalHandler->Start(parent_);
  signalsStop_ = OnStop([this](Ending) {
    c_.cancel();
    c_.signalHandler->Stop();
  });

  // 2. The process manager: the only spawner and reaper.
  c_.processMgr = process::NewManager();
  if (Error err = c_.processMgr->Start(c_.dctx)) {
    c_.Log().Errorf("Failed to start process manager: %v", err);
    return WithExitCode(err, kExitSetupFailed);
  }
  // The daemon context has usually ended by the time this runs: its values
  // serve the log lines, and the stop bounds itself with T.
  processMgrStop_ = OnStop([this](Ending) {
    stopProcessManager(WithoutCancel(c_.dctx), c_.processMgr, c_.shutdownTimeout);
    EndOutput();
  });

  // 3. One token registry for the run; orphans of descendants come to us.
  c_.registry = authtoken::NewRegistry();
  if (Error err = process::SetSubreaper(c_.dctx)) c_.Log().Warnf(traits_.subreaperWarning, err);

  // 4. The pid file.
  LogPIDStatus(c_.dctx);
  Result<std::unique_ptr<PIDFile>> pid_file = CreatePIDFile(c_.dctx, c_.opts.RunDir);
  if (!pid_file.ok()) return pid_file.error();
  c_.pidFile = std::move(*pid_file);
  OnStop([this](Ending) { (void)c_.pidFile->Remove(); });
  wayOut_ = teardown_.Size();

  // 5. Announce the run.
  {
    json data = json::object();
    data["pid"] = static_cast<int64_t>(getpid());
    data["ci_mode"] = c_.opts.CIMode;
    c_.Emit("system.startup", events::kPhaseInit, std::move(data));
  }
  c_.Log().Infof(traits_.startLine, c_.opts.Version.Version, static_cast<int64_t>(getpid()));
  logVersionInfo(c_.dctx, c_.opts.Version);
  logRootStatus(c_.dctx);
  return Error();
}

Error RunSequence::LoadAndRunHooks() {
  // 6. Our own supervisor, when it asked for readiness; never fails the run.
  c_.notifier = initSdNotifier(c_.dctx);
  OnStop([this](Ending) {
    if (Error err = c_.notifier.Close()) {
      c_.Log().Warnf("Failed to close sd-notify connection: %v", err);
    }
  });

  // 7. The configuration; the daemon never starts with part of it.
  Result<config::LoadResult> load = loadConfiguration(c_.dctx, c_.opts);
  if (!load.ok()) return load.error();
  c_.load = std::move(*load);
  if (traits_.stopRequestEndsStartUp && c_.dctx.Ended()) {
    return Canceled("Startup canceled after configuration load: %v");
  }

  // 8. The hook notify socket: hooks log and report through it.
  Result<std::shared_ptr<notify::Socket>> sock = setupNotifySocket(c_.dctx, c_.registry, c_.opts);
  if (!sock.ok()) return sock.error();
  c_.notifySocket = std::move(*sock);
  OnStop([this](Ending e) {
    closeNotifySocket(c_.dctx, c_.notifySocket, c_.opts, Style(e).announce);
  });

  // 9. The hook runner.
  Result<std::shared_ptr<hooks::Executor>> ex =
      createHookExecutor(c_.dctx, c_.notifySocket.get(), c_.processMgr, c_.registry, c_.opts);
  if (!ex.ok()) return ex.error();
  c_.executor = std::move(*ex);

  // 10. The hook set-env API, through which hooks publish values, for the
  // pre-service hook stages; a failed stage has closed the notify socket.
  // Then nothing listens on the control socket until the main API does.
  Result<std::unique_ptr<api::Server>> setenv = setupHookSetEnvServer(
      c_.dctx, c_.executor, c_.notifySocket, c_.processMgr, c_.registry, c_.opts);
  if (!setenv.ok()) return setenv.error();
  c_.setEnvAPI = std::move(*setenv);
  const Teardown::Id setenv_stop =
      OnStop([this](Ending) { stopHookSetEnvServer(c_.dctx, c_.setEnvAPI.get()); });
  Error hooks_err = runPreServiceHooks(c_.dctx, *c_.executor, c_.notifySocket, c_.opts);
  teardown_.RunNow(setenv_stop, Ending::kStartupFailed);
  if (hooks_err && traits_.reportsFailedHookStages) policy_.Report(c_, ExitCodeOf(hooks_err));
  return hooks_err;
}

Error RunSequence::StartServices() {
  // The directory of the services' notify sockets: made by the daemon
  // itself, and removed once the services have gone.
  Result<HeldDir> notify_dir = services::PrepareNotifyDirectory(c_.opts.RunDir);
  if (!notify_dir.ok()) {
    c_.Log().Errorf("Failed to prepare notify directory: %v", notify_dir.error());
    return WithExitCode(notify_dir.error(), kExitSetupFailed);
  }
  OnStop([this](Ending) { services::RemoveNotifyDirectory(c_.opts.RunDir); });

  // 12. The service manager with every service registered.
  Result<std::shared_ptr<services::Manager>> mgr =
      createServiceManager(c_.dctx, c_.load, *c_.executor, c_.processMgr, c_.registry, c_.opts);
  if (!mgr.ok()) return mgr.error();
  c_.services = std::move(*mgr);
  if (traits_.limitsRestarts) c_.services->SetCIMaxRestarts(c_.opts.CIMaxRestarts);

  // 13. The syslog receiver before the services, so that a service that
  // logs through it from its first line on loses nothing; the services'
  // syslog lines carry their names.
  Result<std::unique_ptr<syslog::Server>> syslog = setupSyslogServer(c_.dctx, c_.services, c_.opts);
  if (!syslog.ok()) return syslog.error();
  c_.syslog = std::move(*syslog);
  OnStop([this](Ending e) {
    // After a stop request the daemon context's end has stopped the
    // receiver already; this waits for that stop to finish.
    stopSyslogServer(c_.dctx, c_.syslog.get(), Style(e).announce);
  });

  // 14. The services. From here on they are stopped on every way out, also
  // when none is started now: the API may start them later.
  teardown_.Push([this](Ending e) { return StopServices(e); });
  servicesStop_ = true;
  const bool start = c_.mode != modes::Mode::kDisableServices;
  if (start) {
    startServices(c_.dctx, *c_.services, c_.opts.EventCallback, c_.opts);
  } else {
    c_.Log().Infof(traits_.servicesSkippedLine, "HUX_DISABLE_SERVICES");
    c_.Emit("service.skipped", events::kPhaseServices);
  }
  if (Error err = policy_.CheckServices(c_, start)) return err;
  if (traits_.stopRequestEndsStartUp && c_.dctx.Ended()) {
    return Canceled("Startup canceled after service setup: %v");
  }
  return Error();
}

Error RunSequence::StartEndpoints() {
  // 15. The timer scheduler, with the values hooks have published so far.
  Result<std::shared_ptr<timers::Scheduler>> sched =
      setupTimers(c_.dctx, c_.load, *c_.executor, c_.processMgr, c_.registry, c_.opts);
  if (!sched.ok()) return sched.error();
  c_.timers = std::move(*sched);
  OnStop([this](Ending e) { stopTimers(c_.dctx, c_.timers, Style(e).announce); });

  // 16. The health monitor, its periodic loop not yet started, and its
  // endpoint.
  Result<HealthSetup> health = setupHealthMonitoring(c_.dctx, c_.executor, c_.notifier, c_.opts);
  if (!health.ok()) return health.error();
  c_.monitor = std::move(health->monitor);
  c_.healthEndpoint = std::move(health->endpoint);
  OnStop([this](Ending e) {
    stopHealthMonitoring(c_.dctx, c_.monitor, c_.healthEndpoint.get(), Style(e));
  });

  // 17. The control API over the full state provider, and the CI API
  // beside it; from now on set-env is refused, and a shutdown request ends
  // the run.
  StateProviderConfig settings;
  settings.ServiceManager = c_.services;
  settings.TimerScheduler = c_.timers;
  settings.HookExecutor = c_.executor;
  settings.HealthMonitor = c_.monitor;
  settings.NotifySocket = c_.notifySocket;
  settings.StartTime = std::chrono::system_clock::now();
  settings.SvcEmit = c_.opts.EventCallback;
  settings.ProcessMgr = c_.processMgr;
  settings.Registry = c_.registry;
  c_.provider = newAPIStateProvider(c_.dctx, std::move(settings), c_.opts);
  Result<std::unique_ptr<api::Server>> main_api = startMainAPIServer(c_.dctx, c_.provider, c_.opts);
  if (!main_api.ok()) return main_api.error();
  c_.mainAPI = std::move(*main_api);
  // One stop for both servers, the main one first: the CI one joins it once
  // it has started.
  OnStop([this](Ending e) { stopAPIServers(c_.dctx, c_.mainAPI.get(), c_.ciAPI.get(), Style(e)); });
  if (traits_.servesCIAPI) {
    Result<std::unique_ptr<api::Server>> ci_api = startCIAPIServer(c_.dctx, c_.provider, c_.opts);
    if (!ci_api.ok()) return ci_api.error();
    c_.ciAPI = std::move(*ci_api);
  }
  c_.provider->MarkHooksComplete();
  if (traits_.shutdownRequestStopsAtOnce) {
    // The request's own task stops the process manager and ends the daemon
    // context; the run goes on and fails at its next step.
    c_.provider->SetShutdownFunc([this] {
      teardown_.RunNow(processMgrStop_, Ending::kEnd);
      teardown_.RunNow(signalsStop_, Ending::kEnd);
    });
  } else {
    c_.provider->SetShutdownFunc(c_.cancel);
  }
  return Error();
}

Error RunSequence::Exec() {
  auto log = c_.Log();
  // Nothing reads the notify socket once the command runs: its file goes.
  closeNotifySocket(c_.dctx, c_.notifySocket, c_.opts, true);
  const std::vector<std::string>& args = c_.opts.Args;
  if (args.empty()) {
    log.Errorf("Exec mode requires command-line arguments");
    return WithExitCode(NewError("exec mode requires command-line arguments"),
                        kExitComponentFailed);
  }
  log.Infof("Exec mode: hooks complete, executing command via exec()");
  const std::string& name = args.front();
  {
    json rest = json::array();
    for (size_t i = 1; i < args.size(); ++i) rest.push_back(args[i]);
    json data = json::object();
    data["command"] = name;
    data["args"] = std::move(rest);
    c_.Emit("system.exec.start", events::kPhaseShutdown, std::move(data));
  }

  const char* path_env = std::getenv("PATH");
  Result<std::string> path = FindExecutable(name, path_env ? path_env : "");
  if (!path.ok()) {
    log.Errorf("Failed to find executable %s: %v", name, path.error());
    return WithExitCode(path.error(), kExitComponentFailed);
  }
  if (Error err = c_.pidFile->Remove()) {
    log.Errorf("Failed to remove PID file before exec: %v", err);
    return WithExitCode(err, kExitComponentFailed);
  }
  // A stop request that came during the last hooks must not be lost: the
  // command would run although the daemon was told to stop. On a busy
  // machine the signal handler's thread may not have read it yet.
  if (TakePendingStopRequest()) c_.cancel();
  if (c_.dctx.Ended()) return Canceled("Startup canceled before exec: %v");
  // The hooks' lines that still wait for the log go to its writer, which
  // drains before the exec, both by the end's deadline.
  EndOutput();
  Error err = ExecReplace(*path, args, LogEnd());
  log.Errorf("Failed to exec %s: %v", *path, err);
  return WithExitCode(err, kExitComponentFailed);
}

Error RunSequence::Canceled(const char* line) {
  c_.Log().Debugf(line, c_.dctx.Err());
  return WithExitCode(ErrStartupCanceled(), kExitSuccess);
}

Ending RunSequence::EndingFor(const Error& err) const {
  if (!err) return Ending::kEnd;
  if (Is(err, ErrStartupCanceled()) && servicesStop_) return Ending::kStartupCanceled;
  if (traits_.failureEndsTheRun && c_.services) return Ending::kEnd;
  return Ending::kStartupFailed;
}

int RunSequence::End(const Error& err) {
  int code = ExitCodeOf(err);
  const Ending ending = EndingFor(err);
  if (ending != Ending::kStartupFailed) {
    if (ending == Ending::kEnd) code = policy_.Report(c_, code);
    const SteadyTime start = std::chrono::steady_clock::now();
    const int stopped = c_.services ? countServicesToStop(*c_.services) : 0;
    if (ending == Ending::kEnd) {
      policy_.BeginEnd(c_, stopped);
      notifySdStopping(c_.dctx, c_.notifier);
    }
    if (Error stop = teardown_.UnwindTo(wayOut_, ending)) code = ExitCodeOf(stop);
    json data = json::object();
    data["services_stopped"] = stopped;
    data["duration_ms"] = MillisSince(start);
    c_.Emit("system.shutdown.complete", events::kPhaseShutdown, std::move(data));
    if (ending == Ending::kEnd) policy_.EndComplete(c_, code);
  }
  teardown_.Unwind(ending);
  // The last step of the end: the log's writer by the same deadline, every
  // count ahead of the run's last line.
  quillet::DrainStderr(LogEnd());
  return code;
}

Error RunSequence::StopServices(Ending e) {
  Error result;
  Duration pm_bound = c_.shutdownTimeout;
  switch (e) {
    case Ending::kStartupFailed: {
      auto [c, cancel] = WithTimeout(c_.dctx, kFailureStopTimeout);
      c_.services->StopAll(c, c_.opts.EventCallback, false);
      cancel();
      WaitMonitors(MonitorWaitMin(c_.opts));
      break;
    }
    case Ending::kStartupCanceled: {
      // The daemon context's values without its end, bounded by T; the
      // supervision tasks get what is left of it, at most their usual wait.
      auto [c, cancel] = WithTimeout(WithoutCancel(c_.dctx), c_.shutdownTimeout);
      c_.services->StopAll(c, c_.opts.EventCallback, true);
      Duration left =
          c.Deadline() ? *c.Deadline() - std::chrono::steady_clock::now() : c_.shutdownTimeout;
      WaitMonitors(std::clamp(left, Duration::zero(), MonitorWaitMin(c_.opts)));
      cancel();
      break;
    }
    case Ending::kEnd:
      result = policy_.StopServicesAtEnd(c_);
      if (traits_.endProcessManagerBound > Duration::zero()) {
        pm_bound = traits_.endProcessManagerBound;
      }
      break;
  }
  // Every group still tracked: SIGTERM, SIGKILL after the bound.
  stopProcessManager(WithoutCancel(c_.dctx), c_.processMgr, pm_bound);
  EndOutput();
  return result;
}

void RunSequence::WaitMonitors(Duration bound) {
  if (!c_.services->WaitMonitors(bound)) {
    c_.Log().Warnf("Service monitors did not complete within timeout");
  }
}

}  // namespace

const Error& ErrStartupCanceled() {
  static const Error e = NewError("startup canceled");
  return e;
}

RunComponents::RunComponents(const Options& o, modes::Mode m)
    : opts(o), mode(m), shutdownTimeout(ShutdownTimeout(o)) {}

void RunComponents::Emit(const char* type, const char* phase, nlohmann::ordered_json data) const {
  if (!opts.EventCallback) return;
  events::EmitEvent(opts.EventCallback, events::NewEvent(type, phase, std::move(data)));
}

const notify::TestTracker* RunComponents::Tracker() const {
  return notifySocket ? notifySocket->TestTracker().get() : nullptr;
}

int RunDaemon(const Context& ctx, modes::Mode mode, const Options& opts, RunPolicy& policy) {
  return RunSequence(ctx, mode, opts, policy).Run();
}

}  // namespace hux::daemon
