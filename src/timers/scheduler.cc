/*
 * Finds when timers are due, runs their commands through the executor and reports the outcome as
 * events. One loop task sleeps until the earliest next trigger; checkTriggers collects what is due
 * and handleTrigger starts, queues or skips it. A run has its own task, in which executeTimer
 * waits out the random delay, runs the command, settles the state and starts the next queued run.
 * mu_ guards the timer records and the lifecycle, and is released for calendar searches, commands
 * and joins. Worker events pass through a bounded queue to a dispatcher task, which Stop ends last
 * so that late events still arrive.
 */
#include "timers/scheduler.h"

#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/select.h"
#include "base/thread_start.h"
#include "helpers/glob.h"
#include "quillet/quillet.h"
#include "timers/alarm.h"
#include "timers/calendar.h"

namespace hux::timers {

namespace {

WallTime wallNow() { return std::chrono::system_clock::now(); }

// Times in event data: RFC 3339 at whole seconds; the zero time reads as the
// zero instant in UTC, not as an empty text.
std::string eventTime(WallTime t) {
  // WallTime{} means "not set" here, though to the clock it is the 1970 epoch; formatted as it is,
  // it would look like a real date.
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}

// Cuts towards zero: 1.9ms gives 1.
int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An ExecResult as the debug lines show it.
std::string resultText(const std::optional<ExecResult>& r) {
  if (!r) return "<nil>";
  return Format("{ExitCode:%d Duration:%v Err:%v}", r->ExitCode, r->Duration, r->Err);
}

// Queued mirrors the length of queuedTriggers, so the two change together. The caller holds mu_.
// Instance numbers given to the dropped triggers are not reused.
void clearQueue(TimerState& st) {
  st.queuedTriggers.clear();
  st.Queued = 0;
}

}  // namespace

Result<std::unique_ptr<Scheduler>> NewScheduler(const Context& /*ctx*/,
                                                events::EventCallback eventCb,
                                                std::shared_ptr<process::Manager> processMgr,
                                                std::shared_ptr<authtoken::Registry> registry,
                                                SchedulerOptions options) {
  // eventCb and registry are copied here because the scheduler takes them over further down.
  Result<std::unique_ptr<Executor>> ex =
      NewExecutor(eventCb, std::move(processMgr), registry, ExecutorOptions{options.KillGrace});
  if (!ex.ok()) return Errorf("create timer executor: %w", ex.error());
  std::unique_ptr<Scheduler> s(new Scheduler(std::move(options)));
  s->event_cb_ = std::move(eventCb);
  s->registry_ = std::move(registry);
  s->executor_ = std::move(*ex);
  Scheduler* raw = s.get();
  // From here on the executor's events take the scheduler's queue instead of calling the callback
  // directly. The raw pointer stays valid when s is returned, since moving a unique_ptr does not
  // move the object, and the scheduler owns the executor that holds it.
  s->executor_->SetEventCallback([raw](const events::Event& ev) { raw->emitWorkerEvent(ev); });
  return s;
}

Scheduler::Scheduler(SchedulerOptions options)
    : startup_time_(wallNow()), options_(std::move(options)) {
  // Reads options_, not the parameter, which has been moved from by now.
  random_ = options_.Random ? options_.Random : RandomSource(DefaultRandomBits);
}

Scheduler::~Scheduler() {
  // Does nothing unless the scheduler is running, so the cleanup below does not depend on it.
  Stop(Background());
  std::map<uint64_t, std::jthread> tasks;
  {
    // The map is only swapped out under the lock. A task takes mu_ once more before it ends, so
    // joining it with the lock held could deadlock.
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
  }
  // Destroying the jthreads joins them, outside the lock.
  tasks.clear();
  stopEventDispatcher();
}

// Takes effect for runs that have not yet copied the environment; executeTimer does so right
// before it calls Execute.
void Scheduler::SetHookEnv(std::optional<EnvMap> env) {
  std::lock_guard<std::mutex> l(mu_);
  hook_env_ = std::move(env);
}

void Scheduler::SetSystemEnv(std::optional<EnvMap> env) {
  std::lock_guard<std::mutex> l(mu_);
  system_env_ = std::move(env);
}

// Builds the record completely before it goes into the map, so no lock is needed until then.
// Registering a name again replaces its record; a run of the old one keeps that record alive
// through its shared_ptr.
void Scheduler::RegisterTimer(const Context& ctx, config::TimerConfig config) {
  auto st = std::make_shared<TimerState>();
  st->Name = config.Name;
  st->Config = std::move(config);
  st->Config.ApplyDefaults();
  st->parsedCalendars.reserve(st->Config.OnCalendar.size());
  for (const std::string& text : st->Config.OnCalendar) {
    Result<CalendarExpr> e = ParseCalendar(text);
    if (!e.ok()) {
      quillet::FromContext(ctx).Warnf("failed to parse calendar expression %q: %v", text,
                                      e.error());
      // An empty slot keeps parsedCalendars in step with OnCalendar: index i means the same
      // expression in both, even after one that failed to parse.
      st->parsedCalendars.emplace_back(std::nullopt);
      continue;
    }
    st->parsedCalendars.emplace_back(std::move(*e));
  }
  st->NextTrigger = calculateNextTrigger(ctx, st->Config, wallNow(), startup_time_, st.get());
  // The zero time means that no trigger lies ahead.
  st->State = st->NextTrigger != WallTime{} ? State::kActive : State::kInactive;

  // Collected before the record is published, because afterwards the loop may change it under mu_.
  nlohmann::ordered_json data = {{"name", st->Name},
                                 {"schedule", formatSchedule(st->Config)},
                                 {"next_trigger", eventTime(st->NextTrigger)},
                                 {"state", StateText(st->State)}};
  {
    std::lock_guard<std::mutex> l(mu_);
    timers_[st->Name] = st;
    // The loop of a running scheduler starts with its first timer. Otherwise a kick makes it look
    // again, as the new trigger may come before the one it is waiting for.
    if (lifecycle_ == Lifecycle::kRunning && !loop_started_) {
      startLoopLocked();
    } else {
      kickLocked();
    }
  }
  // Sent on the caller's thread with mu_ released, not through the dispatcher's queue, so it is
  // reported for a stopped scheduler too.
  events::EmitEvent(event_cb_, events::NewEvent("timer.activated", events::kPhaseTimers, data));
}

void Scheduler::Start(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  // A second Start, or one during Stop, has no effect.
  if (lifecycle_ != Lifecycle::kStopped) return;
  // Comes before the loop, since emitWorkerEvents drops events while there is no dispatcher.
  startEventDispatcherLocked();
  // A context of its own lets Stop end the loop and the runs without touching the caller's. The
  // end of the caller's context reaches them as well.
  auto [run_ctx, cancel] = WithCancel(ctx);
  run_ctx_ = run_ctx;
  cancel_ = std::move(cancel);
  lifecycle_ = Lifecycle::kRunning;
  // A scheduler without timers has nothing to look for: its loop starts
  // with the first registration.
  if (!timers_.empty()) startLoopLocked();
}

void Scheduler::startLoopLocked() {
  loop_started_ = true;
  const quillet::Entry log = quillet::FromContext(run_ctx_);
  Result<WakeFd> wake = WakeFd::Make();
  if (wake.ok()) {
    loop_wake_ = *wake;
  } else {
    log.Warnf("timer scheduler: no wake-up for its loop (%v): looking every 100ms", wake.error());
  }
  // The task gets copies because run_ctx_ and loop_wake_ are guarded by mu_, which it does not
  // hold. loop_wake_ stays behind for kickLocked.
  if (!spawnTaskLocked([this, run_ctx = run_ctx_, wake = loop_wake_] { runLoop(run_ctx, wake); })) {
    log.Errorf("timer scheduler: cannot start its loop task");
  }
}

void Scheduler::Stop(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Also returns at once for a second caller while another Stop is in progress, without waiting
    // for it.
    if (lifecycle_ != Lifecycle::kRunning) return;
    lifecycle_ = Lifecycle::kStopping;
    // With the queues empty and the lifecycle changed, a run that ends now cannot start another
    // one. The cancellation then ends random delays, running commands and the loop.
    for (auto& [name, st] : timers_) clearQueue(*st);
    if (cancel_) cancel_();
    kickLocked();
  }

