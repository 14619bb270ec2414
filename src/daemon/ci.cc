// The CI runner: one verification run for a build pipeline. It builds the
// same pieces as the normal runner in the same order, runs every hook stage
// (the test stages too), waits until the services are stable, runs the
// "tests" stage, one health check and a check of the timers, prints the CI
// report and ends with an exit code that says what failed. It never waits
// for a signal: a SIGTERM or SIGINT ends the daemon context, every later
// wait returns at once and the run ends through the first check that fails.
//
// Once the service manager exists every way out goes through Fail (or the
// passing end): the report, then a fast teardown with short bounds, then
// "system.shutdown.complete". Every way out removes the pid file and then
// runs the CI cancel (process manager stopped, daemon context ended, signal
// handler stopped), which is what leaves no process of the run behind.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "api/server.h"
#include "authtoken/authtoken.h"
#include "daemon/ci_summary.h"
#include "daemon/ci_waits.h"
#include "daemon/endpoints.h"
#include "daemon/exit_codes.h"
#include "daemon/hookstages.h"
#include "daemon/pidfile.h"
#include "daemon/runner.h"
#include "daemon/runners.h"
#include "daemon/state_provider.h"
#include "events/events.h"
#include "health/http.h"
#include "health/monitor.h"
#include "notify/socket.h"
#include "notify/tracker.h"
#include "process/manager.h"
#include "process/reaper.h"
#include "quillet/quillet.h"
#include "sdnotify/notifier.h"
#include "services/manager.h"
#include "signals/handler.h"
#include "syslog/server.h"
#include "timers/scheduler.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

// The teardown's bounds.
constexpr Duration kServerStop = std::chrono::seconds(2);
constexpr Duration kProcessManagerStop = std::chrono::seconds(2);
constexpr Duration kGroupKillPause = std::chrono::milliseconds(100);
constexpr Duration kMonitorWait = std::chrono::seconds(2);

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the first step builds, and the CI cancel over it. The cancel may be
// called again, also from another thread (a shutdown request through the
// API): a call after the first waits for it and then does nothing more.
struct ciInfrastructure {
  std::unique_ptr<signals::Handler> sigHandler;
  std::shared_ptr<process::Manager> processMgr;
  std::shared_ptr<authtoken::Registry> authRegistry;
  std::unique_ptr<PIDFile> pidFile;
  Context dctx;
  CancelFunc cancel;
  Duration shutdownTimeout{0};

  void ciCancel() {
    std::lock_guard<std::mutex> l(cancelMu);
    if (canceled) return;
    canceled = true;
    // The daemon context has usually ended by now: its values serve the log
    // lines, and the stop bounds itself.
    stopProcessManager(WithoutCancel(dctx), processMgr, shutdownTimeout);
    if (cancel) cancel();
    if (sigHandler) sigHandler->Stop();
  }

  std::mutex cancelMu;
  bool canceled = false;  // guarded by cancelMu
};

// The signal handler, the process manager, the token registry and the pid
// file. 0, or 3 after undoing what was made.
int initCIInfrastructure(const Context& ctx, const Options& opts, ciInfrastructure& infra) {
  infra.sigHandler = signals::NewHandler();
  std::tie(infra.dctx, infra.cancel) = infra.sigHandler->Start(ctx);
  infra.shutdownTimeout = ShutdownTimeout(opts);
  auto log = quillet::FromContext(infra.dctx);

  auto pm = process::NewManager();
  if (Error err = pm->Start(infra.dctx)) {
    log.Errorf("Failed to start process manager: %v", err);
    infra.canceled = true;
    infra.cancel();
    infra.sigHandler->Stop();
    return kExitSetupFailed;
  }
  infra.processMgr = pm;

  infra.authRegistry = authtoken::NewRegistry();
  if (Error err = process::SetSubreaper(infra.dctx)) {
    log.Warnf("failed to set subreaper during CI initialization: %v", err);
  }
  LogPIDStatus(infra.dctx);
  Result<std::unique_ptr<PIDFile>> pid_file = CreatePIDFile(infra.dctx, opts.RunDir);
  if (!pid_file.ok()) {
    infra.ciCancel();
    return ExitCodeOf(pid_file.error());
  }
  infra.pidFile = std::move(*pid_file);
  return kExitSuccess;
}

