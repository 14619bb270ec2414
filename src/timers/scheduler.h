// The timer scheduler: owns every timer of the daemon.
//
// It registers timer definitions, keeps one runtime record (TimerState) per
// timer, looks for timers whose next trigger has passed, and for each due
// trigger starts a run, queues it or skips it:
//   - a timer that is not Concurrent runs one instance at a time; a trigger
//     that comes due while it runs waits in its queue (up to QueueDepth
//     triggers, oldest first) or is skipped;
//   - a Concurrent timer runs up to MaxInstances instances at once; a trigger
//     beyond that is skipped.
// Each run has a task of its own: it sleeps its random delay, then the run
// executor carries it out on the scheduler's context, and the outcome is
// recorded. Manual runs (TriggerNow) never queue and also run on the
// scheduler's context, so they outlive the caller's request.
//
// The loop sleeps until the earliest next trigger of all timers (a
// wall-clock alarm, so a suspended machine or a clock that is set makes it
// look at once), and is woken whenever that can change: a timer registered,
// a manual run, a run's end, a queued run started, the stop. An idle
// scheduler makes no wake-ups between triggers, and one without timers has
// no loop thread until the first timer is registered.
//
// Events (phase "timers") pass through a bounded queue of 64 to a task of
// their own and are dropped when the queue is full; only "timer.activated"
// is delivered directly, on the task that registers the timer.
//
// Locking: one lock guards the scheduler and every TimerState. It is never
// held while a run executes, while a random delay is slept, while a next
// trigger is computed or while an event is delivered; inside it only the
// logging library's lock is taken. Queries hand out deep copies.
//
// Lifecycle: stopped -> Start -> running -> Stop -> stopping -> stopped; the
// scheduler can be started again. While not running no trigger is handled,
// manual runs are refused and queued triggers are not started.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/deferred_thread.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "base/wake_fd.h"
#include "config/types.h"
#include "events/events.h"
#include "process/manager.h"
#include "services/records.h"
#include "timers/executor.h"
#include "timers/state.h"
#include "timers/trigger.h"

namespace hux::timers {

struct SchedulerOptions {
  // Whether the loop looks for due triggers itself. Tests that choose the
  // time of every look (checkTriggers) turn it off.
  bool LoopChecks = true;
  // The grace between SIGTERM and SIGKILL when a run is ended.
  Duration KillGrace = std::chrono::seconds(8);
  // The random bits behind every random delay; empty: DefaultRandomBits. It
  // may be called from several threads at once.
  RandomSource Random;
};

// The room of the event queue.
inline constexpr size_t kEventQueueSize = 64;

class Scheduler {
 public:
  // Stops the scheduler if it runs and joins every task it started.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Private copies of the values hooks published for services and of the
  // daemon's environment; nullopt stores none. Every run copies both when it
  // begins to execute.
  void SetHookEnv(std::optional<EnvMap> env);
  void SetSystemEnv(std::optional<EnvMap> env);

  // Registers a private copy of config with defaults applied, replacing any
  // earlier record of that name (runs still in progress on the old record
  // finish on it unseen). A calendar text that does not parse is logged at
  // WARN and passed over. Delivers "timer.activated" directly once the
  // record is stored. Works in every lifecycle state. Pass an rvalue to
  // move a large record in rather than copy it.
  void RegisterTimer(const Context& ctx, config::TimerConfig config);

  // Starts the event task and the loop on a context derived from ctx (whose
  // logging settings every run then uses); without timers, the loop starts
  // with the first registration. Does nothing unless stopped.
  void Start(const Context& ctx);
  // Empties every queue, ends the scheduler's context (runs in their random
  // delay are abandoned; running children get SIGTERM, SIGKILL after the
  // grace), waits for the loop and every run to end, kills any timer process
  // still tracked, and stops the event task, which delivers what was queued
  // before Stop returns. Does nothing unless running.
  void Stop(const Context& ctx);

  // A deep copy of the timer's record; nullopt for an unknown name.
  std::optional<TimerState> GetTimerState(std::string_view name) const;
  // Deep copies of every record, in no fixed order.
  std::vector<TimerState> GetAllTimerStates() const;
  // Whether any timer is registered (without copying a record).
  bool HasTimers() const;

  // A manual run, now, without random delay. Errors (checked in this order):
  //   "timer not found: NAME" (not-found marker)
  //   "timer scheduler is not running: NAME"
  //   "timer already running: NAME (running=N)" (already-running marker)
  //   "timer max instances reached: NAME (running=N, max=M)"
  // A refused run changes nothing. ctx is not used by the run.
  Error TriggerNow(const Context& ctx, std::string_view name);

  // The layers of a run's environment without the per-run entries; for an
  // unknown name "timer not found: NAME" (not-found marker).
  Result<services::EnvironmentBreakdown> BuildTimerEnvBreakdown(std::string_view name) const;

