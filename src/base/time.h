// Times. steady_clock serves every wait, deadline and elapsed time;
// system_clock only times that are shown or that calendars use.
#pragma once

#include <chrono>
#include <string>

#include "base/format.h"

namespace hux {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// t + d, saturating at the clock's range instead of overflowing. Every
// deadline or point in time that adds a duration from outside (a unit file,
// an option) goes through one of these: a wrapped sum lies in the past.
SteadyTime SaturatingAdd(SteadyTime t, Duration d);
WallTime SaturatingAdd(WallTime t, Duration d);
inline SteadyTime DeadlineAfter(Duration d) {
  return SaturatingAdd(std::chrono::steady_clock::now(), d);
}

// RFC 3339 at whole seconds in the local zone: "2026-12-16T02:44:23+01:00",
// or with "Z" when the local offset is zero. Empty for the zero time.
std::string FormatRFC3339(WallTime t);
// RFC 3339 at whole seconds in UTC ("...Z"). Empty for the zero time.
std::string FormatRFC3339UTC(WallTime t);
// The local date and time as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalDateTime(WallTime t);
// Parses RFC 3339 (with an optional fraction); an error otherwise.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace hux