  // Waited for without the lock, which the tasks need to finish. No task joins them meanwhile:
  // triggers, TriggerNow, queued runs and registrations check for kRunning first.
  wg_.Wait();
  std::map<uint64_t, std::jthread> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
    finished_tasks_.clear();
  }
  tasks.clear();  // joins them; each has ended or is about to

  // After the wait, since StopAll expects the runs to have ended. The dispatcher follows it, so
  // the last runs' events are still delivered.
  executor_->StopAll(ctx);
  stopEventDispatcher();

  std::lock_guard<std::mutex> l(mu_);
  // Only now can Start succeed again. The timers stay registered, and a new Start begins its loop
  // with them.
  lifecycle_ = Lifecycle::kStopped;
  cancel_ = nullptr;
  run_ctx_ = Context();
  loop_wake_ = WakeFd();
  loop_started_ = false;
}

std::optional<TimerState> Scheduler::GetTimerState(std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  // A copy, so the caller can read it without the lock while the record goes on changing.
  return *it->second;
}

std::vector<TimerState> Scheduler::GetAllTimerStates() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<TimerState> out;
  out.reserve(timers_.size());
  for (const auto& [name, st] : timers_) out.push_back(*st);
  return out;
}

bool Scheduler::HasTimers() const {
  std::lock_guard<std::mutex> l(mu_);
  return !timers_.empty();
}

