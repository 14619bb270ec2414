/*
 * Starts and stops the daemon's endpoints in single steps and leaves their order to the caller. A
 * set-up builds a component, starts it under ctx and hands it back to the caller, who later gives
 * it to the matching stop; a failed start is logged and returned with an exit code that ExitCodeOf
 * can read. The stops accept null, so a teardown may follow a start-up that got only part of the
 * way. The hook API and the main API use one socket path, so the first must be stopped before the
 * second starts. Both API servers share the provider that newAPIStateProvider builds.
 */
#include "daemon/endpoints.h"

#include <utility>

#include "base/paths.h"
#include "daemon/exit_codes.h"
#include "daemon/huxd.h"
#include "daemon/notify_handler.h"
#include "events/events.h"
#include "quillet/quillet.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

// The control API's socket in the runtime directory: the hook set-env API's
// while the pre-service hooks run, the main API's after the services.
constexpr std::string_view kAPISocketName = "huxd.sock";

// How long the health monitor's queued events may take to be delivered.
constexpr Duration kHealthEventFlush = std::chrono::seconds(10);

// Takes data by value, so callers can move their object in. The callback is tested first: without
// one, no event is built.
void Emit(const Options& opts, const char* type, const char* phase, json data) {
  if (!opts.EventCallback) return;
  events::EmitEvent(opts.EventCallback, events::NewEvent(type, phase, std::move(data)));
}

json PathData(const std::string& path) {
  json data = json::object();
  data["path"] = path;
  return data;
}

// The phase goes into the payload as well as into the event's own phase argument, so a consumer
// that reads only the data still finds it.
json PhaseData(const char* phase) {
  json data = json::object();
  data["phase"] = phase;
  return data;
}

// The syslog receiver's view of the service manager.
class ServiceResolver : public syslog::ServiceResolver {
 public:
  // Shares ownership of the service manager, so a lookup stays valid for as long as the receiver
  // holds this resolver.
  explicit ServiceResolver(std::shared_ptr<services::Manager> services)
      : services_(std::move(services)) {}
  std::string GetServiceByPID(int pid) const override { return services_->GetServiceByPID(pid); }

 private:
  const std::shared_ptr<services::Manager> services_;
};

}  // namespace

// A function-local static is built on the first call, thread-safely, and lives on as one object.
// Its identity is what callers compare, so it must not be rebuilt for each call.
const Error& ErrCreateTimerScheduler() {
  static const Error e = NewError("create timer scheduler");
  return e;
}

sdnotify::Notifier initSdNotifier(const Context& ctx) {
  Result<sdnotify::Notifier> n = sdnotify::New();
  // A failed connect does not stop the daemon. The default-constructed notifier tests false, so
  // notifySdReady and notifySdStopping return at once.
  if (!n.ok()) {
    quillet::FromContext(ctx).Warnf("Failed to connect to sd-notify NOTIFY_SOCKET: %v", n.error());
    return sdnotify::Notifier();
  }
  // Success does not imply a notifier: without NOTIFY_SOCKET the result holds the absent one,
  // which is returned without a log line.
  if (*n) {
    quillet::FromContext(ctx).Infof("Systemd sd-notify enabled (NOTIFY_SOCKET=%s)",
                                    n->SocketPath());
  }
  return *n;
}

// Besides direct calls, this runs on the health monitor's event task through OnFirstHealthy, so it
// must not rely on the runner's thread.
void notifySdReady(const Context& ctx, const sdnotify::Notifier& notifier) {
  if (!notifier) return;
  if (Error err = notifier.Ready()) {
    quillet::FromContext(ctx).Warnf("Failed to send READY=1 to systemd: %v", err);
  } else if (notifier.IsActive()) {
    quillet::FromContext(ctx).Debugf("Sent READY=1 to systemd via NOTIFY_SOCKET");
  }
}

