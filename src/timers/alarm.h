// The timer scheduler loop's wall-clock alarm: the kernel's setting for the
// first moment at which a trigger is due.
#pragma once

#include <sys/timerfd.h>

#include "base/time.h"

namespace hux::timers {

// The absolute CLOCK_REALTIME setting (for timerfd_settime with
// TFD_TIMER_ABSTIME) of the first moment after t: a trigger is due once the
// time is strictly after it. Never all zero, which would disarm the alarm,
// and always a setting the kernel accepts: a time before the epoch fires at
// once, and a trigger at the clock's end (the largest start-up delay) stays
// at the clock's end instead of wrapping into the past.
itimerspec alarmAfter(WallTime t);

}  // namespace hux::timers