// Starts a run at once or returns an error; unlike a scheduled trigger it does not queue and has
// no random delay. The next scheduled trigger stays as it is.
Error Scheduler::TriggerNow(const Context& /*ctx*/, std::string_view name) {
  nlohmann::ordered_json data;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = timers_.find(name);
    if (it == timers_.end()) return Errorf("%w: %s", ErrTimerNotFound(), name);
    TimerPtr st = it->second;
    if (lifecycle_ != Lifecycle::kRunning) return Errorf("%w: %s", ErrSchedulerNotRunning(), name);
    if (!st->Config.Concurrent && st->Running > 0) {
      return Errorf("%w: %s (running=%d)", ErrTimerAlreadyRunning(), name, st->Running);
    }
    // With MaxInstances 2 and two runs going, a third is refused.
    if (st->Config.Concurrent && st->Running >= st->Config.MaxInstances) {
      return Errorf("%w: %s (running=%d, max=%d)", ErrMaxInstancesReached(), name, st->Running,
                    st->Config.MaxInstances);
    }
    const WallTime now = wallNow();
    // Queued triggers have already taken their numbers, so this one comes after them: with
    // NextInstance at 4, the manual run is instance 5.
    const int64_t instance = st->NextInstance + 1;
    if (!startRunLocked(run_ctx_, st, instance, Duration::zero(), now)) {
      return Errorf("start timer run: %s", name);
    }
    // Set after the start succeeded. The new task cannot interfere, as it needs mu_ to touch the
    // record.
    st->LastTrigger = now;
    kickLocked();
    data = {{"name", st->Name},
            {"scheduled_time", eventTime(now)},
            {"actual_time", eventTime(now)},
            {"delay_ms", 0},
            {"manual", true}};
  }
  // Outside the block because emitWorkerEvents locks mu_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  emitWorkerEvents({events::NewEvent("timer.triggered", events::kPhaseTimers, std::move(data))});
  return Error();
}

