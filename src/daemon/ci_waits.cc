/*
 * Two polling loops that hold the caller until services or timers have come to rest, built on one
 * shared sleep that also watches the context and a time limit. The service loop feeds running
 * services into a stability window, which compares restart counts with those at its start and is
 * thrown away when a service is not running. The timer loop fixes its deadline once, from the
 * timers' first states, then polls until none is running or owes a start-up run.
 */
#include "daemon/ci_waits.h"

#include <algorithm>
#include <chrono>

#include "quillet/quillet.h"

namespace hux::daemon {

namespace {

enum class Woke { kTick, kBound, kEnded };

// Sleeps until the next tick (next) unless ctx ends or bound passes first.
Woke NextTick(const Context& ctx, SteadyTime next, SteadyTime bound) {
  const SteadyTime until = std::min(next, bound);
  // The context is looked at first, so a wait that has been cancelled says so even if its bound
  // has passed too.
  if (ctx.Done().WaitUntil(until)) return Woke::kEnded;
  // Reads the clock again instead of trusting which time was chosen above: a thread that wakes
  // late, past the bound, must not get one more poll.
  if (std::chrono::steady_clock::now() >= bound) return Woke::kBound;
  return Woke::kTick;
}

// The steady time at which the wall time deadline comes, seen from now.
SteadyTime SteadyAt(WallTime deadline) {
  // Converted once, so a later change of the system clock can't stretch or shorten the wait. A
  // deadline already past gives a steady time before now, and the wait ends at its first look.
  const WallTime wall_now = std::chrono::system_clock::now();
  return SaturatingAdd(std::chrono::steady_clock::now(),
                       std::chrono::duration_cast<Duration>(deadline - wall_now));
}

}  // namespace

bool ciStabilityWindow::update(SteadyTime now, const std::vector<ciServiceStabilityState>& states,
                               Duration minimum) {
  auto begin = [&] {
    start_ = now;
    counts_.clear();
    for (const ciServiceStabilityState& s : states) counts_[s.name] = s.restartCount;
  };
  if (!start_) {
    begin();
    return false;
  }
  for (const ciServiceStabilityState& s : states) {
    auto it = counts_.find(s.name);
    // Counts are compared with those at the start of the stretch, so a restart that falls between
    // two polls is noticed even if both saw the service running. With a minimum of 1 s, a restart
    // seen at 0.5 s moves the earliest success to 1.5 s.
    if (it == counts_.end() || s.restartCount > it->second) {
      begin();
      return false;
    }
  }
  return now - *start_ >= minimum;
}

bool ciStabilityWindow::updateStabilityWindow(SteadyTime now, const services::Manager& mgr,
                                              Duration minimum) {
  std::vector<ciServiceStabilityState> states;
  for (const std::string& name : mgr.GetServiceNames()) {
    if (std::optional<services::ServiceInfo> info = mgr.GetInfo(name)) {
      states.push_back({name, info->RestartCount});
    }
  }
  return update(now, states, minimum);
}

void ciStabilityWindow::reset() {
  start_.reset();
  counts_.clear();
}

// Without services the answer is (true, false). A killed or blocked service clears the first flag
// but does not set the second.
std::pair<bool, bool> ciCheckServiceStates(const services::Manager& mgr) {
  bool all_running = true;
  for (const std::string& name : mgr.GetServiceNames()) {
    const services::State s = mgr.GetState(name);
    if (s == services::State::kFailed) return {false, true};
    if (s != services::State::kRunning) all_running = false;
  }
  return {all_running, false};
}

void waitForCIServicesStable(const Context& ctx, const services::Manager& mgr) {
  auto log = quillet::FromContext(ctx);
  const SteadyTime bound = DeadlineAfter(kCIStabilityBound);
  SteadyTime next = DeadlineAfter(kCIStabilityPoll);
  ciStabilityWindow window;
  // The next poll is timed from the end of the last pass, also after a continue. As the first poll
  // opens the window, success takes about 1.05 s at the earliest, even with no services.
  for (;; next = DeadlineAfter(kCIStabilityPoll)) {
    if (NextTick(ctx, next, bound) != Woke::kTick) return;
    // Asked before the states: a failed service is otherwise taken for one about to restart, and
    // would be waited for until the bound.
    if (mgr.CIRestartLimitHit()) {
      log.Debugf("CI mode: service restart limit exceeded during stabilization");
      return;
    }
    auto [all_running, any_failed] = ciCheckServiceStates(mgr);
    if (any_failed) {
      log.Debugf(
          "CI mode: service in transient failed state during stabilization, waiting for restart "
          "limit or recovery");
      window.reset();
      continue;
    }
    if (!all_running) {
      window.reset();
      continue;
    }
    if (window.updateStabilityWindow(std::chrono::steady_clock::now(), mgr, kCIStabilityWindow)) {
      return;
    }
  }
}

bool timerNeedsCIVerification(const timers::TimerState& state) {
  // Once its start-up run has started, a timer's next trigger is that of its
  // other sources (a calendar, say): nothing a CI run waits for.
  return state.Config.OnStartupDelay > Duration::zero() && !state.startupTriggered &&
         state.NextTrigger != WallTime{};
}

WallTime ciTimerVerificationDeadline(WallTime now, const std::vector<timers::TimerState>& states) {
  // A trigger may lie at the clock's end (the largest start-up delay).
  WallTime d = SaturatingAdd(now, kCITimerBaseDeadline);
  for (const timers::TimerState& t : states) {
    if (timerNeedsCIVerification(t)) {
      d = std::max(d, SaturatingAdd(t.NextTrigger, kCITimerTriggerGrace));
    }
  }
  // For example, a start-up run due in 2 s leaves the deadline at 5 s, one due in 8 s moves it to
  // 9 s, and one due in 60 s is cut to 30 s.
  return std::min(d, SaturatingAdd(now, kCITimerMaxDeadline));
}

bool waitForCITimersStable(const Context& ctx, const timers::Scheduler& sched) {
  auto log = quillet::FromContext(ctx);
  const SteadyTime deadline = SteadyAt(
      ciTimerVerificationDeadline(std::chrono::system_clock::now(), sched.GetAllTimerStates()));
  for (;;) {
    if (NextTick(ctx, DeadlineAfter(kCITimerPoll), deadline) != Woke::kTick) return false;
    const std::vector<timers::TimerState> states = sched.GetAllTimerStates();
    log.Debugf("CI mode: polling timer states (%d timers)", states.size());
    bool settled = true;
    for (const timers::TimerState& t : states) {
      log.Debugf(
          "CI mode: timer %q state: state=%s running=%d queued=%d lastExitCode=%d totalRuns=%d "
          "failedRuns=%d nextTriggerZero=%v lastTriggerZero=%v lastEndZero=%v",
          t.Name, timers::StateText(t.State), t.Running, t.Queued, t.LastExitCode, t.TotalRuns,
          t.FailedRuns, t.NextTrigger == WallTime{}, t.LastTrigger == WallTime{},
          t.LastEnd == WallTime{});
    }
    // A separate pass, because it may return at the first failed timer and the log above should
    // still show them all. A failure ends the wait even while other timers run; with no timers,
    // the first poll settles it.
    for (const timers::TimerState& t : states) {
      if (t.State == timers::State::kFailed) {
        log.Debugf("CI mode: timer %q failed during stabilization", t.Name);
        return true;
      }
      if (t.State == timers::State::kRunning ||
          (t.State == timers::State::kActive && timerNeedsCIVerification(t))) {
        settled = false;
      }
    }
    if (settled) return true;
  }
}

}  // namespace hux::daemon
