/*
 * Runs a table of triggers through alarmAfter, compares each setting field by field, then arms a
 * real timerfd with it, so a setting the kernel refuses fails too.
 */
#include "timers/alarm.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <limits>

#include "base/unique_fd.h"

namespace hux::timers {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The setting for the first moment after a trigger, down to the clock's two
// ends; the kernel takes each of them.
TEST(AlarmTest, FirstMomentAfterTheTrigger) {
  // One timer serves the whole table, since each new setting replaces the last.
  UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  ASSERT_TRUE(fd) << strerror(errno);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    WallTime trigger;
    time_t sec;
    long nsec;
  };
  // In the second case 5 s less 1 ns is 4,999,999,999 ns; the added nanosecond carries into
  // tv_sec, giving 5 and 0.
  const Case cases[] = {
      {"a whole second", WallTime(seconds(1'800'000'000)), 1'800'000'000, 1},
      {"just before a whole second", WallTime(seconds(5) - nanoseconds(1)), 5, 0},
      {"the epoch: never all zero", WallTime{}, 0, 1},
      {"before the epoch: at once", WallTime(-seconds(10)), 0, 1},
      {"the clock's end stays there", WallTime::max(), kMax / 1'000'000'000, kMax % 1'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const itimerspec when = alarmAfter(c.trigger);
    EXPECT_EQ(when.it_value.tv_sec, c.sec);
    EXPECT_EQ(when.it_value.tv_nsec, c.nsec);
    // A zero interval keeps the alarm from repeating.
    EXPECT_EQ(when.it_interval.tv_sec, 0);
    EXPECT_EQ(when.it_interval.tv_nsec, 0);
    EXPECT_EQ(timerfd_settime(fd.Get(), TFD_TIMER_ABSTIME, &when, nullptr), 0) << strerror(errno);
  }
}

}  // namespace
}  // namespace hux::timers