Result<services::EnvironmentBreakdown> Scheduler::BuildTimerEnvBreakdown(
    std::string_view name) const {
  TimerPtr st;
  EnvMap hook, sys;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = timers_.find(name);
    if (it == timers_.end()) return Errorf("%w: %s", ErrTimerNotFound(), name);
    st = it->second;
    // Copied under the lock, as the setters may replace the maps at any time.
    if (hook_env_) hook = *hook_env_;
    if (system_env_) sys = *system_env_;
  }
  // Config never changes once registered: it is read outside the lock.
  const config::TimerConfig& cfg = st->Config;
  services::EnvironmentBreakdown b;
  b.Defaults = config::DefaultEnv();
  b.Static = cfg.Env;
  for (const auto& [k, v] : sys) {
    if (helpers::MatchGlobAny(cfg.EnvAllowSysList, k)) b.System[k] = v;
  }
  for (const auto& [k, v] : hook) {
    if (helpers::MatchGlobAny(cfg.EnvAllowHookList, k)) b.Hook[k] = v;
  }
  b.Combined = b.Defaults;
  // Later layers win: a PATH in both Defaults and Static ends up with the Static value, and a
  // matching Hook variable overrides both. The layers themselves keep their own values.
  for (const auto* layer : {&b.Static, &b.System, &b.Hook}) {
    for (const auto& [k, v] : *layer) b.Combined[k] = v;
  }
  return b;
}

// Looks for due timers, then sleeps until the earliest trigger, a kick or the end of ctx. How long
// a sleep may last depends on what works: the wall-clock alarm, a poll timeout of up to a minute
// without it, or 100ms if nothing can wake the loop.
void Scheduler::runLoop(const Context& ctx, WakeFd wake) {
  const quillet::Entry log = quillet::FromContext(ctx);
  // The end of ctx wakes the poll below (Stop also kicks it).
  std::function<bool()> unwatch = wake.WakeOnDone(ctx);
  // The alarm fires at a wall-clock time, the time the triggers are in: a
  // suspended machine finds it due at its wake-up, and a clock that is set
  // cancels it (ECANCELED), so the loop looks again at once.
  UniqueFd alarm(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!alarm && options_.LoopChecks) {
    log.Warnf("timer scheduler: no wall-clock alarm (%v): looking at least every minute",
              SysError("timerfd_create", errno));
  }
  pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {alarm.Get(), POLLIN, 0}};
  bool alarm_warned = false;
  while (!ctx.Ended()) {
    // Taken before the look: a kick during it makes the next poll return.
    wake.Clear();
    std::optional<WallTime> earliest;
    if (options_.LoopChecks) {
      checkTriggers(ctx, wallNow());
      // Read after the check, which moves the triggers of the timers it handled.
      earliest = earliestTrigger();
    }
    bool armed = false;
    if (alarm) {
      // No trigger: all zero, which disarms it.
      const itimerspec when = earliest ? alarmAfter(*earliest) : itimerspec{};
      armed = timerfd_settime(alarm.Get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when,
                              nullptr) == 0;
      // Warned about once; the loop tries to set the alarm again on later rounds.
      if (!armed && !alarm_warned) {
        alarm_warned = true;
        log.Warnf(
            "timer scheduler: cannot set its wall-clock alarm (%v): looking at least every "
            "minute",
            SysError("timerfd_settime", errno));
      }
    }
    // No timeout: a kick, the alarm or the end of ctx wakes the poll.
    int timeout_ms = -1;
    if (!wake) {
      timeout_ms = 100;  // nothing can wake the loop: it looks as a ticker would
    } else if (earliest && !armed) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - wallNow());
      // A trigger is due only once the clock has passed it, hence the extra millisecond: 2.3ms
      // left becomes 3 + 1 = 4ms. An overdue trigger is clamped to 0. The limit of a minute bounds
      // how late a change of the clock is noticed.
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 60000));
    }
    const int r = ::poll(fds, alarm ? 2 : 1, timeout_ms);
    // An interrupted poll counts as a wake-up: the loop simply looks again.
    if (r < 0 && errno != EINTR) {
      // Not expected; never spun on.
      log.Warnf("timer scheduler: %v", SysError("poll", errno));
      // A pause that the end of ctx cuts short.
      SelectFor({OnDone(ctx)}, std::chrono::milliseconds(100));
      continue;
    }
    // Reading clears the readiness, without which the next poll would return at once. After a
    // clock change the read fails with ECANCELED; its result does not matter, because the loop
    // looks again either way.
    if (alarm && r > 0 && fds[1].revents != 0) {
      uint64_t expirations;
      [[maybe_unused]] ssize_t n = ::read(alarm.Get(), &expirations, sizeof expirations);
    }
  }
  unwatch();
}

