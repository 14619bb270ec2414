// The text forms of values in the control API's answers.
#pragma once

#include <string>

#include "base/format.h"
#include "base/time.h"

namespace hux::api {

// Duration text ("1m5.25s", "1h0m0s", "1.5ms", "250µs"); empty for zero.
std::string formatDuration(Duration d);

// RFC 3339 at whole seconds in the local zone, "Z" for UTC
// ("2026-03-01T12:00:05Z", "2026-03-01T13:00:05+01:00"); empty for the zero
// time.
std::string formatTime(WallTime t);

}  // namespace hux::api
