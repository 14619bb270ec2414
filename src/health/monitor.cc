/*
 * Runs the healthcheck hooks, turns each run into a status with a reason, and reports progress and
 * changes as events. Start makes a thread for CheckLoop, which waits the initial delay and then
 * calls RunOnceBounded at its ticks; RunOnce does the same work on the caller's thread without the
 * added time limit. Both go through RunHealthchecksAndUpdateStatus, which records the counters
 * before it changes the status. monitor_mu_ guards status, counters and dispatcher; loop_mu_
 * serialises Start and Stop and is taken before it; shared_runs_mu_ guards the table through which
 * concurrent runs share a hook's execution.
 */
#include "health/monitor.h"

#include <chrono>

#include "base/paths.h"
#include "base/select.h"
#include "hooks/discovery.h"

namespace hux::health {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr Duration kDefaultInitialDelay = 30s;
constexpr Duration kDefaultCheckInterval = 60s;
// As long as a check asked for through the control API may take.
constexpr Duration kDefaultCheckTimeout = 30s;

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Zero and negative durations count as unset and take the default.
Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// True when t came before ctx ended.
bool SleepUntil(const Context& ctx, SteadyTime t) { return SelectUntil({OnDone(ctx)}, t) != 0; }

}  // namespace

#define HUX_FIXED_ERROR(fn, text)          \
  const Error& fn() {                      \
    static const Error e = NewError(text); \
    return e;                              \
  }
HUX_FIXED_ERROR(ErrHealthcheckBlocked, "healthcheck blocked")
HUX_FIXED_ERROR(ErrDiscoverHooks, "failed to discover healthcheck hooks")
HUX_FIXED_ERROR(ErrHookExecutorUnavailable, "healthcheck hook executor unavailable")
HUX_FIXED_ERROR(ErrHealthcheckCanceled, "healthcheck canceled")
HUX_FIXED_ERROR(ErrHealthcheckTimedOut, "healthcheck timed out")
HUX_FIXED_ERROR(ErrHealthMonitorFailed, "health monitor failed")
HUX_FIXED_ERROR(ErrEventDispatcherUnavailable, "health event dispatcher unavailable")
#undef HUX_FIXED_ERROR

Monitor::Monitor(MonitorConfig config)
    : hook_executor_(std::move(config.HookExecutor)),
      config_dir_(std::move(config.ConfigDir)),
      event_cb_(std::move(config.EventCallback)),
      on_first_healthy_(std::move(config.OnFirstHealthy)),
      state_checker_(std::move(config.StateChecker)),
      initial_delay_(OrDefault(config.InitialDelay, kDefaultInitialDelay)),
      check_interval_(OrDefault(config.CheckInterval, kDefaultCheckInterval)),
      check_timeout_(OrDefault(config.CheckTimeout, kDefaultCheckTimeout)) {
  // The dispatcher exists from construction, so RunOnce on a monitor that was not started can emit
  // events too.
  std::unique_lock l(monitor_mu_);
  EnsureEventDispatcherLocked();
}

// Stop comes first because it moves the live dispatcher into retired_. The joins happen outside
// monitor_mu_: an event callback still running may call a method that needs the lock, and joining
// its thread with the lock held would then deadlock.
Monitor::~Monitor() {
  Stop();
  std::vector<std::shared_ptr<EventDispatcher>> retired;
  {
    std::unique_lock l(monitor_mu_);
    retired.swap(retired_);
  }
  retired.clear();  // joins their threads
}

std::shared_ptr<Monitor> NewMonitor(MonitorConfig config) {
  return std::make_shared<Monitor>(std::move(config));
}

void Monitor::SetStateChecker(std::shared_ptr<health::StateChecker> checker) {
  std::unique_lock l(monitor_mu_);
  state_checker_ = std::move(checker);
}

// Returns the reason not to run hooks, or "" to go ahead. The checker is copied under the lock and
// called without it, so SetStateChecker can replace it meanwhile and the checker may call back
// into the monitor. Only "failed" blocks a run; a service that is merely stopped does not.
std::string Monitor::HealthcheckReadinessReason() {
  std::shared_ptr<health::StateChecker> checker;
  {
    std::shared_lock l(monitor_mu_);
    checker = state_checker_;
  }
  if (!checker) return "";
  for (const ServiceState& s : checker->GetServiceStates()) {
    if (s.State == "failed") return "service " + s.Name + " is " + s.State;
  }
  return "";
}