std::optional<WallTime> Scheduler::earliestTrigger() const {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<WallTime> earliest;
  for (const auto& [name, st] : timers_) {
    // The zero time would otherwise win as the earliest. If no timer has a trigger the result is
    // empty, and the loop disarms its alarm.
    if (st->NextTrigger == WallTime{}) continue;
    if (!earliest || st->NextTrigger < *earliest) earliest = st->NextTrigger;
  }
  return earliest;
}

void Scheduler::checkTriggers(const Context& ctx, WallTime now) {
  std::vector<TimerPtr> due;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, st] : timers_) {
      // Strictly before now: a trigger at 12:00:00 is not yet due at exactly 12:00:00. The records
      // are only collected here because handleTrigger takes mu_ itself.
      if (st->NextTrigger != WallTime{} && st->NextTrigger < now) due.push_back(st);
    }
  }
  for (const TimerPtr& st : due) handleTrigger(ctx, st, now);
}

// Works in two locked steps with the calculation between them. The first takes a snapshot; the
// second checks that the record is still the one it saw and then starts, queues or skips the run.
void Scheduler::handleTrigger(const Context& ctx, const TimerPtr& st, WallTime now) {
  WallTime scheduled;
  TriggerState snapshot;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (lifecycle_ != Lifecycle::kRunning) return;
    scheduled = st->NextTrigger;
    snapshot = *st;
    // Marks the startup trigger as used in the snapshot, for the calculation below. The record
    // gets the flag only when a run starts.
    snapshot.startupTriggered = true;
  }

  // The calendar search and the random draw run outside the lock.
  const config::TimerConfig& cfg = st->Config;
  const WallTime next = calculateNextTrigger(ctx, cfg, now, startup_time_, &snapshot);
  const Duration delay = calculateRandomDelay(cfg, next, now, random_);

  std::vector<events::Event> evs;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (lifecycle_ != Lifecycle::kRunning) return;
    auto it = timers_.find(st->Name);
    // Replaced, or decided meanwhile: a later tick looks at it afresh.
    if (it == timers_.end() || it->second != st || st->NextTrigger != scheduled) return;

    // Built before the decision, so a queued or skipped trigger is reported as well. actual_time
    // is a forecast: with a delay of 1500ms it lies 1.5s after now.
    evs.push_back(events::NewEvent("timer.triggered", events::kPhaseTimers,
                                   {{"name", st->Name},
                                    {"scheduled_time", eventTime(scheduled)},
                                    {"actual_time", eventTime(SaturatingAdd(now, delay))},
                                    {"delay_ms", wholeMillis(delay)}}));
    auto skip = [&](std::string reason) {
      evs.push_back(events::NewEvent("timer.skipped", events::kPhaseTimers,
                                     {{"name", st->Name}, {"reason", std::move(reason)}}));
    };

    if (st->Running >= 1 && !cfg.Concurrent) {
      // With QueueDepth 1, the first trigger during a run is queued and the next one skipped; with
      // 0 nothing is queued.
      if (st->Queued < cfg.QueueDepth) {
        st->NextInstance++;
        // The instance number is taken now, so queued runs keep their order of arrival. The delay
        // is stored and slept when the run leaves the queue.
        st->queuedTriggers.push_back(TriggerRecord{st->NextInstance, delay, scheduled});
        st->Queued++;
      } else {
        skip("previous instance running, queue full");
      }
      // The trigger has to move on in each branch; left in the past, it would be found due again
      // on the next look.
      st->NextTrigger = next;
      updateTimerState(ctx, *st);
    } else if (cfg.Concurrent && st->Running >= cfg.MaxInstances) {
      // A concurrent timer at its limit does not queue, whatever its QueueDepth.
      skip(Format("max instances (%d) reached", cfg.MaxInstances));
      st->NextTrigger = next;
      updateTimerState(ctx, *st);
    } else {
      st->NextTrigger = next;
      if (startRunLocked(run_ctx_, st, st->NextInstance + 1, delay, scheduled)) {
        // Only a trigger that started a run counts as the last one.
        st->LastTrigger = scheduled;
      }
    }
  }
  emitWorkerEvents(std::move(evs));
}

