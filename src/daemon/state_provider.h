// stateProviderImpl: the daemon behind the control API (api::StateProvider)
// and behind the health monitor's live checks (health::StateChecker).
//
// It holds the running components and answers each operation by reading
// them (every read takes that component's own lock and returns copies) or by
// calling into them. A record that combines several reads is not one atomic
// snapshot: a service or timer may change or vanish between two reads.
//
// Two providers per run: the reduced one behind the hook set-env API (hook
// runner, notify socket, process manager and token registry only; set-env is
// the only operation ever called on it) and the full one behind the main and
// CI API servers. hooks_mu_ guards the only mutable state, the three fields
// below it; it is never held across a call into another component.
//
// Set-env is granted to the daemon itself, to a live hook of the process
// manager, and to a direct child of one (read from /proc). The PID the kernel
// reported at accept is trusted only while the connection's pidfd shows the
// peer alive and its start time still matches, so a reused PID never counts.
// When /proc belongs to another PID namespace the child rule is off (its
// PIDs would name other processes) and construction logs a WARN saying so.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/state_provider.h"
#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "events/events.h"
#include "health/monitor.h"
#include "hooks/executor.h"
#include "notify/socket.h"
#include "process/manager.h"
#include "services/manager.h"
#include "timers/scheduler.h"

namespace hux::daemon {

// The provider's fixed errors, recognised with Is(). The three not-found
// sentinels carry the not-found marker; reads wrap them as "%w: %s" with the
// name or reference.
const Error& ErrProcessNotFound();     // "process not found"
const Error& ErrServiceNotFound();     // "service not found"
const Error& ErrTimerNotFound();       // "timer not found"
const Error& ErrTriggerHealthcheck();  // "trigger healthcheck"
const Error& ErrVerifyTestToken();     // "verify test token"

// The seven hook stages, in run order.
const std::vector<std::string>& allHookStages();

// What a provider reads from. The reduced provider leaves ServiceManager,
// TimerScheduler, HealthMonitor and SvcEmit empty:
//   newStateProvider(dctx, {.HookExecutor = ex, .NotifySocket = sock,
//                           .StartTime = now, .CIMode = ci, .ProcessMgr = pm,
//                           .Registry = reg});
// The full one gets every member, EventCallback from the daemon's options.
struct StateProviderConfig {
  std::shared_ptr<services::Manager> ServiceManager;
  std::shared_ptr<timers::Scheduler> TimerScheduler;
  // Owner of the published environment and the hook stage statistics.
  std::shared_ptr<hooks::Executor> HookExecutor;
  std::shared_ptr<health::Monitor> HealthMonitor;
  // Owner of the CI test tracker.
  std::shared_ptr<notify::Socket> NotifySocket;
  // The base of "uptime_seconds": the moment the creator made the provider.
  WallTime StartTime{};
  bool CIMode = false;
  // Handed to the service manager on start and stop.
  events::EventCallback SvcEmit;
  // Receives the set-env events; may be empty.
  events::EventCallback EventCallback;
  std::shared_ptr<process::Manager> ProcessMgr;
  // Verifies test tokens; may be absent.
  std::shared_ptr<authtoken::Registry> Registry;
  // Where the process file system is mounted; tests point it elsewhere.
  std::string ProcRoot = "/proc";
};

class stateProviderImpl final : public api::StateProvider, public health::StateChecker {
 public:
  stateProviderImpl(const stateProviderImpl&) = delete;
  stateProviderImpl& operator=(const stateProviderImpl&) = delete;

  // From now on every set-env is refused. Once; never undone.
  void MarkHooksComplete();
  // What InitiateShutdown calls (the daemon context's cancel, or the CI
  // run's).
  void SetShutdownFunc(std::function<void()> fn);

  // ---- read model ----
  std::pair<health::Status, std::string> GetHealthStatus() override;
  std::shared_ptr<const api::HooksState> GetHooksState() override;
  Result<api::InternalServiceState> GetInternalServiceState(const std::string& name) override;
  std::shared_ptr<const api::InternalState> GetInternalState() override;
  Result<api::InternalTimerState> GetInternalTimerState(const std::string& name) override;
  std::vector<api::ProcessInfo> GetProcesses() override;
  Result<api::ServiceInfo> GetService(const std::string& name) override;
  Result<api::ServiceInfo> GetServiceWithEnvironment(const std::string& name) override;
  std::vector<api::ServiceInfo> GetServices() override;
  std::shared_ptr<const api::TestSummary> GetTestSummary() override;
  Result<api::TimerInfo> GetTimer(const std::string& name) override;
  Result<api::TimerInfo> GetTimerWithEnvironment(const std::string& name) override;
  std::vector<api::TimerInfo> GetTimers() override;
  std::vector<api::ProcessGroupMember> ListProcessGroupMembers(const Context& ctx,
                                                               int pgid) override;
  Result<api::ProcessInfo> LookupProcess(const std::string& ref) override;