void notifySdStopping(const Context& ctx, const sdnotify::Notifier& notifier) {
  if (!notifier) return;
  if (Error err = notifier.Stopping()) {
    quillet::FromContext(ctx).Warnf("Failed to send STOPPING=1 to systemd: %v", err);
  }
}

Result<std::unique_ptr<syslog::Server>> setupSyslogServer(
    const Context& ctx, const std::shared_ptr<services::Manager>& services, const Options& opts) {
  auto server = syslog::NewServer(opts.SyslogSocketPath, opts.EventCallback,
                                  std::make_shared<const ServiceResolver>(services));
  if (Error err = server->Start(ctx)) {
    quillet::FromContext(ctx).Errorf("Failed to start syslog socket: %v", err);
    // WithExitCode keeps the text and wraps the cause. Without it ExitCodeOf would fall back to
    // kExitComponentFailed, and the run would end with the wrong code.
    return WithExitCode(err, kExitSetupFailed);
  }
  quillet::FromContext(ctx).Debugf("Syslog socket created at %s", opts.SyslogSocketPath);
  return server;
}

Result<std::unique_ptr<api::Server>> setupHookSetEnvServer(
    const Context& ctx, const std::shared_ptr<hooks::Executor>& executor,
    const std::shared_ptr<notify::Socket>& notify_socket,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts) {
  // The service manager, timer scheduler and health monitor are left unset, which makes this the
  // reduced provider.
  StateProviderConfig cfg;
  cfg.HookExecutor = executor;
  cfg.NotifySocket = notify_socket;
  cfg.StartTime = std::chrono::system_clock::now();
  cfg.CIMode = opts.CIMode;
  cfg.EventCallback = opts.EventCallback;
  cfg.ProcessMgr = pm;
  cfg.Registry = registry;
  auto server =
      api::NewHookServer(JoinPath(opts.RunDir, kAPISocketName), newStateProvider(ctx, cfg));
  if (Error err = server->Start(ctx)) {
    // %w keeps the cause in the chain. The prefix repeats in the log, which reads "Failed to start
    // hook set-env API: start hook set-env API: <why>".
    Error why = Errorf("start hook set-env API: %w", err);
    quillet::FromContext(ctx).Errorf("Failed to start hook set-env API: %v", why);
    return WithExitCode(why, kExitSetupFailed);
  }
  return server;
}

void stopHookSetEnvServer(const Context& ctx, api::Server* server) {
  if (server == nullptr) return;
  // WithoutCancel detaches the stop from a daemon context that may already have ended; the
  // time-out then supplies the only bound. cancel comes after Stop, because the stop needs c
  // alive.
  auto [c, cancel] = WithTimeout(WithoutCancel(ctx), kServerStopTimeout);
  if (Error err = server->Stop(c)) {
    quillet::FromContext(ctx).Warnf("Failed to stop hook set-env API: %v", err);
  }
  cancel();
}

// Unlike the API servers' stops, this one uses ctx as it is: no bound is added here, and an ended
// ctx is passed on as ended.
void stopSyslogServer(const Context& ctx, syslog::Server* server, bool announce) {
  if (server == nullptr) return;
  auto log = quillet::FromContext(ctx);
  if (announce) log.Infof("Stopping syslog server");
  if (Error err = server->StopContext(ctx)) log.Warnf("Failed to stop syslog server: %v", err);
  if (announce) log.Infof("Syslog server stopped");
}

