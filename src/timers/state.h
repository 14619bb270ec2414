// The timer scheduler's runtime record of one timer (TimerState), the timer
// state texts, and the errors the scheduler hands to its callers.
//
// A TimerState is a plain value: copying one copies its definition, its
// parsed calendars and its queue, so the copies the scheduler hands out share
// nothing with its own records. Inside the scheduler every field but Name and
// Config is guarded by the scheduler's one lock; Name and Config never change
// once the record has been registered.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "config/types.h"
#include "timers/trigger.h"

namespace hux::timers {

// What a timer is doing (not the service manager's State).
enum class State {
  kActive,    // "active": nothing running, a next trigger exists
  kInactive,  // "inactive": nothing running, no next trigger
  kRunning,   // "running": at least one run in progress
  kFailed,    // "failed": nothing running after a failed run
};

// "active", "inactive", "running" or "failed".
std::string_view StateText(State s);

// A trigger that waits in a timer's queue for the run in progress to end.
struct TriggerRecord {
  int64_t instance = 0;
  Duration delay{0};
  WallTime scheduledTime;
};

// The runtime record of one timer. The trigger-time fields it inherits
// (parsedCalendars, startupTriggered, ActualStart, LastTrigger, LastEnd) are
// what the next-trigger search reads.
struct TimerState : TriggerState {
  std::string Name;
  // The registered definition: a private copy with defaults applied.
  config::TimerConfig Config;
  // First in, first out; its length is always Queued.
  std::deque<TriggerRecord> queuedTriggers;
  timers::State State = timers::State::kInactive;
  // When the timer fires next; the zero time means never.
  WallTime NextTrigger;
  // Runs in progress, from the start of a run (its random delay included)
  // until its outcome is recorded.
  int64_t Running = 0;
  // The last instance number handed out (0 before the first). Every started
  // run and every queued trigger takes the next one.
  int64_t NextInstance = 0;
  int64_t Queued = 0;
  Duration LastDuration{0};
  int LastExitCode = 0;
  // Runs whose outcome was recorded, failures included; runs abandoned during
  // their random delay are not counted.
  int64_t TotalRuns = 0;
  int64_t FailedRuns = 0;
};

// The state rule: Running > 0 gives "running"; else a non-zero LastExitCode
// after at least one run gives "failed"; else a next trigger gives "active";
// else "inactive". Logged at DEBUG through ctx.
void updateTimerState(const Context& ctx, TimerState& state);

// "timer not found", carrying the not-found marker. Wrapped as "%w: %s" with
// the name.
const Error& ErrTimerNotFound();
// "timer already running", carrying the already-running marker.
const Error& ErrTimerAlreadyRunning();
// "timer scheduler is not running" (no marker).
const Error& ErrSchedulerNotRunning();
// "timer max instances reached" (no marker).
const Error& ErrMaxInstancesReached();

}  // namespace hux::timers
