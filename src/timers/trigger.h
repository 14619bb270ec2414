// When a timer fires next, how long a run waits before it starts, and how a
// timer's schedule reads in one line.
//
// These are plain functions of a timer's definition, the current time, the
// scheduler's start time and a few fields of the timer's runtime record; they
// change nothing and hold no lock, so the scheduler calls them outside its
// own lock.
//
// A timer has up to four trigger sources, all optional and combinable: a
// startup delay (counted from the scheduler's start), calendar expressions, a
// trigger delay (counted from the start of the last run, on a fixed grid) and
// a stopped delay (counted from the end of the last run). The next trigger is
// the earliest time any source offers; the zero time (WallTime{}) means none
// does and the timer will not fire by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/time.h"
#include "config/types.h"
#include "timers/calendar.h"

namespace hux::timers {

// The part of a timer's runtime record that its trigger times depend on. The
// scheduler's per-timer record carries these fields (it may derive from this
// record, so that a pointer to it serves as is).
struct TriggerState {
  // One parsed expression per OnCalendar text, in the same order; an empty
  // slot for a text that failed to parse.
  std::vector<std::optional<CalendarExpr>> parsedCalendars;
  // True once a run of the timer has been started: consumes an overdue
  // startup trigger.
  bool startupTriggered = false;
  // When the last run finished its random delay and began to execute.
  WallTime ActualStart;
  // The scheduled time of the last trigger that started a run directly.
  WallTime LastTrigger;
  // When the last run's outcome was recorded.
  WallTime LastEnd;
};

// The next trigger at `now`: the earliest candidate of the startup delay, the
// calendars, the trigger delay and the stopped delay, or the zero time.
// `startupTime` is when the scheduler was made; `state` may be null (no run
// and no parsed calendars yet). ctx only carries the logging settings for the
// WARN line about a calendar text that does not parse.
WallTime calculateNextTrigger(const Context& ctx, const config::TimerConfig& config, WallTime now,
                              WallTime startupTime, const TriggerState* state);

// 64 uniformly distributed random bits per call.
using RandomSource = std::function<uint64_t()>;

// A general-purpose source (no cryptographic strength), safe to call from
// any thread: each thread draws from its own generator, seeded from the
// system's random source.
uint64_t DefaultRandomBits();

// The random delay of a run whose following trigger is `next`, at `now`;
// never negative. With w = next - now and r uniform in [0, 1) (53 bits):
//  - RandomizedDelayDefault: 0 when w <= 0, else uniform in [1 %, 10 %) of w;
//  - else RandomizedDelayIsPercent: 0 when w <= 0, else uniform in
//    [0, RandomizedDelayPercent % of w);
//  - else RandomizedDelayDuration > 0: uniform whole nanoseconds in
//    [0, RandomizedDelayDuration), whatever next is;
//  - else 0.
// Results are whole nanoseconds, cut toward zero.
Duration calculateRandomDelay(const config::TimerConfig& config, WallTime next, WallTime now,
                              const RandomSource& random);
// The same at the current time with DefaultRandomBits.
Duration calculateRandomDelay(const config::TimerConfig& config, WallTime next);

// The timer's schedule in one line: the first OnCalendar text, else
// "onStartupDelay: 30s", else "onTriggerDelay: 5m0s", else "unknown". A
// stopped delay is never shown.
std::string formatSchedule(const config::TimerConfig& config);

}  // namespace hux::timers