Result<std::shared_ptr<notify::Socket>> setupNotifySocket(
    const Context& ctx, const std::shared_ptr<authtoken::Registry>& registry, const Options& opts) {
  std::shared_ptr<notify::Socket> sock =
      notify::NewSocket(opts.RunDir, NewNotifyMessageHandler(registry, opts));
  // The fence below is set only after a successful start, so a failed set-up leaves the registry
  // unchanged.
  if (Error err = sock->Start(ctx)) {
    quillet::FromContext(ctx).Errorf("Failed to start notify socket: %v", err);
    return WithExitCode(err, kExitSetupFailed);
  }
  // A run's token dies with the run, but what the run logged just before it
  // ended may still wait on the socket: every revoke first lets the socket
  // hand that to the handler while the token is still valid.
  if (registry) {
    // The weak pointer keeps the fence from extending the socket's life to that of the registry.
    // Once the socket is gone, lock gives null and a revoke goes ahead without draining.
    registry->SetRevokeFence([weak = std::weak_ptr<notify::Socket>(sock)] {
      if (std::shared_ptr<notify::Socket> s = weak.lock()) s->Drain();
    });
  }
  Emit(opts, "notify.socket.created", events::kPhaseInit, PathData(sock->Path()));
  quillet::FromContext(ctx).Debugf("Notify socket created at %s", sock->Path());
  return sock;
}

void closeNotifySocket(const Context& ctx, const std::shared_ptr<notify::Socket>& sock,
                       const Options& opts, bool announce) {
  if (!sock) return;
  if (Error err = sock->CloseContext(ctx)) {
    quillet::FromContext(ctx).Warnf("Failed to close notify socket: %v", err);
  }
  // Sent even when the close failed, so the event marks the end of the attempt. sock is still held
  // here, so its path can be read.
  if (announce) Emit(opts, "notify.socket.closed", events::kPhaseShutdown, PathData(sock->Path()));
}

Result<std::shared_ptr<timers::Scheduler>> setupTimers(
    const Context& ctx, config::LoadResult& load, const hooks::Executor& executor,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts) {
  // Sent before anything can fail: a failed set-up leaves a phase start with no matching complete
  // event.
  Emit(opts, "system.phase.start", events::kPhaseTimers, PhaseData(events::kPhaseTimers));
  Result<std::unique_ptr<timers::Scheduler>> made =
      timers::NewScheduler(ctx, opts.EventCallback, pm, registry);
  if (!made.ok()) {
    // Wraps two errors: the fixed one, so that callers can recognise it by identity, and the
    // actual cause. Both carry the same words, hence the doubled text.
    Error err = Errorf("%w: create timer scheduler: %w", ErrCreateTimerScheduler(), made.error());
    quillet::FromContext(ctx).Errorf("Failed to create timer scheduler: %v", err);
    return WithExitCode(err, kExitComponentFailed);
  }
  std::shared_ptr<timers::Scheduler> sched = std::move(*made);
  // Taken now: what hooks publish later never reaches the timers.
  sched->SetHookEnv(executor.GetEnvMaps()->GetServiceEnv());
  // Options::Env replaces the process environment as a whole; nothing is merged. A map holding
  // only FROM_ENV gives the timers that one system value.
  const modes::EnvMap sys = opts.Env ? *opts.Env : GetSystemEnv();
  sched->SetSystemEnv(timers::EnvMap(sys.begin(), sys.end()));
  // Each record moves into the scheduler, so that no second copy of its
  // lists stays behind in the load result.
  std::vector<std::shared_ptr<config::TimerConfig>> timers = std::move(load.Timers);
  // Makes the list empty whatever the move left in it, as the header promises.
  load.Timers.clear();
  for (std::shared_ptr<config::TimerConfig>& t : timers) {
    // The record is moved out from behind a shared pointer, so another holder of that pointer
    // would see an emptied record. Entries must not be null.
    sched->RegisterTimer(ctx, std::move(*t));
    t.reset();
  }
  // Started last, once both environments and the whole set of timers are in place.
  sched->Start(ctx);

  json data = PhaseData(events::kPhaseTimers);
  // The loop reset the pointers but did not erase them, so the size is still the number loaded:
  // three timers leave three null entries and a count of 3.
  data["timers_count"] = timers.size();
  Emit(opts, "system.phase.complete", events::kPhaseTimers, std::move(data));
  quillet::FromContext(ctx).Infof("Timer scheduler started with %d timers", timers.size());
  return sched;
}