  // ---- control operations ----
  void InitiateShutdown() override;
  Error RestartService(const Context& ctx, const std::string& name) override;
  api::SetEnvResult SetEnv(const Context& ctx, const api::SetEnvRequest& req,
                           int peer_pid) override;
  Error StartService(const Context& ctx, const std::string& name) override;
  Error StopService(const Context& ctx, const std::string& name) override;
  api::TestMessageResult SubmitTestMessage(const api::TestMessageRequest& req,
                                           const authtoken::Payload* payload) override;
  Error TriggerHealthcheck(const Context& ctx) override;
  Result<int> TriggerTimer(const Context& ctx, const std::string& name) override;
  Result<authtoken::Payload> VerifyTestToken(const std::string& token) override;

  // ---- health::StateChecker ----
  std::vector<health::ServiceState> GetServiceStates() override;
  std::vector<health::TimerState> GetTimerStates() override;

  // Whether /proc belongs to the daemon's PID namespace: only then does
  // set-env admit direct children of hooks and compare start times.
  bool ProcIsOwn() const { return procIsOwn_; }

 private:
  friend std::shared_ptr<stateProviderImpl> newStateProvider(const Context& ctx,
                                                             StateProviderConfig cfg);

  // Who a caller is: the daemon (hook "daemon", no stage) or a hook.
  struct CallerIdentity {
    bool authorized = false;
    std::string hook;
    std::string stage;
    std::string why;  // for a refusal beyond "not authorized"
  };

  stateProviderImpl(StateProviderConfig cfg, bool proc_is_own);

  // pid is authorised as above, and the connection in ctx proves that pid
  // still names the process that connected.
  CallerIdentity isAuthorizedCaller(const Context& ctx, int pid) const;
  // Empty when the peer identity in ctx shows pid alive and unchanged since
  // the accept; otherwise why not.
  std::string peerGoneReason(const Context& ctx, int pid) const;
  // The live process of kind "hook" with this PID, if any.
  process::ProcessPtr hookByPID(const Context& ctx, int pid) const;
  api::SetEnvResult RejectSetEnv(const Context& ctx, const api::SetEnvRequest& req, int peer_pid,
                                 std::string reason) const;

  const std::shared_ptr<services::Manager> serviceManager_;
  const std::shared_ptr<timers::Scheduler> timerScheduler_;
  const std::shared_ptr<hooks::Executor> hookExecutor_;
  const std::shared_ptr<health::Monitor> healthMonitor_;
  const std::shared_ptr<notify::Socket> notifySocket_;
  const WallTime startTime_;
  const bool ciMode_;
  const events::EventCallback svcEmit_;
  const events::EventCallback eventCallback_;
  const std::shared_ptr<process::Manager> processMgr_;
  const std::shared_ptr<authtoken::Registry> registry_;
  const std::string procRoot_;
  const int daemonPID_;
  const bool procIsOwn_;

  mutable std::shared_mutex hooksMu_;
  // Guarded by hooksMu_.
  bool hooksComplete_ = false;
  std::function<void()> shutdownFunc_;
  std::string currentPhase_;
};

// A provider over cfg's components: phase "services", the daemon's own PID,
// set-env open, no shutdown function. Checks once that cfg.ProcRoot belongs
// to the daemon's PID namespace; when it does not, logs a WARN through ctx
// and leaves the child rule of set-env off.
std::shared_ptr<stateProviderImpl> newStateProvider(const Context& ctx, StateProviderConfig cfg);

// The health monitor's live checks over the service manager and the timer
// scheduler alone (either may be absent). The provider answers the same; a
// monitor given this one does not keep the provider (which holds the
// monitor) alive.
std::shared_ptr<health::StateChecker> newStateChecker(std::shared_ptr<services::Manager> services,
                                                      std::shared_ptr<timers::Scheduler> timers);

}  // namespace hux::daemon
