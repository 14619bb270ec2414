// The set-up and the stops of the daemon's endpoints, for the run's start-up
// sequence (run_sequence.h): the supervisor notifier, the hook notify socket,
// the hook set-env API, the syslog receiver, the timer scheduler, the health
// monitor with its endpoint, and the API servers over the full state
// provider.
//
// Every function runs on the runner's thread and logs through ctx. Events go
// to Options::EventCallback, when set, on that thread. A set-up that fails
// has logged why ("Failed to ...: %v"), and its error carries the run's exit
// code (exit_codes.h). A failed stop is logged at WARN, unless the stop's
// style keeps it quiet, and the teardown goes on.
#pragma once

#include <memory>
#include <utility>

#include "api/server.h"
#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "config/types.h"
#include "daemon/options.h"
#include "daemon/state_provider.h"
#include "health/http.h"
#include "health/monitor.h"
#include "hooks/executor.h"
#include "notify/socket.h"
#include "process/manager.h"
#include "sdnotify/notifier.h"
#include "services/manager.h"
#include "syslog/server.h"
#include "timers/scheduler.h"

namespace hux::daemon {

// The bound of each server's stop.
inline constexpr Duration kServerStopTimeout = std::chrono::seconds(5);

// How the endpoints stop at one end of a run.
struct StopStyle {
  // The ordered shutdown's lines ("Stopping API servers", ...) and the
  // "notify.socket.closed" event.
  bool announce = false;
  // The bound of each server's stop, whether or not the daemon context has
  // ended (a stop under an ended context would leave the socket file
  // behind).
  Duration serverBound = kServerStopTimeout;
  // A server's failed stop is not logged.
  bool quietServers = false;
  // The health monitor's queued events are delivered before it stops.
  bool flushHealthEvents = false;
};

// Fixed error, recognised by identity.
const Error& ErrCreateTimerScheduler();  // "create timer scheduler"

// The notifier of the supervisor named by NOTIFY_SOCKET, or the absent one
// (no variable, or a failed connect, which is logged at WARN "Failed to
// connect to sd-notify NOTIFY_SOCKET: %v").
sdnotify::Notifier initSdNotifier(const Context& ctx);
// READY=1 to the supervisor; a failure is logged at WARN. Nothing without a
// notifier.
void notifySdReady(const Context& ctx, const sdnotify::Notifier& notifier);
// STOPPING=1 to the supervisor; a failure is logged at WARN. Nothing
// without a notifier.
void notifySdStopping(const Context& ctx, const sdnotify::Notifier& notifier);

// The hook notify socket in RunDir, started with ctx (the daemon context,
// which bounds its life), its messages handled over registry and a copy of
// opts. Fails with 3 after "Failed to start notify socket: %v"; success
// emits "notify.socket.created" and logs "Notify socket created at %s" at
// DEBUG. The socket becomes the registry's revoke fence: a run's token is
// revoked only after what the run sent before has been handled.
Result<std::shared_ptr<notify::Socket>> setupNotifySocket(
    const Context& ctx, const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// Closes the hook notify socket (nothing without one); announce emits
// "notify.socket.closed". A failure is logged at WARN "Failed to close
// notify socket: %v". Closing twice is harmless.
void closeNotifySocket(const Context& ctx, const std::shared_ptr<notify::Socket>& sock,
                       const Options& opts, bool announce);

// The hook set-env API on RunDir/huxd.sock, started with ctx, over the
// reduced state provider (the hook runner, the notify socket, the process
// manager and the registry; never marked hooks-complete). Fails with 3 after
// "Failed to start hook set-env API: %v", the error reading "start hook
// set-env API: <why>".
Result<std::unique_ptr<api::Server>> setupHookSetEnvServer(
    const Context& ctx, const std::shared_ptr<hooks::Executor>& executor,
    const std::shared_ptr<notify::Socket>& notify_socket,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// Stops the hook set-env API (nothing without one) within 5 s, whether or
// not ctx has ended; a failure is logged at WARN "Failed to stop hook set-env
// API: %v". The socket file goes with it.
void stopHookSetEnvServer(const Context& ctx, api::Server* server);

// The syslog receiver on SyslogSocketPath, naming senders through the
// service manager, started with ctx (the daemon context, which bounds its
// life). Fails with 3 after "Failed to start syslog socket: %v".
Result<std::unique_ptr<syslog::Server>> setupSyslogServer(
    const Context& ctx, const std::shared_ptr<services::Manager>& services, const Options& opts);

// Stops the syslog receiver (nothing without one); a failure is logged at
// WARN "Failed to stop syslog server: %v". announce: between "Stopping
// syslog server" and "Syslog server stopped".
void stopSyslogServer(const Context& ctx, syslog::Server* server, bool announce);

// The timer scheduler under ctx (the daemon context) with every loaded timer
// registered in load order, started. The timers move out of load into the
// scheduler: load.Timers is empty afterwards. Its runs see the service values that
// hooks have published up to now (a copy: later changes never reach them)
// and Options::Env, else the process environment. Emits "system.phase.start"
// and "system.phase.complete" (phase "timers") and logs "Timer scheduler
// started with %d timers". Fails with 1 after "Failed to create timer
// scheduler: %v", the error reading "create timer scheduler: create timer
// scheduler: <why>".
Result<std::shared_ptr<timers::Scheduler>> setupTimers(
    const Context& ctx, config::LoadResult& load, const hooks::Executor& executor,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// Stops the scheduler (nothing without one); announce: between "Stopping
// timer scheduler" and "Timer scheduler stopped".
void stopTimers(const Context& ctx, const std::shared_ptr<timers::Scheduler>& sched, bool announce);

struct HealthSetup {
  std::shared_ptr<health::Monitor> monitor;
  std::unique_ptr<health::HTTPServer> endpoint;
};

// The health monitor over the healthcheck hooks of ConfigDir (its periodic
// loop not yet started) and its endpoint on HealthSocketPath, listening.
// The monitor's first healthy result sends readiness to the supervisor
// through notifier (which may be absent). Emits "system.phase.start" and
// "system.phase.complete" (phase "healthcheck"). Fails with 3 after "Failed
// to start health HTTP server: %v".
Result<HealthSetup> setupHealthMonitoring(const Context& ctx,
                                          const std::shared_ptr<hooks::HookRunner>& runner,
                                          const sdnotify::Notifier& notifier, const Options& opts);

// The normal mode's last step of the start-up: the monitor's periodic loop
// under ctx, then one check run now under the check time-out
// (RunOnceBounded); one that fails or is not healthy is logged at WARN
// "Initial healthcheck did not pass: %v" and the run goes on.
void startHealthMonitor(const Context& ctx, health::Monitor& monitor);

// Stops the monitor, then the endpoint; either may be absent. announce:
// between "Stopping health monitor" and "Health monitor stopped".
// flushHealthEvents: the monitor's queued events first, within 10 s of ctx
// (a failure is logged at WARN "CI mode: failed to flush health events
// before cleanup: %v"). An endpoint's failed stop: WARN "Health HTTP server
// shutdown error: %v".
void stopHealthMonitoring(const Context& ctx, const std::shared_ptr<health::Monitor>& monitor,
                          health::HTTPServer* endpoint, const StopStyle& style);

// The full state provider over cfg (its CIMode and EventCallback taken from
// opts), whose live service and timer states the health monitor's checks
// use from now on.
std::shared_ptr<stateProviderImpl> newAPIStateProvider(const Context& ctx, StateProviderConfig cfg,
                                                       const Options& opts);

// The main API on RunDir/huxd.sock over provider, started with ctx. Emits
// "api.started". Fails with 3 after "Failed to start main API server: %v".
Result<std::unique_ptr<api::Server>> startMainAPIServer(
    const Context& ctx, const std::shared_ptr<stateProviderImpl>& provider, const Options& opts);

// CI mode's API on CISocketPath: the main routes and the test routes over
// provider, started with ctx. Emits "ci.api.started" and logs "CI API server
// started at %s". Fails with 3 after "Failed to start CI API server: %v".
Result<std::unique_ptr<api::Server>> startCIAPIServer(
    const Context& ctx, const std::shared_ptr<stateProviderImpl>& provider, const Options& opts);

// Stops the main API server, then the CI API server; either may be absent.
// announce: "Stopping API servers" first, and "Main API server stopped" or
// "CI API server stopped" after each. A failed stop: WARN "Main API server
// shutdown error: %v" or "CI API server shutdown error: %v".
void stopAPIServers(const Context& ctx, api::Server* main, api::Server* ci, const StopStyle& style);

}  // namespace hux::daemon