class CIRun {
 public:
  CIRun(const Context& ctx, modes::Mode mode, const Options& opts)
      : parent_(ctx), mode_(mode), opts_(opts) {}

  int Run() {
    int code = initCIInfrastructure(parent_, opts_, infra_);
    if (code != 0) return code;
    dctx_ = infra_.dctx;
    code = StartUp();
    // Every way out from here on.
    if (close_notify_) closeNotifySocket(dctx_, notify_, opts_, false);
    infra_.pidFile->Remove();
    infra_.ciCancel();
    return code;
  }

 private:
  void Emit(const char* type, const char* phase, json data = json::object()) const {
    if (!opts_.EventCallback) return;
    events::EmitEvent(opts_.EventCallback, events::NewEvent(type, phase, std::move(data)));
  }
  quillet::Entry Log() const { return quillet::FromContext(dctx_); }
  const notify::TestTracker* Tracker() const {
    return notify_ ? notify_->TestTracker().get() : nullptr;
  }

  int StartUp();
  // Report, teardown and the closing event; returns code.
  int fail(int code);
  // (services stopped, time taken).
  std::pair<int, Duration> cleanup();
  void emitShutdownComplete(int stopped, Duration took);
  void terminateServicesImmediate();
  int checkCITimerFailures();
  // 0 while no service has failed, been killed or blocked; otherwise 6 when
  // one never became ready, else 5, after its ERROR line.
  int serviceFailureCode(const std::vector<services::ServiceInfo>& records) const;
  // The report, its summary line and the "ci.summary" event, all over one
  // reading; returns the run's exit code: code, or, when code is 0, what
  // that reading of the services gives.
  int printCISummary(const services::Manager* mgr, int code);

  const Context parent_;
  const modes::Mode mode_;
  const Options& opts_;

  ciInfrastructure infra_;
  Context dctx_;
  config::LoadResult load_;
  std::shared_ptr<hooks::Executor> executor_;
  // The hook notify socket, which owns the run's test tracker.
  std::shared_ptr<notify::Socket> notify_;
  // Whether the way out closes the hook notify socket: until the service
  // manager exists, after which the teardown closes it.
  bool close_notify_ = false;

  // What has been set up so far, each absent until its step has succeeded.
  std::shared_ptr<services::Manager> services_;
  std::shared_ptr<timers::Scheduler> timers_;
  std::shared_ptr<health::Monitor> monitor_;
  std::unique_ptr<health::HTTPServer> health_;
  sdnotify::Notifier notifier_;
  std::unique_ptr<syslog::Server> syslog_;
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<api::Server> ci_api_;
  std::shared_ptr<stateProviderImpl> provider_;
};