// Called with mu_ held. The run is counted before its task exists, so a trigger that follows
// directly already sees it. If the task cannot start, the count is taken back but the instance
// number stays used.
bool Scheduler::startRunLocked(const Context& ctx, const TimerPtr& st, int64_t instance,
                               Duration delay, WallTime scheduled) {
  st->Running++;
  st->State = State::kRunning;
  // A queued run brings a number handed out earlier: starting instance 6 while NextInstance is 7
  // must not set it back.
  if (instance > st->NextInstance) st->NextInstance = instance;
  st->startupTriggered = true;
  bool ok = spawnTaskLocked([this, ctx, st, instance, delay, scheduled] {
    executeTimer(ctx, st, instance, delay, scheduled);
  });
  if (!ok) {
    st->Running--;
    updateTimerState(ctx, *st);
    quillet::FromContext(ctx).Errorf("timer %q: cannot start a task for instance %d", st->Name,
                                     instance);
  }
  return ok;
}

// Called with mu_ held. Ended tasks are joined here, so the map does not grow with the number of
// runs. An id is not used twice, so erasing an old one cannot hit a newer task.
bool Scheduler::spawnTaskLocked(std::function<void()> body) {
  // Join the tasks that have ended: each has left the lock for good.
  for (uint64_t id : finished_tasks_) tasks_.erase(id);
  finished_tasks_.clear();

  const uint64_t id = ++next_task_id_;
  try {
    // The task cannot list itself as finished before it is stored: that
    // needs the lock, which the caller holds.
    tasks_.emplace(id, StartThread([this, id, body = std::move(body)] {
                     // An exception that left the thread's function would terminate the whole
                     // process.
                     try {
                       body();
                     } catch (const std::exception& e) {
                       quillet::FromContext(Context()).Errorf("timer task failed: %s", e.what());
                     } catch (...) {
                       quillet::FromContext(Context()).Errorf("timer task failed");
                     }
                     {
                       // The last time the task takes mu_. From here on it can be joined even by a
                       // thread that holds the lock.
                       std::lock_guard<std::mutex> l(mu_);
                       finished_tasks_.push_back(id);
                     }
                     wg_.Done();
                   }));
  } catch (const std::system_error&) {
    // The thread could not be created, so nothing was stored or counted, and the caller undoes its
    // own part.
    return false;
  }
  // Cannot come after the task's Done, although the task already runs: it has to take mu_ before
  // it gets there, and the caller still holds it.
  wg_.Add(1);
  return true;
}