  // One look of the loop at time now: handles every timer whose next trigger
  // lies before now. The loop calls it whenever it wakes; tests call it with a
  // chosen now. ctx carries logging settings only: runs always use the
  // scheduler's own context.
  void checkTriggers(const Context& ctx, WallTime now);

  // When the scheduler was made: the base of every startup delay.
  WallTime startupTime() const { return startup_time_; }

 private:
  friend Result<std::unique_ptr<Scheduler>> NewScheduler(
      const Context& ctx, events::EventCallback eventCb,
      std::shared_ptr<process::Manager> processMgr, std::shared_ptr<authtoken::Registry> registry,
      SchedulerOptions options);
  friend class SchedulerTestPeer;

  enum class Lifecycle : uint8_t { kStopped = 0, kRunning = 1, kStopping = 2 };

  // The task gets its thread with the first event queued (or the queue's
  // close): a scheduler whose timers never report costs no thread.
  struct EventDispatcher {
    std::shared_ptr<Chan<events::Event>> queue;
    Signal stop;
    DeferredThread task;
  };

  using TimerPtr = std::shared_ptr<TimerState>;

  explicit Scheduler(SchedulerOptions options);

  void runLoop(const Context& ctx, WakeFd wake);
  // The earliest next trigger of all timers; nullopt when none has one.
  std::optional<WallTime> earliestTrigger() const;
  // Wakes the loop to look again. REQUIRES: mu_ held.
  void kickLocked() const { loop_wake_.Wake(); }
  // Starts the loop task on run_ctx_. REQUIRES: mu_ held, lifecycle_ running.
  void startLoopLocked();
  void handleTrigger(const Context& ctx, const TimerPtr& state, WallTime now);
  void executeTimer(const Context& ctx, const TimerPtr& state, int64_t instance, Duration delay,
                    WallTime scheduled);
  // REQUIRES: mu_ held (through l); released and taken again inside.
  void recalculateCompletedTimerNextTriggerLocked(const Context& ctx,
                                                  std::unique_lock<std::mutex>& l,
                                                  const TimerPtr& state);
  // REQUIRES: mu_ held. Records the outcome and returns its event.
  events::Event handleExecutionResultLocked(const Context& ctx, TimerState& state,
                                            const std::optional<ExecResult>& result,
                                            const Error& err);
  // REQUIRES: mu_ held and lifecycle_ running. Counts the run in Running and
  // starts its task on the scheduler's context; false (with the count taken
  // back) when no thread could be started.
  bool startRunLocked(const Context& ctx, const TimerPtr& state, int64_t instance, Duration delay,
                      WallTime scheduled);
  // REQUIRES: mu_ held. Starts a task counted in wg_; false when no thread
  // could be started.
  bool spawnTaskLocked(std::function<void()> body);

  void emitWorkerEvent(const events::Event& ev);
  void emitWorkerEvents(std::vector<events::Event> evs);
  // REQUIRES: mu_ held.
  void startEventDispatcherLocked();
  void stopEventDispatcher();

  const WallTime startup_time_;
  const SchedulerOptions options_;
  RandomSource random_;
  events::EventCallback event_cb_;
  std::shared_ptr<authtoken::Registry> registry_;
  std::unique_ptr<Executor> executor_;
  // Counts the loop task and every run task.
  WaitGroup wg_;

  // schedulerMutex: guards everything below and every TimerState but its
  // Name and Config.
  mutable std::mutex mu_;
  Lifecycle lifecycle_ = Lifecycle::kStopped;
  Context run_ctx_;  // the scheduler's context while started
  CancelFunc cancel_;
  WakeFd loop_wake_;           // wakes the loop's poll while started
  bool loop_started_ = false;  // the loop task of this start has been made
  std::map<std::string, TimerPtr, std::less<>> timers_;
  std::unique_ptr<EventDispatcher> dispatcher_;
  // Events handed to the queue since the scheduler was made, the dropped
  // ones included.
  uint64_t events_offered_ = 0;
  std::optional<EnvMap> hook_env_;
  std::optional<EnvMap> system_env_;
  // The loop and run tasks; a task that has ended lists its id in
  // finished_tasks_ and is joined when the next task starts or at Stop.
  std::map<uint64_t, std::jthread> tasks_;
  std::vector<uint64_t> finished_tasks_;
  uint64_t next_task_id_ = 0;
};

// Makes the executor ("create timer executor: %w" on failure) and an empty,
// stopped scheduler whose startup time is now; the executor's events enter
// the scheduler's queue. ctx is not used.
Result<std::unique_ptr<Scheduler>> NewScheduler(const Context& ctx, events::EventCallback eventCb,
                                                std::shared_ptr<process::Manager> processMgr,
                                                std::shared_ptr<authtoken::Registry> registry,
                                                SchedulerOptions options = {});

}  // namespace hux::timers
