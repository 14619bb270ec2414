// The set-up and the stops of the daemon's endpoints, shared by the normal
// and the CI runner: the supervisor notifier, the hook notify socket, the
// hook set-env API, the syslog receiver, the timer scheduler, the health
// monitor with its endpoint, and the API servers with the state provider.
//
// Every function runs on the runner's thread and logs through ctx. Events go
// to Options::EventCallback, when set, on that thread. A set-up that fails
// has logged why; its code is the run's exit code.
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
// opts. Code 3 after "Failed to start notify socket: %v"; success emits
// "notify.socket.created" and logs "Notify socket created at %s" at DEBUG.
// The socket becomes the registry's revoke fence: a run's token is revoked
// only after what the run sent before has been handled.
std::pair<std::shared_ptr<notify::Socket>, int> setupNotifySocket(
    const Context& ctx, const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// The hook set-env API on RunDir/huxd.sock, started with ctx, over the
// reduced state provider (the hook runner, the notify socket, the process
// manager and the registry; never marked hooks-complete). An error reads
// "start hook set-env API: <why>".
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
// life). Code 3 after "Failed to start syslog socket: %v".
std::pair<std::unique_ptr<syslog::Server>, int> setupSyslogServer(
    const Context& ctx, const std::shared_ptr<services::Manager>& services, const Options& opts);

// Stops the syslog receiver (nothing without one); a failure is logged at
// WARN "Failed to stop syslog server: %v". announce: between "Stopping
// syslog server" and "Syslog server stopped", as in the ordered shutdown.
void stopSyslogServer(const Context& ctx, syslog::Server* server, bool announce);

// Closes the hook notify socket (nothing without one); announce emits
// "notify.socket.closed". A failure is logged at WARN "Failed to close
// notify socket: %v". Closing twice is harmless.
void closeNotifySocket(const Context& ctx, const std::shared_ptr<notify::Socket>& sock,
                       const Options& opts, bool announce);

// The timer scheduler under ctx (the daemon context) with every loaded timer
// registered in load order, started. Its runs see the service values that
// hooks have published up to now (a copy: later changes never reach them)
// and Options::Env, else the process environment. Emits "system.phase.start"
// and "system.phase.complete" (phase "timers") and logs "Timer scheduler
// started with %d timers". An error reads
// "create timer scheduler: create timer scheduler: <why>".
Result<std::shared_ptr<timers::Scheduler>> setupTimers(
    const Context& ctx, const config::LoadResult& load, const hooks::Executor& executor,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// The ordered shutdown's stop of the scheduler (nothing without one),
// between "Stopping timer scheduler" and "Timer scheduler stopped".
void stopTimers(const Context& ctx, const std::shared_ptr<timers::Scheduler>& sched);

struct HealthSetup {
  std::shared_ptr<health::Monitor> monitor;
  std::unique_ptr<health::HTTPServer> endpoint;
  int code = 0;
};

// The health monitor over the healthcheck hooks of ConfigDir (its periodic
// loop not yet started) and its endpoint on HealthSocketPath, listening.
// The monitor's first healthy result sends readiness to the supervisor
// through notifier (which may be absent). Emits "system.phase.start" and
// "system.phase.complete" (phase "healthcheck"). Code 3 after "Failed to
// start health HTTP server: %v", with no monitor.
HealthSetup setupHealthMonitoring(const Context& ctx,
                                  const std::shared_ptr<hooks::HookRunner>& runner,
                                  const sdnotify::Notifier& notifier, const Options& opts);

// The last step of the normal start-up: the monitor's periodic loop under
// ctx, then one check run now; one that fails or is not healthy is logged
// at WARN "Initial healthcheck did not pass: %v" and the run goes on.
void startHealthMonitor(const Context& ctx, health::Monitor& monitor);

// The ordered shutdown's stop of the monitor, then of the endpoint (a fresh
// 5 s bound), between "Stopping health monitor" and "Health monitor
// stopped". Either may be absent.
void stopHealthMonitoring(const Context& ctx, const std::shared_ptr<health::Monitor>& monitor,
                          health::HTTPServer* endpoint);

struct APIServers {
  std::unique_ptr<api::Server> main;
  std::unique_ptr<api::Server> ci;  // CI mode only
  std::shared_ptr<stateProviderImpl> provider;
  int code = 0;
};

// The full state provider over cfg (its CIMode and EventCallback are taken
// from opts), whose live service and timer
// states the health monitor's checks use from now on; the main API on
// RunDir/huxd.sock and, in CI mode, the CI API with the test routes on
// CISocketPath, both started with ctx. Emits "api.started" (and
// "ci.api.started"). Code 3 after "Failed to start main API server: %v" or
// "Failed to start CI API server: %v" (the main one is then stopped again).
// The caller marks the provider hooks-complete and gives it its shutdown
// function.
APIServers setupAPIServers(const Context& ctx, StateProviderConfig cfg, const Options& opts);

// The ordered shutdown's stop of the API servers, each within a fresh 5 s,
// between "Stopping API servers" and "Main API server stopped" (then "CI API
// server stopped"). Either may be absent.
void stopAPIServers(const Context& ctx, api::Server* main, api::Server* ci);

// The bound of each server's stop.
inline constexpr Duration kServerStopTimeout = std::chrono::seconds(5);

}  // namespace hux::daemon