// Runs the hooks in the order discovered and stops at the first failure, so failed is 0 or 1: with
// three hooks of which the second fails, run is 2, passed 1 and failed 1. A run that could not be
// carried through sets err, perhaps after some hooks have passed, and then emits no
// "healthcheck.complete".
Monitor::RunResult Monitor::RunHealthchecks(const Context& ctx) {
  RunResult r;
  if (std::string reason = HealthcheckReadinessReason(); !reason.empty()) {
    r.err = Errorf("%w: %s", ErrHealthcheckBlocked(), reason);
    return r;
  }
  Result<std::vector<std::string>> hooks =
      hooks::DiscoverHooksContext(ctx, config_dir_, hooks::kStageHealthcheck);
  if (!hooks) {
    r.err = Errorf("%w: %w", ErrDiscoverHooks(), hooks.error());
    return r;
  }
  // Tested before the executor, so a monitor without hooks needs no executor and its run counts as
  // a pass.
  if (hooks->empty()) return r;
  if (!hook_executor_) {
    r.err = ErrHookExecutorUnavailable();
    return r;
  }
  EmitEvent("healthcheck.start", {{"hooks_count", hooks->size()}});
  const SteadyTime loop_start = std::chrono::steady_clock::now();
  const hooks::Stage stage(hooks::kStageHealthcheck);
  for (const std::string& path : *hooks) {
    if (Error e = ctx.Err()) {
      r.err = Errorf("%w: %w", ErrHealthcheckCanceled(), e);
      return r;
    }
    const std::string name = BasePath(path);
    EmitEvent("healthcheck.hook.start", {{"hook", name}});
    const SteadyTime start = std::chrono::steady_clock::now();
    std::optional<hooks::HookResult> shared = ExecuteHookShared(ctx, stage, path);
    if (!shared) {
      r.err = Errorf("%w: %w", ErrHealthcheckCanceled(), ctx.Err());
      return r;
    }
    const hooks::HookResult& res = *shared;
    // For a run that joined another run's execution this is the time it waited, which can be
    // shorter than the hook took.
    const Duration took = std::chrono::steady_clock::now() - start;
    const bool failed = res.Failed();
    if (failed) {
      EmitEvent("healthcheck.hook.fail",
                {{"hook", name},
                 {"error", res.Err ? res.Err.Text() : "exit code non-zero"},
                 {"duration_ms", Millis(took)}});
      ++r.failed;
      r.failed_hook = name;
    } else {
      EmitEvent("healthcheck.hook.pass", {{"hook", name}, {"duration_ms", Millis(took)}});
      ++r.passed;
    }
    tracker_.RecordResult(name, !failed, took, res.Err);
    ++r.run;
    if (failed) break;
  }
  EmitEvent("healthcheck.complete",
            {{"passed", r.passed},
             {"failed", r.failed},
             {"duration_ms", Millis(std::chrono::steady_clock::now() - loop_start)}});
  return r;
}

// Executes the hook, or waits for an execution of the same path already under way and takes its
// result. The first run to find the slot empty owns the execution, under its own ctx. Empty means
// that ctx ended while waiting.
std::optional<hooks::HookResult> Monitor::ExecuteHookShared(const Context& ctx,
                                                            const hooks::Stage& stage,
                                                            const std::string& path) {
  for (;;) {
    std::shared_ptr<SharedHookRun> run;
    bool own = false;
    {
      std::lock_guard<std::mutex> l(shared_runs_mu_);
      std::shared_ptr<SharedHookRun>& slot = shared_runs_[path];
      if (!slot) {
        slot = std::make_shared<SharedHookRun>();
        own = true;
      }
      run = slot;
    }
    if (own) {
      // Whatever way ExecuteHook leaves, the runs waiting on it are released.
      struct Release {
        Monitor* m;
        const std::string& path;
        const std::shared_ptr<SharedHookRun>& run;
        ~Release() { m->ReleaseSharedRun(path, run); }
      } release{this, path, run};
      // If ExecuteHook throws, this value stands when Release fires done, so the waiting runs try
      // again instead of reading a result that was not set.
      run->cut_short = true;  // until ExecuteHook has returned
      run->result = hook_executor_->ExecuteHook(ctx, stage, path);
      // A hook that failed once its run's context had ended may have been
      // killed for that end: no verdict for the other runs.
      run->cut_short = run->result.Failed() && ctx.Ended();
      return run->result;
    }
    // A result that arrived together with the end of ctx is still used.
    if (Select({OnSignal(run->done), OnDone(ctx)}) != 0 && !run->done.Fired()) return std::nullopt;
    // The owner was cut short, so go round again: this run either becomes the owner or joins a
    // newer execution.
    if (!run->cut_short) return run->result;
  }
}

