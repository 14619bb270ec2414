/*
 * Derives a timer's state from its counters, gives the states their texts and holds the shared
 * timer errors. updateTimerState writes only State and takes no lock, so its caller guards the
 * record.
 */
#include "timers/state.h"

#include "quillet/quillet.h"

namespace hux::timers {

std::string_view StateText(State s) {
  switch (s) {
    case State::kActive:
      return "active";
    case State::kInactive:
      return "inactive";
    case State::kRunning:
      return "running";
    case State::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enum.
  return "inactive";
}

void updateTimerState(const Context& ctx, TimerState& state) {
  if (state.Running > 0) {
    state.State = State::kRunning;
  } else if (state.LastExitCode != 0 && state.TotalRuns > 0) {
    // FailedRuns is not read: a failure with exit code 0 does not end up here.
    state.State = State::kFailed;
  } else if (state.NextTrigger != WallTime{}) {
    state.State = State::kActive;
  } else {
    state.State = State::kInactive;
  }
  quillet::FromContext(ctx).Debugf(
      "updateTimerState: running=%d lastExitCode=%d totalRuns=%d nextTriggerZero=%v -> state=%s",
      state.Running, state.LastExitCode, state.TotalRuns, state.NextTrigger == WallTime{},
      StateText(state.State));
}

const Error& ErrTimerNotFound() {
  // Built once, on the first call, even when threads race for it.
  static const Error e = MarkedError("timer not found", kMarkerNotFound);
  return e;
}

const Error& ErrTimerAlreadyRunning() {
  static const Error e = MarkedError("timer already running", kMarkerAlreadyRunning);
  return e;
}

const Error& ErrSchedulerNotRunning() {
  static const Error e = NewError("timer scheduler is not running");
  return e;
}

const Error& ErrMaxInstancesReached() {
  static const Error e = NewError("timer max instances reached");
  return e;
}

}  // namespace hux::timers
