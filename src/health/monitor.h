// Monitor: decides whether the daemon is healthy.
//
// A check run executes the "healthcheck" stage's hooks in discovery order
// through the HookRunner, stopping at the first failure; it is refused while
// a service has failed. The monitor runs one after an initial delay and then
// every check interval (Start), and whenever a caller asks (RunOnce); runs
// are not serialised. A run of the loop, and one through RunOnceBounded, is
// bounded by the check time-out, as a RunOnce run is by its caller's context:
// a hook still running when the bound passes is killed with its process
// group, and the run fails. A run that reaches a
// hook another run is executing waits for that execution and takes its
// result. Each run sets the stored status: "healthy" when no hook failed (no
// hooks at all included), "unhealthy" otherwise, with a reason. GetStatus
// also asks the StateChecker, so that a service that is not running or a
// failed timer makes the answer "unhealthy" between runs.
//
// Status changes and check-run progress go out as events through an
// EventDispatcher (its own thread, a queue of 64 deliveries); the first
// change to "healthy" also runs OnFirstHealthy there, once per monitor.
//
// Locks: monitor_mu_ is never held while a hook runs, while the StateChecker
// is asked or while waiting for the event queue; the tracker's lock is
// separate and innermost. Never destroy the monitor from one of its own
// callbacks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/time.h"
#include "events/events.h"
#include "health/event_dispatcher.h"
#include "health/tracker.h"
#include "hooks/executor.h"

namespace hux::health {

using hooks::HookRunner;

// The state of one service or timer as the StateChecker reports it, in the
// state texts of the service manager and the timer scheduler.
struct ServiceState {
  std::string Name;
  std::string State;
};
struct TimerState {
  std::string Name;
  std::string State;
};

// Live service and timer states; implemented by the daemon's state provider.
// Called without any monitor lock held, from any thread, also from the
// health endpoint's I/O thread: it reads the states it keeps and never waits
// on other work.
class StateChecker {
 public:
  virtual ~StateChecker() = default;
  virtual std::vector<ServiceState> GetServiceStates() = 0;
  virtual std::vector<TimerState> GetTimerStates() = 0;
};

using Status = std::string;
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusHealthy = "healthy";
inline constexpr std::string_view kStatusUnhealthy = "unhealthy";

struct MonitorConfig {
  std::string ConfigDir;                               // its healthcheck.d holds the hooks
  std::shared_ptr<HookRunner> HookExecutor;            // may be absent
  events::EventCallback EventCallback;                 // may be absent
  std::function<void()> OnFirstHealthy;                // may be absent
  std::shared_ptr<health::StateChecker> StateChecker;  // may be absent; SetStateChecker
  Duration InitialDelay{};                             // 0 (or less): 30 s
  Duration CheckInterval{};                            // 0 (or less): 60 s
  Duration CheckTimeout{};  // bound of a loop's run and of RunOnceBounded; 0 (or less): 30 s
};

struct HealthcheckStats {
  int HooksTotal = 0;
  int HooksPassed = 0;
  int HooksFailed = 0;
  Duration LastDuration{};
  WallTime LastCheck{};
  WallTime NextCheck{};
  int ConsecutivePasses = 0;
  int ConsecutiveFailures = 0;
};

// Fixed errors, recognised by identity.
const Error& ErrHealthcheckBlocked();          // "healthcheck blocked"
const Error& ErrDiscoverHooks();               // "failed to discover healthcheck hooks"
const Error& ErrHookExecutorUnavailable();     // "healthcheck hook executor unavailable"
const Error& ErrHealthcheckCanceled();         // "healthcheck canceled"
const Error& ErrHealthcheckTimedOut();         // "healthcheck timed out"
const Error& ErrHealthMonitorFailed();         // "health monitor failed"
const Error& ErrEventDispatcherUnavailable();  // "health event dispatcher unavailable"

class Monitor {
 public:
  // Status "starting"; the event dispatcher runs from here on, whether or not
  // Start is ever called.
  explicit Monitor(MonitorConfig config);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void SetStateChecker(std::shared_ptr<health::StateChecker> checker);

  // Starts the periodic check loop under a child of ctx; does nothing while
  // a loop runs.
  void Start(const Context& ctx);
  // Ends the loop (a run in progress sees its context cancelled and ends
  // first) and the event dispatcher. Start may be called again later.
  void Stop();

