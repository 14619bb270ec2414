/*
 * Runs updateTimerState over a table of hand-filled records, then checks the error texts and that
 * markers survive wrapping. No scheduler or lock is involved, as each record is local to its case.
 */
#include "timers/state.h"

#include <gtest/gtest.h>

namespace hux::timers {
namespace {

TEST(UpdateTimerStateTest, RuleInOrder) {
  // Any time but the zero one will do, since the rule only asks whether a next trigger exists.
  const WallTime some = std::chrono::system_clock::now();
  struct Case {
    int64_t running;
    int last_exit;
    int64_t total;
    WallTime next;
    State want;
  };
  const Case cases[] = {
      {1, 3, 5, some, State::kRunning},  // a run in progress outweighs everything
      {0, 3, 5, some, State::kFailed},   // last run failed
      {0, 3, 0, some, State::kActive},   // an exit code without runs does not count
      {0, 0, 5, some, State::kActive},        {0, 0, 5, WallTime{}, State::kInactive},
      {0, -1, 1, WallTime{}, State::kFailed},
  };
  for (const Case& c : cases) {
    TimerState st;
    // A stale value, so the cases that want another state fail if the function leaves it alone.
    st.State = State::kRunning;
    st.Running = c.running;
    st.LastExitCode = c.last_exit;
    st.TotalRuns = c.total;
    st.NextTrigger = c.next;
    updateTimerState(Context(), st);
    EXPECT_EQ(StateText(st.State), StateText(c.want))
        << "running=" << c.running << " exit=" << c.last_exit << " total=" << c.total;
  }
}

TEST(TimerErrorsTest, TextsAndMarkers) {
  EXPECT_EQ(ErrTimerNotFound().Text(), "timer not found");
  // Wrapped with a name, so the marker has to be found through %w.
  EXPECT_TRUE(IsNotFound(Errorf("%w: %s", ErrTimerNotFound(), "x")));
  EXPECT_EQ(ErrTimerAlreadyRunning().Text(), "timer already running");
  EXPECT_TRUE(IsAlreadyRunning(Errorf("%w: %s", ErrTimerAlreadyRunning(), "x")));
  EXPECT_EQ(ErrSchedulerNotRunning().Text(), "timer scheduler is not running");
  EXPECT_EQ(ErrMaxInstancesReached().Text(), "timer max instances reached");
  // Without a marker, neither error may pass for one of the three marked kinds.
  for (const Error& e : {ErrSchedulerNotRunning(), ErrMaxInstancesReached()}) {
    EXPECT_FALSE(IsNotFound(e) || IsAlreadyRunning(e) || IsBlocked(e)) << e.Text();
  }
}

}  // namespace
}  // namespace hux::timers
