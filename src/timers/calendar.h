// Calendar expressions: the `onCalendar` texts of timer unit files.
//
// An expression names, for each of seven fields (weekday, year, month, day of
// month, hour, minute, second), the set of values it allows; an empty set
// allows any value. ParseCalendar turns a text into a CalendarExpr and reports
// the first fault it finds with a composite error text such as
//   parsing date component: invalid date format: value out of range: 13 not in [1, 12]
// whose fixed parts are the sentinels below (recognised with hux::Is).
//
// CalendarExpr::NextTrigger finds the earliest whole second strictly after a
// point in time whose local wall-clock date and time match. The search jumps
// field by field (year, month, day, hour, minute, second) and never steps
// through real seconds; it is bounded by a horizon of 132 years (or up to the
// largest listed year) and gives the zero time when nothing matches within it.
// Wall-clock times that the local zone skips or repeats follow the rule
// documented at NextTrigger.
//
// All functions are pure (NextTrigger reads the process's local zone through
// localtime_r) and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hux::timers {

struct CalendarExpr {
  // Allowed values per field; empty means any value. Lists need not be sorted
  // and may hold duplicates.
  std::vector<int> DaysOfWeek;  // 0 = Sunday ... 6 = Saturday
  std::vector<int> Years;       // 1970 to 2100 when parsed
  std::vector<int> Months;      // 1 to 12
  std::vector<int> Days;        // 1 to 31
  std::vector<int> Hours;       // 0 to 23
  std::vector<int> Minutes;     // 0 to 59
  std::vector<int> Seconds;     // 0 to 59

  // The earliest point in time on a whole second, strictly after `after`,
  // whose local wall-clock fields match; the zero time (WallTime{}) when there
  // is none within the horizon.
  //
  // Zone offset changes. Candidates are wall-clock times; each is turned into
  // a point in time by this rule:
  //  - a wall-clock time the zone skips (clocks going forward) moves forward
  //    by the gap: 02:30 on a day whose clocks jump from 02:00 to 03:00 fires
  //    at 03:30 of the new offset;
  //  - a wall-clock time the zone repeats (clocks going back) takes its earlier
  //    instance only; the later instance never fires;
  //  - a candidate that thereby lands before the search's start (a repeated
  //    time whose earlier instance has passed) moves the search on to the end
  //    of the repeated stretch, not second by second.
  // Every wall-clock time thus fires at most once, results only ever move
  // forward, and the search always ends.
  WallTime NextTrigger(WallTime after) const;

  bool operator==(const CalendarExpr&) const = default;
};

// Parses one expression: a shorthand ("minutely", "hourly", "daily", "weekly",
// "monthly", "quarterly", "semiannually", "yearly", "annually") or
// "[weekdays] [date] [time]" with date Y-M-D and time H:M[:S]. Case and
// surrounding white space do not matter.
Result<CalendarExpr> ParseCalendar(std::string_view text);

// Nothing when ParseCalendar accepts the text, else
// "validate calendar expression: %w" around its error. Shaped to serve as the
// unit-file loader's calendar validator.
Error ValidateCalendarExpr(const std::string& text);

// The fixed errors of the parser.
const Error& ErrMissingDateTime();           // "missing date-time in expression"
const Error& ErrInvalidDayOfWeek();          // "invalid day of week"
const Error& ErrInvalidDateFormat();         // "invalid date format"
const Error& ErrInvalidTimeFormat();         // "invalid time format"
const Error& ErrInvalidValue();              // "invalid value"
const Error& ErrValueOutOfRange();           // "value out of range"
const Error& ErrInvalidRange();              // "invalid range"
const Error& ErrInvalidRangeStart();         // "invalid range start"
const Error& ErrInvalidRangeEnd();           // "invalid range end"
const Error& ErrInvalidRepetition();         // "invalid repetition"
const Error& ErrInvalidStep();               // "invalid step"
const Error& ErrInvalidRangeInRepetition();  // "invalid range in repetition"
const Error& ErrInvalidStartValue();         // "invalid start value"
const Error& ErrTooManyCalendarValues();     // "too many calendar values"

}  // namespace hux::timers