// The slot is emptied before done fires. In the other order a woken run could find the finished
// execution again and loop on it. The comparison spares a newer execution under the same path.
void Monitor::ReleaseSharedRun(const std::string& path, const std::shared_ptr<SharedHookRun>& run) {
  {
    std::lock_guard<std::mutex> l(shared_runs_mu_);
    if (auto it = shared_runs_.find(path); it != shared_runs_.end() && it->second == run) {
      shared_runs_.erase(it);
    }
  }
  run->done.Fire();
}

// A run that found no hooks and had no error leaves the totals, the last check and the streaks
// alone. An error counts as a failure even when hooks passed before it: two passes and then a
// cancellation add 2 to the totals and 1 to consecutive_failures_.
void Monitor::RecordHealthcheckRun(const RunResult& r, Duration took) {
  std::unique_lock l(monitor_mu_);
  const WallTime now = std::chrono::system_clock::now();
  if (r.run > 0 || r.err) {
    last_check_ = now;
    last_duration_ = took;
    hooks_total_ += r.run;
    hooks_passed_ += r.passed;
    hooks_failed_ += r.failed;
  }
  // For reporting through GetStageStats; CheckLoop sleeps by its own steady-clock ticks.
  next_check_ =
      lifecycle_ == Lifecycle::kRunning ? SaturatingAdd(now, check_interval_) : WallTime{};
  const bool counts = r.run > 0 || r.err;
  if (!counts) return;
  if (r.run > 0 && !r.err && r.failed == 0) {
    ++consecutive_passes_;
    consecutive_failures_ = 0;
  } else {
    ++consecutive_failures_;
    consecutive_passes_ = 0;
  }
}

Monitor::RunResult Monitor::RunHealthchecksAndUpdateStatus(const Context& ctx) {
  const SteadyTime start = std::chrono::steady_clock::now();
  RunResult r = RunHealthchecks(ctx);
  // Recorded before the status changes, so a callback for the status event already finds this run
  // in the statistics.
  RecordHealthcheckRun(r, std::chrono::steady_clock::now() - start);
  if (r.err) {
    UpdateStatus(kStatusUnhealthy, r.err.Text());
  } else if (r.failed == 0) {
    UpdateStatus(kStatusHealthy, "");
  } else {
    UpdateStatus(kStatusUnhealthy, Format("%d healthcheck(s) failed", r.failed));
  }
  return r;
}

// A time-out that strikes between hooks, or while waiting for another run's hook, comes back as
// ErrHealthcheckCanceled; the time-out error needs a hook that failed.
std::pair<bool, Error> Monitor::RunOnceBounded(const Context& ctx) {
  // The end of run_ctx kills a hook that still runs (with its process
  // group), which fails the run: a hook that hangs makes the status
  // "unhealthy" instead of leaving it as it was.
  auto [run_ctx, cancel] = WithTimeout(ctx, check_timeout_);
  RunResult r = RunHealthchecksAndUpdateStatus(run_ctx);
  // The hook that failed last was killed at the time-out, unless ctx itself
  // ended meanwhile.
  const bool timed_out = r.failed > 0 && run_ctx.Ended() && !ctx.Ended();
  // cancel() ends run_ctx itself, so it has to follow the test above, or any failed hook would
  // look timed out.
  cancel();
  if (timed_out) {
    return {false, Errorf("%w: hook %s still running after %v", ErrHealthcheckTimedOut(),
                          r.failed_hook, check_timeout_)};
  }
  return Outcome(r);
}

std::pair<bool, Error> Monitor::RunOnce(const Context& ctx) {
  return Outcome(RunHealthchecksAndUpdateStatus(ctx));
}

// A failed hook is a verdict and not an error: it gives false with an empty Error. A run with no
// hooks gives true.
std::pair<bool, Error> Monitor::Outcome(const RunResult& r) {
  if (r.err) return {false, Errorf("%w: %w", ErrHealthMonitorFailed(), r.err)};
  return {r.failed == 0, Error()};
}

