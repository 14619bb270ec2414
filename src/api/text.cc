/*
 * Gives durations and times their answer text, a zero duration becoming empty.
 */
#include "api/text.h"

namespace hux::api {

std::string formatDuration(Duration d) {
  if (d == Duration::zero()) return "";
  return FormatDuration(d);
}

std::string formatTime(WallTime t) { return FormatRFC3339(t); }

}  // namespace hux::api