void Scheduler::executeTimer(const Context& ctx, const TimerPtr& st, int64_t instance,
                             Duration delay, WallTime scheduled) {
  const quillet::Entry log = quillet::FromContext(ctx);
  if (delay > Duration::zero()) {
    log.Debugf("timer %q sleeping for random delay %v", st->Name, delay);
    // Index 0 is the end of ctx. A run canceled here has not started its command, so it adds
    // nothing to TotalRuns and sends no event.
    if (SelectFor({OnDone(ctx)}, delay) == 0) {
      {
        std::lock_guard<std::mutex> l(mu_);
        st->Running--;
        // Only a scheduler that is no longer running drops the queue.
        if (lifecycle_ != Lifecycle::kRunning) clearQueue(*st);
        updateTimerState(ctx, *st);
      }
      log.Debugf("timer %q canceled during random delay", st->Name);
      return;
    }
  }

  EnvMap hook, sys;
  {
    std::lock_guard<std::mutex> l(mu_);
    // After the random delay, so it is the time the command starts, not the time of the trigger.
    st->ActualStart = wallNow();
    if (hook_env_) hook = *hook_env_;
    if (system_env_) sys = *system_env_;
  }

  // Execute reads only Name and Config, which never change once registered.
  auto [result, err] = executor_->Execute(ctx, *st, instance, scheduled, sys, hook);

  std::vector<events::Event> evs;
  {
    // A unique_lock, because the recalculation below releases it for a while and takes it again.
    std::unique_lock<std::mutex> l(mu_);
    st->TotalRuns++;
    st->LastEnd = wallNow();
    st->Running--;
    if (result) {
      st->LastDuration = result->Duration;
      st->LastExitCode = result->ExitCode;
    }
    // Only the last of several concurrent runs recalculates. The counters above must be up to date
    // by then, as it compares them to notice other runs. Its result has to be in place before the
    // state is settled in the next step.
    if (st->Running == 0) recalculateCompletedTimerNextTriggerLocked(ctx, l, st);
    evs.push_back(handleExecutionResultLocked(ctx, *st, result, err));
    log.Debugf(
        "timer %q execution result: result=%v err=%v lastExitCode=%d running=%d state=%s "
        "totalRuns=%d failedRuns=%d",
        st->Name, resultText(result), err, st->LastExitCode, st->Running, StateText(st->State),
        st->TotalRuns, st->FailedRuns);

    // The run's end may have moved the next trigger, and a queued run may
    // start: the loop looks again.
    kickLocked();
    // The lifecycle is read afresh, since the recalculation may have let Stop in. A queued run
    // starts even after a failed one and sets the state back to running.
    if (st->Queued > 0) {
      if (lifecycle_ == Lifecycle::kRunning) {
        TriggerRecord rec = st->queuedTriggers.front();
        st->queuedTriggers.pop_front();
        st->Queued--;
        // A dequeued run keeps LastTrigger as it is and sleeps its own delay.
        startRunLocked(ctx, st, rec.instance, rec.delay, rec.scheduledTime);
      } else {
        clearQueue(*st);
        updateTimerState(ctx, *st);
      }
    }
  }
  emitWorkerEvents(std::move(evs));
}

// Expects l to be held and returns with it held, but releases it during the calendar search. The
// record may change in that gap, so the result is applied only if it still fits.
void Scheduler::recalculateCompletedTimerNextTriggerLocked(const Context& ctx,
                                                           std::unique_lock<std::mutex>& l,
                                                           const TimerPtr& st) {
  TriggerState snapshot = *st;
  // Running alone would not reveal a run that both started and ended in the gap, as it would be 0
  // again; TotalRuns would have grown.
  const int64_t total = st->TotalRuns;
  const WallTime last_end = st->LastEnd;
  l.unlock();
  const WallTime next = calculateNextTrigger(ctx, st->Config, wallNow(), startup_time_, &snapshot);
  l.lock();
  auto it = timers_.find(st->Name);
  // Only when no run started or ended meanwhile on this very record.
  if (it == timers_.end() || it->second != st || st->Running != 0 || st->TotalRuns != total) {
    return;
  }
  // An empty result leaves the present trigger in place instead of clearing it.
  if (st->LastEnd == last_end && next != WallTime{}) st->NextTrigger = next;
}