int CIRun::StartUp() {
  {
    json data = json::object();
    data["pid"] = static_cast<int64_t>(getpid());
    data["ci_mode"] = true;
    Emit("system.startup", events::kPhaseInit, std::move(data));
  }
  Log().Infof("huxd %s starting in CI mode (pid=%d)", opts_.Version.Version,
              static_cast<int64_t>(getpid()));
  logVersionInfo(dctx_, opts_.Version);
  logRootStatus(dctx_);
  // Our own supervisor, when it asked for readiness; never fails the run.
  notifier_ = initSdNotifier(dctx_);

  Result<config::LoadResult> load = loadConfiguration(dctx_, opts_);
  if (!load.ok()) return ExitCodeOf(load.error());
  load_ = std::move(*load);

  Result<std::shared_ptr<notify::Socket>> sock =
      setupNotifySocket(dctx_, infra_.authRegistry, opts_);
  if (!sock.ok()) return ExitCodeOf(sock.error());
  notify_ = std::move(*sock);
  close_notify_ = true;

  Result<std::shared_ptr<hooks::Executor>> ex =
      createHookExecutor(dctx_, notify_.get(), infra_.processMgr, infra_.authRegistry, opts_);
  if (!ex.ok()) return ExitCodeOf(ex.error());
  executor_ = *ex;

  // The hook set-env API, for the pre-service hooks only.
  Result<std::unique_ptr<api::Server>> setenv = setupHookSetEnvServer(
      dctx_, executor_, notify_, infra_.processMgr, infra_.authRegistry, opts_);
  if (!setenv.ok()) return ExitCodeOf(setenv.error());

  // All five stages before the services, the test stages included.
  const Error hooks_err = runPreServiceHooks(dctx_, *executor_, notify_, opts_);
  stopHookSetEnvServer(dctx_, setenv->get());
  if (hooks_err) return printCISummary(nullptr, ExitCodeOf(hooks_err));

  Result<std::shared_ptr<services::Manager>> mgr =
      createServiceManager(dctx_, load_, *executor_, infra_.processMgr, infra_.authRegistry, opts_);
  if (!mgr.ok()) return ExitCodeOf(mgr.error());
  services_ = *mgr;
  services_->SetCIMaxRestarts(opts_.CIMaxRestarts);
  // Every later failure ends through the teardown, which closes the socket.
  close_notify_ = false;

  // The syslog receiver before the services, so that their first lines
  // reach it.
  Result<std::unique_ptr<syslog::Server>> syslog = setupSyslogServer(dctx_, services_, opts_);
  if (!syslog.ok()) return fail(ExitCodeOf(syslog.error()));
  syslog_ = std::move(*syslog);

  // The services, then the wait until they are stable.
  if (mode_ == modes::Mode::kDisableServices) {
    Log().Infof("%s set in CI mode, skipping service startup", "HUX_DISABLE_SERVICES");
    Emit("service.skipped", events::kPhaseServices);
  } else {
    startServices(dctx_, *services_, opts_.EventCallback, opts_);
    if (opts_.CIMaxRestarts > 0 && !services_->GetServiceNames().empty()) {
      waitForCIServicesStable(dctx_, *services_);
    }
    auto [failed, health] = checkServiceFailures(services_.get());
    if (health) {
      Log().Errorf("One or more services failed to reach healthy state within timeout");
      return fail(kExitServiceNotReady);
    }
    if (failed) {
      Log().Errorf("One or more services failed to start");
      return fail(kExitServiceFailed);
    }
  }

  // The services may have failed since, also when none was started here.
  {
    auto [failed, health] = checkServiceFailures(services_.get());
    if (health) {
      Log().Errorf("One or more services failed to reach healthy state within timeout");
      return fail(kExitServiceNotReady);
    }
    if (failed) {
      Log().Errorf("One or more services failed during CI startup (restart limit exceeded)");
      return fail(kExitServiceFailed);
    }
  }

  // The timer scheduler, with the values hooks have published so far.
  Result<std::shared_ptr<timers::Scheduler>> sched =
      setupTimers(dctx_, load_, *executor_, infra_.processMgr, infra_.authRegistry, opts_);
  if (!sched.ok()) return fail(ExitCodeOf(sched.error()));
  timers_ = *sched;

  // The health monitor, whose periodic loop never runs in CI mode, and its
  // endpoint.
  Result<HealthSetup> health = setupHealthMonitoring(dctx_, executor_, notifier_, opts_);
  if (!health.ok()) return fail(ExitCodeOf(health.error()));
  monitor_ = std::move(health->monitor);
  health_ = std::move(health->endpoint);

  // The main API and, beside it, the CI API through which test hooks report.
  StateProviderConfig settings;
  settings.ServiceManager = services_;
  settings.TimerScheduler = timers_;
  settings.HookExecutor = executor_;
  settings.HealthMonitor = monitor_;
  settings.NotifySocket = notify_;
  settings.StartTime = std::chrono::system_clock::now();
  settings.SvcEmit = opts_.EventCallback;
  settings.ProcessMgr = infra_.processMgr;
  settings.Registry = infra_.authRegistry;
  provider_ = newAPIStateProvider(dctx_, settings, opts_);
  Result<std::unique_ptr<api::Server>> main_api = startMainAPIServer(dctx_, provider_, opts_);
  if (!main_api.ok()) return fail(ExitCodeOf(main_api.error()));
  api_ = std::move(*main_api);
  Result<std::unique_ptr<api::Server>> ci_api = startCIAPIServer(dctx_, provider_, opts_);
  if (!ci_api.ok()) return fail(ExitCodeOf(ci_api.error()));
  ci_api_ = std::move(*ci_api);
  provider_->MarkHooksComplete();
  // A shutdown request stops the process manager and ends the daemon
  // context at once; the run goes on and fails at its next step.
  provider_->SetShutdownFunc([this] { infra_.ciCancel(); });

  // The "tests" stage; its hooks report their results through the CI API.
  Log().Infof("CI mode: executing tests.d hooks");
  {
    json data = json::object();
    data["phase"] = "tests";
    Emit("system.phase.start", events::kPhaseTests, std::move(data));
  }
  if (Error err = runHookStage(dctx_, *executor_, std::string(hooks::kStageTests), opts_)) {
    Log().Errorf("CI mode: tests.d hooks failed: %v", err);
    json data = json::object();
    data["phase"] = "tests";
    data["passed"] = false;
    Emit("system.phase.complete", events::kPhaseTests, std::move(data));
    return fail(kExitTestsFailed);
  }
  {
    json data = json::object();
    data["phase"] = "tests";
    data["passed"] = true;
    Emit("system.phase.complete", events::kPhaseTests, std::move(data));
  }
  if (Tracker() && Tracker()->HasFailures()) {
    Log().Errorf("CI mode: tests reported failed or incomplete results");
    return fail(kExitTestsFailed);
  }
  // A service that ended during the tests fails the run here, with the
  // code that says so (a failed one would only block the check run).
  if (int svc_code = serviceFailureCode(ReadServices(*services_).records); svc_code != 0) {
    return fail(svc_code);
  }

  // One health check run.
  Log().Infof("CI mode: executing healthcheck.d hooks");
  {
    auto [healthy, err] = monitor_->RunOnce(dctx_);
    if (err || !healthy) {
      Log().Errorf("CI mode: healthcheck failed: %v", err);
      return fail(kExitHealthcheckFailed);
    }
  }

  Log().Infof("CI mode: all tests and healthchecks passed");
  if (int timer_code = checkCITimerFailures(); timer_code != 0) return timer_code;

  // The report's own reading of the services has the last word: a service
  // that ended during the check run or the wait for the timers fails the run.
  const int code = printCISummary(services_.get(), kExitSuccess);
  auto [stopped, took] = cleanup();
  emitShutdownComplete(stopped, took);
  if (code == 0) Log().Infof("CI mode: huxd shutdown complete");
  return code;
}

