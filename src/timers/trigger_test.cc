#include "timers/trigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <limits>
#include <set>

#include "quillet/quillet.h"
#include "timers/test_support.h"

namespace hux::timers {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::SizeIs;

using testing::Local;

std::string Show(WallTime t) { return t == WallTime{} ? "zero" : FormatLocalDateTime(t); }

// 12:00:00 on a day far from any zone's offset change.
WallTime At(int h, int mi, int s = 0) { return Local(2024, 5, 14, h, mi, s); }

class NextTriggerCalcTest : public ::testing::Test {
 protected:
  std::string Next(WallTime now, const TriggerState* state) {
    return Show(calculateNextTrigger(Context(), cfg, now, startup, state));
  }
  config::TimerConfig cfg;
  WallTime startup = At(12, 0);
};

TEST_F(NextTriggerCalcTest, NoSourceGivesTheZeroTime) {
  TriggerState state;
  state.ActualStart = state.LastEnd = At(12, 0);
  EXPECT_EQ(Next(At(12, 5), nullptr), "zero");
  EXPECT_EQ(Next(At(12, 5), &state), "zero");
}

TEST_F(NextTriggerCalcTest, StartupDelay) {
  cfg.OnStartupDelay = seconds(30);
  TriggerState started;
  started.startupTriggered = true;
  // Registered with the scheduler: startup + 30 s; a run that already
  // started (manually, say) does not cancel it.
  EXPECT_EQ(Next(At(12, 0), nullptr), "2024-05-14 12:00:30");
  EXPECT_EQ(Next(At(12, 0, 10), &started), "2024-05-14 12:00:30");
  // Once the startup run has started there is nothing more.
  EXPECT_EQ(Next(At(12, 0, 30), &started), "zero");
  // Registered 40 s after the scheduler was made: overdue, fires now, once.
  TriggerState fresh;
  EXPECT_EQ(Next(At(12, 0, 40), &fresh), "2024-05-14 12:00:40");
  EXPECT_EQ(Next(At(12, 0, 40), nullptr), "2024-05-14 12:00:40");
  cfg.OnStartupDelay = -seconds(30);
  EXPECT_EQ(Next(At(11, 0), nullptr), "zero");
}

TEST_F(NextTriggerCalcTest, TriggerDelayRunsOnAGridFromTheLastStart) {
  cfg.OnTriggerDelay = minutes(10);
  TriggerState state;
  EXPECT_EQ(Next(At(12, 0), nullptr), "zero");
  EXPECT_EQ(Next(At(12, 0), &state), "zero");  // no run yet
  state.LastTrigger = At(11, 58);              // the base until a run began
  EXPECT_EQ(Next(At(12, 0), &state), "2024-05-14 12:08:00");
  state.ActualStart = At(12, 0);
  EXPECT_EQ(Next(At(12, 0, 5), &state), "2024-05-14 12:10:00");
  EXPECT_EQ(Next(At(12, 35, 20), &state), "2024-05-14 12:40:00");
  EXPECT_EQ(Next(At(12, 40), &state), "2024-05-14 12:50:00");  // strictly after now
  EXPECT_EQ(
      Show(calculateNextTrigger(Context(), cfg, At(12, 40) - milliseconds(1), startup, &state)),
      "2024-05-14 12:40:00");
}

TEST_F(NextTriggerCalcTest, StoppedDelayOnlyWhileAhead) {
  cfg.OnStoppedDelay = minutes(5);
  TriggerState state;
  EXPECT_EQ(Next(At(12, 1), &state), "zero");  // never ended
  state.LastEnd = At(12, 0);
  EXPECT_EQ(Next(At(12, 1), &state), "2024-05-14 12:05:00");
  EXPECT_EQ(Next(At(12, 5), &state), "zero");
  EXPECT_EQ(Next(At(12, 6), &state), "zero");
  EXPECT_EQ(Next(At(12, 1), nullptr), "zero");
}

TEST_F(NextTriggerCalcTest, EarliestSourceWins) {
  cfg.OnCalendar = {"hourly"};
  TriggerState state;
  state.ActualStart = At(12, 0, 3);
  EXPECT_EQ(Next(At(12, 0, 10), &state), "2024-05-14 13:00:00");
  cfg.OnTriggerDelay = minutes(20);
  EXPECT_EQ(Next(At(12, 0, 10), &state), "2024-05-14 12:20:03");
  cfg.OnStoppedDelay = minutes(5);
  state.LastEnd = At(12, 10);
  EXPECT_EQ(Next(At(12, 10), &state), "2024-05-14 12:15:00");
  cfg.OnStartupDelay = minutes(11);
  EXPECT_EQ(Next(At(12, 10), &state), "2024-05-14 12:11:00");
}

// Delays the parser accepts can reach past the clock's range; the sum stays at
// the clock's end instead of wrapping into the past (where it would be due at
// every tick, or fire at once).
TEST_F(NextTriggerCalcTest, HugeDelaysSaturateInsteadOfWrapping) {
  const Duration huge = hours(2562047);
  TriggerState state;
  state.startupTriggered = true;
  state.ActualStart = state.LastEnd = At(12, 0);
  struct Case {
    const char* name;
    Duration config::TimerConfig::*field;
  };
  for (const Case& c : {Case{"onStartupDelay", &config::TimerConfig::OnStartupDelay},
                        Case{"onTriggerDelay", &config::TimerConfig::OnTriggerDelay},
                        Case{"onStoppedDelay", &config::TimerConfig::OnStoppedDelay}}) {
    config::TimerConfig one;
    one.*c.field = huge;
    const WallTime next = calculateNextTrigger(Context(), one, At(12, 0, 1), startup, &state);
    EXPECT_EQ(next, WallTime::max()) << c.name << " " << Show(next);
  }
  cfg.OnStartupDelay = huge;
  EXPECT_EQ(calculateNextTrigger(Context(), cfg, At(12, 0, 1), startup, nullptr), WallTime::max());
  cfg.OnStartupDelay = Duration::zero();
  // Alongside a near source, the far one never wins.
  cfg.OnTriggerDelay = huge;
  cfg.OnStoppedDelay = minutes(5);
  EXPECT_EQ(Next(At(12, 1), &state), "2024-05-14 12:05:00");
}

TEST_F(NextTriggerCalcTest, CalendarsUseTheParsedSlotsWhenTheyLineUp) {
  cfg.OnCalendar = {"hourly", "12:30"};
  TriggerState state;
  // Slots in step with the texts are used as they are (here deliberately not
  // what the texts say), and an empty slot is passed over.
  state.parsedCalendars = {std::nullopt, *ParseCalendar("12:45")};
  EXPECT_EQ(Next(At(12, 10), &state), "2024-05-14 12:45:00");
  // Out of step: the texts are parsed again.
  state.parsedCalendars = {*ParseCalendar("12:45")};
  EXPECT_EQ(Next(At(12, 10), &state), "2024-05-14 12:30:00");
  EXPECT_EQ(Next(At(12, 40), nullptr), "2024-05-14 13:00:00");
}

TEST_F(NextTriggerCalcTest, CalendarThatNoLongerParsesIsPassedOverWithAWarning) {
  auto out = quillet::NewStringWriter();
  Context ctx = quillet::ContextWithOutput(Context(), out);
  cfg.OnCalendar = {"25:00", "12:30"};
  cfg.OnTriggerDelay = minutes(10);
  TriggerState state;
  state.ActualStart = At(12, 0);
  EXPECT_EQ(Show(calculateNextTrigger(ctx, cfg, At(12, 5), startup, &state)),
            "2024-05-14 12:10:00");
  ASSERT_THAT(out->Lines(), SizeIs(1));
  EXPECT_THAT(out->Lines()[0], HasSubstr("WARN"));
  EXPECT_THAT(out->Lines()[0],
              HasSubstr("failed to parse calendar expression \"25:00\": parsing time component: "
                        "invalid time format: value out of range: 25 not in [0, 23]"));
  // 12:30 still counts once it is the earliest.
  EXPECT_EQ(Show(calculateNextTrigger(ctx, cfg, At(12, 25), startup, &state)),
            "2024-05-14 12:30:00");
}

// A source that always returns the same bits.
RandomSource Fixed(uint64_t bits) {
  return [bits] { return bits; };
}
constexpr uint64_t kMaxBits = std::numeric_limits<uint64_t>::max();

TEST(RandomDelayTest, BoundsOfEachForm) {
  const WallTime now = At(12, 0);
  struct Case {
    const char* name;
    bool is_default, is_percent;
    double percent;
    Duration duration;
    WallTime next;
    Duration at_low, at_high;  // with r = 0 and with r just below 1
  };
  const WallTime in60s = now + seconds(60);
  const WallTime past = now - seconds(1);
  const Case cases[] = {
      {"default 60s", true, false, 0, {}, in60s, milliseconds(600), Duration(5999999999)},
      {"default, next is now", true, false, 0, {}, now, Duration(0), Duration(0)},
      {"default, next passed", true, false, 0, {}, past, Duration(0), Duration(0)},
      {"default, no next", true, false, 0, {}, WallTime{}, Duration(0), Duration(0)},
      {"50% of 60s", false, true, 50, {}, in60s, Duration(0), Duration(29999999999)},
      {"0% of 60s", false, true, 0, {}, in60s, Duration(0), Duration(0)},
      {"50%, no next", false, true, 50, {}, WallTime{}, Duration(0), Duration(0)},
      {"10s", false, false, 0, seconds(10), in60s, Duration(0), seconds(10) - Duration(1)},
      {"10s, no next", false, false, 0, seconds(10), WallTime{}, Duration(0),
       seconds(10) - Duration(1)},
      {"1ns", false, false, 0, Duration(1), in60s, Duration(0), Duration(0)},
      {"none", false, false, 0, {}, in60s, Duration(0), Duration(0)},
      // The default form wins over the others, the percentage over a duration.
      {"default and 50%", true, true, 50, seconds(10), in60s, milliseconds(600),
       Duration(5999999999)},
      {"50% and 10s", false, true, 50, seconds(10), in60s, Duration(0), Duration(29999999999)},
  };
  for (const Case& c : cases) {
    config::TimerConfig cfg;
    cfg.RandomizedDelayDefault = c.is_default;
    cfg.RandomizedDelayIsPercent = c.is_percent;
    cfg.RandomizedDelayPercent = c.percent;
    cfg.RandomizedDelayDuration = c.duration;
    EXPECT_EQ(calculateRandomDelay(cfg, c.next, now, Fixed(0)), c.at_low) << c.name;
    EXPECT_EQ(calculateRandomDelay(cfg, c.next, now, Fixed(kMaxBits)), c.at_high) << c.name;
  }
}

TEST(RandomDelayTest, UsesTheTop53BitsUniformly) {
  const WallTime now = At(12, 0);
  config::TimerConfig cfg;
  cfg.RandomizedDelayIsPercent = true;
  cfg.RandomizedDelayPercent = 100;
  // r = 0.5 gives half of the wait; the low 11 bits do not count.
  EXPECT_EQ(calculateRandomDelay(cfg, now + seconds(64), now, Fixed(uint64_t{1} << 63 | 0x7ff)),
            seconds(32));
  cfg = config::TimerConfig{};
  cfg.RandomizedDelayDuration = seconds(64);
  EXPECT_EQ(calculateRandomDelay(cfg, WallTime{}, now, Fixed(uint64_t{1} << 62)), seconds(16));
}

TEST(RandomDelayTest, DefaultSourceStaysInBoundsAndVaries) {
  config::TimerConfig cfg;
  cfg.RandomizedDelayDefault = true;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    // The wait shrinks a little while the call runs, so the bounds are loose
    // by a millisecond.
    Duration d = calculateRandomDelay(cfg, std::chrono::system_clock::now() + seconds(60));
    EXPECT_GE(d, milliseconds(599));
    EXPECT_LT(d, seconds(6));
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 150u);
}

TEST(FormatScheduleTest, Table) {
  struct Case {
    std::vector<std::string> calendars;
    Duration startup, trigger, stopped;
    const char* want;
  };
  const Case cases[] = {
      {{"mon 12:00", "daily"}, seconds(30), minutes(5), {}, "mon 12:00"},
      {{}, seconds(30), minutes(5), {}, "onStartupDelay: 30s"},
      {{}, {}, minutes(90), {}, "onTriggerDelay: 1h30m0s"},
      {{}, {}, minutes(5), {}, "onTriggerDelay: 5m0s"},
      {{}, -seconds(1), {}, minutes(5), "unknown"},
      {{}, {}, {}, {}, "unknown"},
  };
  for (const Case& c : cases) {
    config::TimerConfig cfg;
    cfg.OnCalendar = c.calendars;
    cfg.OnStartupDelay = c.startup;
    cfg.OnTriggerDelay = c.trigger;
    cfg.OnStoppedDelay = c.stopped;
    EXPECT_EQ(formatSchedule(cfg), c.want);
  }
}

}  // namespace
}  // namespace hux::timers