events::Event Scheduler::handleExecutionResultLocked(const Context& ctx, TimerState& st,
                                                     const std::optional<ExecResult>& result,
                                                     const Error& err) {
  const quillet::Entry log = quillet::FromContext(ctx);
  // Both are needed: a command killed by a signal has exit code 0 and an error.
  const bool failed = static_cast<bool>(err) || (result && result->ExitCode != 0);
  const int exit_code = result ? result->ExitCode : 0;
  const int64_t duration_ms = result ? wholeMillis(result->Duration) : 0;
  log.Debugf("timer execution result check: failed=%v err=%v exitCode=%d", failed, err, exit_code);
  if (failed) {
    log.Debugf("handleFailedExecution: timer result=%v err=%v running=%d state=%s",
               resultText(result), err, st.Running, StateText(st.State));
    st.FailedRuns++;
    // While other runs of the timer go on, it stays in its present state. The event carries the
    // state as it is after this step.
    if (st.Running == 0) st.State = State::kFailed;
    return events::NewEvent("timer.failed", events::kPhaseTimers,
                            {{"name", st.Name},
                             {"exit_code", exit_code},
                             {"error", err ? err.Text() : std::string()},
                             {"duration_ms", duration_ms},
                             {"state", StateText(st.State)}});
  }
  log.Debugf(
      "handleSuccessfulExecution: timer state before updateTimerState: running=%d state=%s "
      "lastExitCode=%d",
      st.Running, StateText(st.State), st.LastExitCode);
  updateTimerState(ctx, st);
  log.Debugf("handleSuccessfulExecution: timer state after updateTimerState: state=%s",
             StateText(st.State));
  return events::NewEvent("timer.completed", events::kPhaseTimers,
                          {{"name", st.Name},
                           {"exit_code", 0},
                           {"duration_ms", duration_ms},
                           {"state", StateText(st.State)}});
}

// The executor's way into the queue. It locks mu_, so the executor must be called without the
// lock, as executeTimer and Stop do.
void Scheduler::emitWorkerEvent(const events::Event& ev) { emitWorkerEvents({ev}); }

void Scheduler::emitWorkerEvents(std::vector<events::Event> evs) {
  std::lock_guard<std::mutex> l(mu_);
  // Before Start and after Stop there is no queue, and the events are dropped.
  if (!dispatcher_) return;
  // Never waits: an event that finds the queue full is dropped.
  for (events::Event& ev : evs) {
    // Counts an event even if the queue then refuses it.
    ++events_offered_;
    dispatcher_->queue->TrySend(std::move(ev));
  }
}

void Scheduler::startEventDispatcherLocked() {
  if (dispatcher_) return;
  auto d = std::make_unique<EventDispatcher>();
  d->queue = MakeChan<events::Event>(kEventQueueSize);
  // The task gets its own copies of the queue, the stop signal and the callback and does not touch
  // the scheduler, so a slow callback cannot hold up anything that needs mu_.
  auto body = [queue = d->queue, stop = d->stop, cb = event_cb_] {
    auto deliver = [&cb](const events::Event& ev) {
      // Without a callback the queue is still emptied.
      if (!cb) return;
      try {
        cb(ev);
      } catch (const std::exception& e) {
        quillet::FromContext(Context()).Errorf("timer event callback failed: %s", e.what());
      } catch (...) {
        quillet::FromContext(Context()).Errorf("timer event callback failed");
      }
    };
    for (;;) {
      std::optional<events::Event> ev;
      // Index 0 is the stop signal; what is still queued is left to the drain below.
      if (Select({OnSignal(stop), OnRecv(*queue, ev)}) == 0) break;
      if (ev) deliver(*ev);
    }
    // Stopped: hand over what is still queued, without waiting for more.
    while (std::optional<events::Event> ev = queue->TryRecv()) deliver(*ev);
  };
  d->task.Start({}, {d->queue->recv_waitable()}, std::move(body));
  dispatcher_ = std::move(d);
}

void Scheduler::stopEventDispatcher() {
  std::unique_ptr<EventDispatcher> d;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Once it is moved out, later events find no dispatcher and are dropped, so the final drain
    // cannot be fed for ever. A second call finds nothing and returns.
    d = std::move(dispatcher_);
  }
  if (!d) return;
  d->stop.Fire();
  // Its final drain delivers what was queued; joined outside the lock, which
  // the delivery never takes.
  d.reset();
}

}  // namespace hux::timers