void Monitor::UpdateStatus(std::string_view status, std::string reason) {
  Status previous;
  bool first = false;
  std::function<void()> on_first;
  {
    std::unique_lock l(monitor_mu_);
    // A new reason under the same status still counts as a change and emits an event; an exact
    // repeat emits nothing.
    if (status == status_ && reason == reason_) return;
    previous = std::exchange(status_, Status(status));
    reason_ = reason;
    if (status == kStatusHealthy && !first_healthy_) {
      // Set under the same lock as the status, so of several runs turning healthy at once just one
      // carries the callback.
      first_healthy_ = true;
      first = true;
      on_first = on_first_healthy_;
    }
  }
  EventDelivery d;
  d.events.push_back(events::NewEvent(
      "healthcheck.status.changed", events::kPhaseHealthcheck,
      {{"previous_status", previous}, {"new_status", status}, {"reason", reason}}));
  // Both events and the callback travel in one delivery, which keeps them together and in order,
  // and first_healthy gets it past a full queue.
  if (first) {
    d.events.push_back(events::NewEvent("healthcheck.first.healthy", events::kPhaseHealthcheck,
                                        {{"previous_status", previous}}));
    d.on_first_healthy = std::move(on_first);
    d.first_healthy = true;
  }
  EmitDelivery(std::move(d));
}

void Monitor::EmitEvent(std::string type, json data) {
  EventDelivery d;
  d.events.push_back(events::NewEvent(std::move(type), events::kPhaseHealthcheck, std::move(data)));
  EmitDelivery(std::move(d));
}

// Takes monitor_mu_, so callers must not hold it. Offer does not wait, so the lock is held
// briefly, and Stop cannot retire the dispatcher in between. After Stop there is none, and
// deliveries are dropped until the next Start.
void Monitor::EmitDelivery(EventDelivery d) {
  std::unique_lock l(monitor_mu_);
  if (event_dispatcher_) event_dispatcher_->Offer(std::move(d));
}

// The caller holds monitor_mu_. After a Stop this makes a fresh dispatcher, since a stopped one
// takes no more deliveries.
void Monitor::EnsureEventDispatcherLocked() {
  if (!event_dispatcher_) event_dispatcher_ = EventDispatcher::Start(event_cb_);
}

void Monitor::StopEventDispatcher() {
  std::shared_ptr<EventDispatcher> d;
  {
    std::unique_lock l(monitor_mu_);
    d = std::move(event_dispatcher_);
    event_dispatcher_.reset();
    // retired_ keeps a reference, so the destructor that joins the thread runs in ~Monitor and not
    // here, where the caller may be an event callback on that very thread.
    if (d) retired_.push_back(d);
  }
  if (d) d->Stop();
}

// Live states outrank the stored status, which is left unchanged: services first, then timers.
// With web stopped and db failed the reason reads "services not running: web(stopped),
// db(failed)", even if the last check passed. Without a checker the stored pair is returned.
std::pair<Status, std::string> Monitor::GetStatus() const {
  std::shared_ptr<health::StateChecker> checker;
  Status status;
  std::string reason;
  {
    std::shared_lock l(monitor_mu_);
    checker = state_checker_;
    status = status_;
    reason = reason_;
  }
  if (checker) {
    std::vector<std::string> down;
    for (const ServiceState& s : checker->GetServiceStates()) {
      if (s.State != "running") down.push_back(s.Name + "(" + s.State + ")");
    }
    if (!down.empty()) return {Status(kStatusUnhealthy), "services not running: " + Join(down)};
    std::vector<std::string> failed;
    for (const TimerState& t : checker->GetTimerStates()) {
      if (t.State == "failed") failed.push_back(t.Name);
    }
    if (!failed.empty()) return {Status(kStatusUnhealthy), "timers failed: " + Join(failed)};
  }
  return {status, reason};
}

std::pair<WallTime, int> Monitor::GetMetrics() const {
  std::shared_lock l(monitor_mu_);
  return {last_check_, consecutive_failures_};
}

HealthcheckStats Monitor::GetStageStats() const {
  std::shared_lock l(monitor_mu_);
  // Filled by position; one lock makes the figures a consistent snapshot.
  return {hooks_total_, hooks_passed_, hooks_failed_,       last_duration_,
          last_check_,  next_check_,   consecutive_passes_, consecutive_failures_};
}

