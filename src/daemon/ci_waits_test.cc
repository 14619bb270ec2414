#include "daemon/ci_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace hux::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The stretch begins at the first poll, begins anew on a restart or on a
// service it has not seen, and is stable once it has lasted the minimum.
TEST(CIWaitsTest, StabilityWindow) {
  const SteadyTime t0 = SteadyTime(seconds(100));
  const Duration min = seconds(1);
  ciStabilityWindow w;
  const std::vector<ciServiceStabilityState> two = {{"a", 0}, {"b", 2}};
  EXPECT_FALSE(w.update(t0, two, min));                      // begins
  EXPECT_FALSE(w.update(t0 + milliseconds(999), two, min));  // not long enough
  EXPECT_TRUE(w.update(t0 + seconds(1), two, min));

  // A restart of b begins the stretch anew at that poll.
  EXPECT_FALSE(w.update(t0 + seconds(2), {{"a", 0}, {"b", 3}}, min));
  EXPECT_FALSE(w.update(t0 + milliseconds(2500), {{"a", 0}, {"b", 3}}, min));
  EXPECT_TRUE(w.update(t0 + seconds(3), {{"a", 0}, {"b", 3}}, min));

  // A service the stretch did not know begins it anew; one that is gone does not.
  EXPECT_FALSE(w.update(t0 + seconds(4), {{"a", 0}, {"b", 3}, {"c", 0}}, min));
  EXPECT_TRUE(w.update(t0 + seconds(5), {{"a", 0}, {"c", 0}}, min));

  // After a reset the next poll begins again.
  w.reset();
  EXPECT_FALSE(w.update(t0 + seconds(10), two, min));
  EXPECT_TRUE(w.update(t0 + seconds(11), two, min));
}

timers::TimerState Timer(Duration startup_delay, WallTime next, bool startup_started = false) {
  timers::TimerState t;
  t.Name = "t";
  t.Config.OnStartupDelay = startup_delay;
  t.NextTrigger = next;
  t.startupTriggered = startup_started;
  return t;
}

TEST(CIWaitsTest, TimerVerificationDeadline) {
  const WallTime now = WallTime(seconds(1'800'000'000));
  struct Case {
    const char* what;
    std::vector<timers::TimerState> states;
    WallTime want;
    bool first_needs_verification;
  };
  const std::vector<Case> cases = {
      {"no timers", {}, now + seconds(5), false},
      {"calendar only", {Timer(Duration::zero(), now + seconds(60))}, now + seconds(5), false},
      {"start-up run done", {Timer(seconds(20), WallTime{}, true)}, now + seconds(5), false},
      // A calendar beside the start-up delay keeps a next trigger set once
      // the start-up run has started: not awaited.
      {"start-up run started, calendar next",
       {Timer(seconds(3), now + std::chrono::hours(20), true)},
       now + seconds(5),
       false},
      {"start-up run soon", {Timer(seconds(2), now + seconds(2))}, now + seconds(5), true},
      {"start-up run later",
       {Timer(seconds(20), now + seconds(20)), Timer(seconds(3), now + seconds(3))},
       now + seconds(21),
       true},
      {"capped", {Timer(seconds(90), now + seconds(90))}, now + seconds(30), true},
      // The largest start-up delay puts the trigger at the clock's end.
      {"at the clock's end", {Timer(Duration::max(), WallTime::max())}, now + seconds(30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ciTimerVerificationDeadline(now, c.states), c.want);
    if (!c.states.empty()) {
      EXPECT_EQ(timerNeedsCIVerification(c.states[0]), c.first_needs_verification);
    }
  }
}

}  // namespace
}  // namespace hux::daemon