void stopTimers(const Context& ctx, const std::shared_ptr<timers::Scheduler>& sched,
                bool announce) {
  if (!sched) return;
  auto log = quillet::FromContext(ctx);
  if (announce) log.Infof("Stopping timer scheduler");
  sched->Stop(ctx);
  if (announce) log.Infof("Timer scheduler stopped");
}

// OnFirstHealthy captures ctx and notifier by copy, because it runs after this function has
// returned and must not refer to its parameters.
Result<HealthSetup> setupHealthMonitoring(const Context& ctx,
                                          const std::shared_ptr<hooks::HookRunner>& runner,
                                          const sdnotify::Notifier& notifier, const Options& opts) {
  Emit(opts, "system.phase.start", events::kPhaseHealthcheck, PhaseData(events::kPhaseHealthcheck));
  health::MonitorConfig cfg;
  cfg.ConfigDir = opts.ConfigDir;
  cfg.HookExecutor = runner;
  cfg.EventCallback = opts.EventCallback;
  // Runs on the monitor's event task, once per monitor.
  cfg.OnFirstHealthy = [ctx, notifier] { notifySdReady(ctx, notifier); };
  cfg.InitialDelay = std::chrono::seconds(30);
  cfg.CheckInterval = std::chrono::seconds(60);
  // Also bounds the check that startHealthMonitor makes through RunOnceBounded, so raising it lets
  // a hanging hook hold the start-up longer.
  cfg.CheckTimeout = std::chrono::seconds(30);
  HealthSetup out;
  out.monitor = health::NewMonitor(std::move(cfg));
  out.endpoint = health::NewHTTPServer(out.monitor, opts.HealthSocketPath);
  // On failure the monitor is dropped with out; its loop has not been started, so there is nothing
  // to stop.
  if (Error err = out.endpoint->Start(ctx)) {
    quillet::FromContext(ctx).Errorf("Failed to start health HTTP server: %v", err);
    return WithExitCode(err, kExitSetupFailed);
  }
  quillet::FromContext(ctx).Debugf("Health monitoring initialized (HTTP server on %s)",
                                   opts.HealthSocketPath);
  Emit(opts, "system.phase.complete", events::kPhaseHealthcheck,
       PhaseData(events::kPhaseHealthcheck));
  return out;
}

std::shared_ptr<stateProviderImpl> newAPIStateProvider(const Context& ctx, StateProviderConfig cfg,
                                                       const Options& opts) {
  // cfg is this function's own copy: the values from opts override the caller's fields without
  // changing the caller's object.
  cfg.CIMode = opts.CIMode;
  cfg.EventCallback = opts.EventCallback;
  // cfg is not moved here, since its monitor, service manager and scheduler are read again below.
  std::shared_ptr<stateProviderImpl> provider = newStateProvider(ctx, cfg);
  // The provider's own answers, from a checker that does not hold the
  // monitor: the provider does, and the pair would keep each other alive.
  if (cfg.HealthMonitor) {
    cfg.HealthMonitor->SetStateChecker(newStateChecker(cfg.ServiceManager, cfg.TimerScheduler));
  }
  return provider;
}

Result<std::unique_ptr<api::Server>> startMainAPIServer(
    const Context& ctx, const std::shared_ptr<stateProviderImpl>& provider, const Options& opts) {
  auto log = quillet::FromContext(ctx);
  const std::string path = JoinPath(opts.RunDir, kAPISocketName);
  std::unique_ptr<api::Server> server = api::NewServer(path, provider);
  if (Error err = server->Start(ctx)) {
    log.Errorf("Failed to start main API server: %v", err);
    return WithExitCode(err, kExitSetupFailed);
  }
  log.Debugf("API server started at %s", path);
  json data = json::object();
  // The key is "socket_path", not the "path" that PathData writes for the notify socket events.
  data["socket_path"] = path;
  Emit(opts, "api.started", events::kPhaseServices, std::move(data));
  return server;
}