void Monitor::Start(const Context& ctx) {
  auto [loop_ctx, cancel] = WithCancel(ctx);
  std::lock_guard<std::mutex> lifecycle(loop_mu_);
  Signal done;
  {
    std::unique_lock l(monitor_mu_);
    // A second Start while the loop runs keeps the first loop and its context and just cancels the
    // unused one.
    if (lifecycle_ != Lifecycle::kIdle) {
      l.unlock();
      cancel();
      return;
    }
    EnsureEventDispatcherLocked();
    done_ = done;
    cancel_ = cancel;
    lifecycle_ = Lifecycle::kRunning;
    next_check_ = SaturatingAdd(std::chrono::system_clock::now(), initial_delay_);
  }
  // A loop that ended with its parent context has left already, or is about to.
  if (loop_thread_.joinable()) loop_thread_.join();
  loop_thread_ = std::jthread([this, c = loop_ctx, done, d = initial_delay_, i = check_interval_] {
    CheckLoop(c, done, d, i);
  });
}

void Monitor::CheckLoop(Context ctx, Signal done, Duration initial_delay, Duration interval) {
  try {
    if (SleepUntil(ctx, DeadlineAfter(initial_delay))) {
      (void)RunOnceBounded(ctx);
      // Ticks lie on a grid from the end of the first run. A tick that falls
      // due during a run starts the next run as soon as it ends; the ticks
      // missed beyond that one are dropped.
      SteadyTime tick = DeadlineAfter(interval);
      while (SleepUntil(ctx, tick)) {
        (void)RunOnceBounded(ctx);
        const SteadyTime now = std::chrono::steady_clock::now();
        const SteadyTime next = SaturatingAdd(tick, interval);
        // With a 60 s interval, a tick at 100 s and a run that ends at 250 s, next is 160; one
        // whole interval has passed since, so tick becomes 220. That is already due and starts a
        // run at once, the tick at 160 is dropped, and the following one is 280.
        tick = next > now ? next : next + ((now - next) / interval) * interval;
      }
    }
  } catch (...) {
    // Nothing here throws on purpose; the loop just ends.
  }
  CancelFunc cancel;
  {
    std::unique_lock l(monitor_mu_);
    // The state is reset only while done_ is still this loop's own signal.
    if (done_ && *done_ == done) {
      lifecycle_ = Lifecycle::kIdle;
      cancel = std::exchange(cancel_, nullptr);
      next_check_ = WallTime{};
    }
  }
  if (cancel) cancel();
  // Fired after the state is idle again, so a Stop that wakes on it leaves a monitor that can be
  // started anew.
  done.Fire();
}

// Waits for the loop, so it must not be called on the loop's thread. Cancelling the loop's context
// also ends the wait for a tick and reaches a hook in progress. The dispatcher stops last, so it
// can still take the final run's events.
void Monitor::Stop() {
  std::lock_guard<std::mutex> lifecycle(loop_mu_);
  CancelFunc cancel;
  std::optional<Signal> done;
  {
    std::unique_lock l(monitor_mu_);
    if (lifecycle_ != Lifecycle::kIdle) {
      cancel = cancel_;
      done = done_;
      lifecycle_ = Lifecycle::kStopping;
      next_check_ = WallTime{};
    }
  }
  if (cancel) {
    cancel();
    done->Wait();
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  StopEventDispatcher();
}

// Queues a delivery without events as a barrier; since deliveries go out in order, its signal
// means that those queued before it have been handed over.
Error Monitor::FlushEvents(const Context& ctx) {
  std::shared_ptr<EventDispatcher> d;
  {
    std::shared_lock l(monitor_mu_);
    d = event_dispatcher_;
  }
  if (!d) return ErrEventDispatcherUnavailable();
  Signal flushed;
  EventDelivery barrier;
  barrier.flush_done = flushed;
  switch (d->Enqueue(std::move(barrier), ctx)) {
    case EventDispatcher::EnqueueResult::kQueued:
      break;
    case EventDispatcher::EnqueueResult::kStopped:
      return ErrEventDispatcherUnavailable();
    case EventDispatcher::EnqueueResult::kEnded:
      return Errorf("queue health event flush barrier: %w", ctx.Err());
  }
  // The dispatcher's stop is watched too, because a barrier still queued at Stop is abandoned and
  // its signal would not fire.
  const int which = Select({OnSignal(flushed), OnSignal(d->stopped()), OnDone(ctx)});
  // A flush that finished just as the dispatcher stopped or ctx ended still counts as done.
  if (which == 0 || flushed.Fired()) return {};
  if (which == 1) return ErrEventDispatcherUnavailable();
  return Errorf("wait for health event flush barrier: %w", ctx.Err());
}

}  // namespace hux::health