  // One check run now, on the caller's thread. (healthy, error): a refused,
  // failed-to-discover or cancelled run is an error wrapping "health monitor
  // failed"; a failed hook is (false, no error).
  std::pair<bool, Error> RunOnce(const Context& ctx);
  // RunOnce under ctx and the check time-out, as the loop's runs are: a hook
  // still running when the time-out passes is killed with its process group,
  // and the run is (false, "healthcheck timed out: hook NAME still running
  // after 30s").
  std::pair<bool, Error> RunOnceBounded(const Context& ctx);

  // The status and reason, the live service and timer states first.
  std::pair<Status, std::string> GetStatus() const;
  // (time of the last check, consecutive failures).
  std::pair<WallTime, int> GetMetrics() const;
  HealthcheckStats GetStageStats() const;
  HealthcheckTracker& GetTracker() { return tracker_; }
  // The bound of each check run of the loop and of RunOnceBounded.
  Duration CheckTimeout() const { return check_timeout_; }

  // Returns once every event queued before the call has been delivered.
  Error FlushEvents(const Context& ctx);

 private:
  enum class Lifecycle { kIdle, kRunning, kStopping };
  struct RunResult {
    int passed = 0;
    int failed = 0;
    int run = 0;
    std::string failed_hook;  // the base name of the hook that failed
    Error err;
  };

  // One execution of a hook, shared by the check runs that reach the hook
  // while it runs. A hook's process ID names the hook alone, so a second
  // execution beside the first could not even start; the runs that arrive
  // meanwhile take the running one's result instead.
  struct SharedHookRun {
    Signal done;  // fired once result is set
    hooks::HookResult result;
    bool cut_short = false;  // it failed after its run's context had ended
  };

  RunResult RunHealthchecks(const Context& ctx);
  // The hook's result: from an execution of its own, or from the one under
  // way. A shared result that the other run's end cut short is not taken:
  // the hook runs again. Nothing when ctx ends while waiting.
  std::optional<hooks::HookResult> ExecuteHookShared(const Context& ctx, const hooks::Stage& stage,
                                                     const std::string& path);
  // Ends a shared execution: later runs start their own, waiting ones wake.
  void ReleaseSharedRun(const std::string& path, const std::shared_ptr<SharedHookRun>& run);
  RunResult RunHealthchecksAndUpdateStatus(const Context& ctx);
  // RunOnce's answer for a run's result.
  static std::pair<bool, Error> Outcome(const RunResult& r);
  std::string HealthcheckReadinessReason();
  void RecordHealthcheckRun(const RunResult& r, Duration took);
  void UpdateStatus(std::string_view status, std::string reason);
  void EmitEvent(std::string type, nlohmann::ordered_json data);
  void EmitDelivery(EventDelivery d);
  // REQUIRES: monitor_mu_ held exclusively.
  void EnsureEventDispatcherLocked();
  void StopEventDispatcher();
  void CheckLoop(Context ctx, Signal done, Duration initial_delay, Duration interval);

  // Serialises Start and Stop around the loop thread; taken before
  // monitor_mu_.
  std::mutex loop_mu_;
  std::jthread loop_thread_;  // guarded by loop_mu_

  mutable std::shared_mutex monitor_mu_;
  // Guarded by monitor_mu_.
  Status status_{kStatusStarting};
  std::string reason_;
  const std::shared_ptr<HookRunner> hook_executor_;
  const std::string config_dir_;
  const events::EventCallback event_cb_;
  const std::function<void()> on_first_healthy_;
  std::shared_ptr<health::StateChecker> state_checker_;
  const Duration initial_delay_;
  const Duration check_interval_;
  const Duration check_timeout_;
  Lifecycle lifecycle_ = Lifecycle::kIdle;
  CancelFunc cancel_;
  std::optional<Signal> done_;  // the current loop's; fired when it has ended
  std::shared_ptr<EventDispatcher> event_dispatcher_;
  std::vector<std::shared_ptr<EventDispatcher>> retired_;  // joined by the destructor
  bool first_healthy_ = false;
  WallTime last_check_{};
  WallTime next_check_{};
  Duration last_duration_{};
  int hooks_total_ = 0;
  int hooks_passed_ = 0;
  int hooks_failed_ = 0;
  int consecutive_passes_ = 0;
  int consecutive_failures_ = 0;

  HealthcheckTracker tracker_;

  std::mutex shared_runs_mu_;  // innermost; never held while a hook runs
  // Guarded by shared_runs_mu_: the executions under way, by hook path.
  std::map<std::string, std::shared_ptr<SharedHookRun>> shared_runs_;
};

std::shared_ptr<Monitor> NewMonitor(MonitorConfig config);

}  // namespace hux::health
