/*
 * Turns a wall-clock time into a one-shot absolute timer setting one nanosecond later.
 */
#include "timers/alarm.h"

#include <algorithm>
#include <chrono>

namespace hux::timers {

itimerspec alarmAfter(WallTime t) {
  using std::chrono::nanoseconds;
  // Clamping comes first: a negative count would leave a negative tv_nsec, which the kernel
  // rejects.
  const WallTime at = SaturatingAdd(std::max(t, WallTime{}), nanoseconds(1));
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  return when;
}

}  // namespace hux::timers
