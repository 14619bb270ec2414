// The start-up sequence's own steps (run_sequence.h), beside the endpoints'
// (endpoints.h): the configuration load, the creation of the hook runner and
// the service manager, the start of the services, the process manager's
// stop, the exec that replaces the daemon in exec mode, the start-up log
// lines, and the shutdown's defaults.
//
// Every function runs on the runner's thread and logs through ctx. Events go
// to Options::EventCallback, when set, on that thread. A step that fails has
// logged why, and its error carries the run's exit code (exit_codes.h).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "config/types.h"
#include "daemon/options.h"
#include "hooks/executor.h"
#include "notify/socket.h"
#include "process/manager.h"
#include "quillet/end_deadline.h"
#include "services/manager.h"

namespace hux::daemon {

// The ordered shutdown's defaults.
inline constexpr Duration kDefaultShutdownTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultServiceStopCap = std::chrono::seconds(8);
inline constexpr Duration kDefaultMonitorWaitMin = std::chrono::seconds(2);

// T: Options::ShutdownTimeout, 10 s when it is 0 or less.
Duration ShutdownTimeout(const Options& opts);
Duration ServiceStopCap(const Options& opts);
Duration MonitorWaitMin(const Options& opts);

// Fixed error, recognised by identity.
const Error& ErrCreateServiceManager();  // "create service manager"

// Loads the configuration directory under ctx's values without its end,
// validating calendar expressions. Fails with 2 after logging the failure
// of the whole load ("Failed to scan config directories: %v") or every
// rejected file ("Config error in %s: %v", with a "system.config.error"
// event each): the daemon never starts with part of its configuration.
// Success emits "system.config.loaded" and logs "Loaded %d services, %d
// timers".
Result<config::LoadResult> loadConfiguration(const Context& ctx, const Options& opts);

// The run's hook runner: the configuration and runtime directories, CI mode,
// HUX_DEBUG_HOOKS of the process environment, the hook notify socket's path
// (none without a socket), the control socket path RunDir/huxd.sock, in CI
// mode the CI socket's path (HUX_CI_SOCKET for test hooks), the process
// manager and the token registry. Fails with 1 after "Failed to create hook
// executor: %v", the error reading "hook failed: create hook executor:
// <why>".
Result<std::shared_ptr<hooks::Executor>> createHookExecutor(
    const Context& ctx, const notify::Socket* notify_socket,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// The service manager under the daemon context, with every loaded service
// registered in load order. The system environment is Options::Env, else
// the process environment. Fails with 1 after "Failed to create service
// manager: %v", the error reading "create service manager: create service
// manager: <why>".
Result<std::shared_ptr<services::Manager>> createServiceManager(
    const Context& dctx, const config::LoadResult& load, const hooks::Executor& executor,
    const std::shared_ptr<process::Manager>& pm,
    const std::shared_ptr<authtoken::Registry>& registry, const Options& opts);

// Starts every registered service, one after the other in ascending byte
// order of their names, each start returning once the service is ready. A
// failure is logged ("Failed to start service %s: %v") and the next service
// starts. With at least one service, and in normal mode none failed:
// "service.all.healthy" and "All %d services healthy (%dms)" ("All %d
// services started (%dms)" in CI mode).
void startServices(const Context& ctx, services::Manager& mgr, const events::EventCallback& cb,
                   const Options& opts);

// The registered services whose record holds a process ID above 0.
int countServicesToStop(const services::Manager& mgr);

// Stop of the process manager bounded by timeout (10 s when 0); a failure
// is logged at WARN "Failed to stop process manager: %v". Nothing without
// a manager.
void stopProcessManager(const Context& ctx, const std::shared_ptr<process::Manager>& pm,
                        Duration timeout);

// DEBUG "Version: %s, Commit: %s, Branch: %s, BuildDate: %s" when the
// version text is set.
void logVersionInfo(const Context& ctx, const VersionInfo& v);
// INFO "Running rootless (in user namespace)", "Running as non-root
// (uid=%d)" or "Running as root".
void logRootStatus(const Context& ctx);
// Root inside a user namespace whose root is not the host's root, as the
// first line of uid_map tells ("0 <outside> <count>" with outside not 0).
bool isRootless();
// The same reading of a uid_map's text, for tests.
bool IsRootlessUidMap(std::string_view uid_map);

// The program exec mode runs: a name holding "/" is taken as a path, any
// other is looked up in PATH (empty and relative entries are never
// searched); either way it must be an executable regular file.
Result<std::string> FindExecutable(const std::string& name, std::string_view path);

// Takes a SIGTERM or SIGINT that is pending for the process or the calling
// thread (held, and not yet read by the signal handler's thread); true when
// there was one, or when the signal hub has read one already (its handler
// may not have acted on it yet). Exec mode treats it as the stop request it
// is.
bool TakePendingStopRequest();

// Replaces the running program with path, argv and the process environment
// as it is now, after giving the calling thread an empty signal mask and
// every signal its default disposition. A held SIGHUP, SIGQUIT or SIGCHLD
// still pending is discarded first, so it cannot end the process before the
// command runs. Returns only on failure.
// What the log still holds is drained first, by end's deadline.
Error ExecReplace(const std::string& path, const std::vector<std::string>& argv,
                  const quillet::EndDeadline& end);

}  // namespace hux::daemon