int CIRun::fail(int code) {
  code = printCISummary(services_.get(), code);
  auto [stopped, took] = cleanup();
  emitShutdownComplete(stopped, took);
  return code;
}

int CIRun::serviceFailureCode(const std::vector<services::ServiceInfo>& records) const {
  auto [failed, health] = checkServiceRecords(records);
  if (health) {
    Log().Errorf("One or more services failed to reach healthy state within timeout");
    return kExitServiceNotReady;
  }
  if (failed) {
    Log().Errorf("One or more services failed during the CI run");
    return kExitServiceFailed;
  }
  return kExitSuccess;
}

std::pair<int, Duration> CIRun::cleanup() {
  Log().Infof("CI mode: cleaning up");
  const SteadyTime start = std::chrono::steady_clock::now();
  const int stopped = services_ ? countServicesToStop(*services_) : 0;

  // The servers get their short bound even when the daemon context has
  // ended (a signal, a shutdown request): a stop under an ended context
  // would leave their socket files behind.
  const StopStyle quiet{.announce = false,
                        .serverBound = kServerStop,
                        .quietServers = true,
                        .flushHealthEvents = true};
  stopAPIServers(dctx_, api_.get(), ci_api_.get(), quiet);
  stopHealthMonitoring(dctx_, monitor_, health_.get(), quiet);
  if (timers_) timers_->Stop(dctx_);
  notifySdStopping(dctx_, notifier_);
  if (services_) terminateServicesImmediate();
  stopSyslogServer(dctx_, syslog_.get(), false);
  closeNotifySocket(dctx_, notify_, opts_, false);
  // What is left of the run's groups; the way out's stop finds it stopped.
  (void)infra_.processMgr->Stop(dctx_, kProcessManagerStop);
  (void)notifier_.Close();
  return {stopped, std::chrono::steady_clock::now() - start};
}