Result<std::unique_ptr<api::Server>> startCIAPIServer(
    const Context& ctx, const std::shared_ptr<stateProviderImpl>& provider, const Options& opts) {
  auto log = quillet::FromContext(ctx);
  std::unique_ptr<api::Server> server = api::NewServer(opts.CISocketPath, provider);
  // Registered before Start, so that the first request already finds the test routes.
  server->RegisterCITRoutes();
  if (Error err = server->Start(ctx)) {
    log.Errorf("Failed to start CI API server: %v", err);
    return WithExitCode(err, kExitSetupFailed);
  }
  log.Infof("CI API server started at %s", opts.CISocketPath);
  json data = json::object();
  data["socket_path"] = opts.CISocketPath;
  Emit(opts, "ci.api.started", events::kPhaseServices, std::move(data));
  return server;
}

// The raw pointers are only borrowed: the servers stay the caller's to destroy.
void stopAPIServers(const Context& ctx, api::Server* main, api::Server* ci,
                    const StopStyle& style) {
  if (main == nullptr && ci == nullptr) return;
  auto log = quillet::FromContext(ctx);
  if (style.announce) log.Infof("Stopping API servers");
  struct Step {
    api::Server* server;
    const char* error;
    const char* done;
  };
  for (const Step& s : {Step{main, "Main API server shutdown error: %v", "Main API server stopped"},
                        Step{ci, "CI API server shutdown error: %v", "CI API server stopped"}}) {
    if (s.server == nullptr) continue;
    // Each server gets a fresh bound, so a slow main server takes no time from the CI server. With
    // the default of 5 s the two stops may take 10 s together.
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx), style.serverBound);
    // quietServers silences only the warning; Stop runs in the condition's initialiser either way.
    if (Error err = s.server->Stop(c); err && !style.quietServers) log.Warnf(s.error, err);
    cancel();
    if (style.announce) log.Infof(s.done);
  }
}

void startHealthMonitor(const Context& ctx, health::Monitor& monitor) {
  monitor.Start(ctx);
  // Bounded like the loop's runs: a hook that hangs at start-up must not
  // hold the start-up, nor the hook, for ever.
  auto [healthy, err] = monitor.RunOnceBounded(ctx);
  // A check that ran without error but found the daemon unhealthy is warned about too. Nothing is
  // returned, so the caller cannot tell the outcome.
  if (err || !healthy) {
    quillet::FromContext(ctx).Warnf("Initial healthcheck did not pass: %v", err);
  }
}

void stopHealthMonitoring(const Context& ctx, const std::shared_ptr<health::Monitor>& monitor,
                          health::HTTPServer* endpoint, const StopStyle& style) {
  if (!monitor && !endpoint) return;
  auto log = quillet::FromContext(ctx);
  if (style.announce) log.Infof("Stopping health monitor");
  if (monitor) {
    if (style.flushHealthEvents) {
      // Derived from ctx itself, unlike the endpoint's stop below: if ctx has ended, the flush
      // does not get its 10 s. It must come before Stop, while the monitor can still deliver.
      auto [c, cancel] = WithTimeout(ctx, kHealthEventFlush);
      if (Error err = monitor->FlushEvents(c)) {
        log.Warnf("CI mode: failed to flush health events before cleanup: %v", err);
      }
      cancel();
    }
    monitor->Stop();
  }
  if (endpoint) {
    // Counted from here, after the flush: with the defaults the flush may take 10 s and this stop
    // another 5 s.
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx), style.serverBound);
    if (Error err = endpoint->Stop(c); err && !style.quietServers) {
      log.Warnf("Health HTTP server shutdown error: %v", err);
    }
    cancel();
  }
  if (style.announce) log.Infof("Health monitor stopped");
}

}  // namespace hux::daemon