void CIRun::emitShutdownComplete(int stopped, Duration took) {
  json data = json::object();
  data["services_stopped"] = stopped;
  data["duration_ms"] = Millis(took);
  Emit("system.shutdown.complete", events::kPhaseShutdown, std::move(data));
}

void CIRun::terminateServicesImmediate() {
  Log().Infof("CI mode: terminating services immediately");
  const std::vector<std::string> names = services_->GetServiceNames();
  for (const std::string& name : names) {
    if (!services_->GetInfo(name)) continue;
    // Each service with its own stop time-out; the result shows in its record.
    (void)services_->StopService(dctx_, name, opts_.EventCallback, false);
  }
  dctx_.Done().WaitFor(kGroupKillPause);
  for (const std::string& name : names) {
    std::optional<services::ServiceInfo> info = services_->GetInfo(name);
    if (info && info->PID > 0) {
      infra_.processMgr->KillProcessGroupAndSettle(dctx_, info->PID, "ci-immediate-shutdown");
    }
  }
  if (!services_->WaitMonitors(kMonitorWait)) {
    Log().Warnf("CI mode: some service monitors did not complete within timeout");
  }
  Log().Infof("CI mode: all services terminated");
}

int CIRun::checkCITimerFailures() {
  if (!load_.Timers.empty() && !waitForCITimersStable(dctx_, *timers_)) {
    Log().Errorf("CI mode: timers did not settle before the verification deadline");
    return fail(kExitTimerFailed);
  }
  if (countTimers(timers_.get()).second > 0) {
    Log().Errorf("One or more timers failed during CI execution");
    return fail(kExitTimerFailed);
  }
  return kExitSuccess;
}

int CIRun::printCISummary(const services::Manager* mgr, int code) {
  // One reading for the report, the line, the event and the verdict, so
  // that they agree.
  const CIReading reading =
      ReadCIInputs(mgr, timers_.get(), Tracker(), executor_.get(), monitor_.get());
  if (code == 0 && reading.services) code = serviceFailureCode(reading.services->records);
  const std::string report = formatCISummary(reading, std::chrono::system_clock::now(), code);
  if (report.empty()) return code;
  Log().Noticef("CI Summary:\n%s", report);

  const CICounts& c = reading.counts;
  Log().Infof(
      "CI summary: %d services (%d failed), %d timers (%d failed), %d tests (%d failed), %d hooks "
      "(%d failed), %d healthchecks (%d failed)",
      c.servicesTotal, c.servicesFailed, c.timersTotal, c.timersFailed, c.testsTotal, c.testsFailed,
      c.hooksTotal, c.hooksFailed, c.healthchecksTotal, c.healthchecksFailed);
  json data = json::object();
  data["services_total"] = c.servicesTotal;
  data["services_failed"] = c.servicesFailed;
  data["timers_total"] = c.timersTotal;
  data["timers_failed"] = c.timersFailed;
  data["tests_total"] = c.testsTotal;
  data["tests_failed"] = c.testsFailed;
  data["tests_passed"] = c.testsPassed;
  data["hooks_total"] = c.hooksTotal;
  data["hooks_failed"] = c.hooksFailed;
  data["healthchecks_total"] = c.healthchecksTotal;
  data["healthchecks_failed"] = c.healthchecksFailed;
  data["passed"] = code == 0;
  data["exit_code"] = code;
  Emit("ci.summary", events::kPhaseShutdown, std::move(data));
  return code;
}

}  // namespace

int runCIMode(const Context& ctx, modes::Mode mode, const Options& opts) {
  // A no-op after Run, which has filled them already.
  const Options filled = opts.WithDefaults();
  return CIRun(ctx, mode, filled).Run();
}

}  // namespace hux::daemon
