// NextTrigger around the offset changes of a real zone. This executable reads
// Europe/Berlin: main sets TZ before anything reads the zone. In 2024 Berlin
// skips 02:00-03:00 on 31 March (01:00 UTC) and repeats 02:00-03:00 on
// 27 October (01:00 UTC).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>

#include "timers/calendar.h"

namespace hux::timers {
namespace {

constexpr char kZoneFile[] = "/usr/share/zoneinfo/Europe/Berlin";
bool zone_available = false;

using namespace std::chrono;

WallTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return WallTime(sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s));
}

std::string Show(WallTime t) { return t == WallTime{} ? "zero" : FormatRFC3339(t); }

class BerlinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zone_available) GTEST_SKIP() << kZoneFile << " is missing (package tzdata)";
  }
  static CalendarExpr Parse(const std::string& text) {
    Result<CalendarExpr> e = ParseCalendar(text);
    EXPECT_TRUE(e.ok()) << e.error().Text();
    return e.ok() ? *e : CalendarExpr{};
  }
  // Every trigger of `text` at or after `from` and before `until`, feeding each
  // result back.
  static std::vector<WallTime> Walk(const std::string& text, WallTime from, WallTime until) {
    CalendarExpr e = Parse(text);
    std::vector<WallTime> out;
    for (WallTime t = e.NextTrigger(from - seconds(1)); t != WallTime{} && t < until;
         t = e.NextTrigger(t)) {
      out.push_back(t);
      if (out.size() > 100000) break;
    }
    return out;
  }
  // Each wall-clock time at most once and real times strictly increasing.
  static void ExpectOncePerWallTime(const std::vector<WallTime>& got) {
    std::set<std::string> walls;
    for (size_t i = 0; i < got.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(got[i - 1], got[i]);
      }
      EXPECT_TRUE(walls.insert(FormatLocalDateTime(got[i])).second)
          << "twice: " << FormatLocalDateTime(got[i]);
    }
  }
};

TEST_F(BerlinTest, ZoneIsInForce) {
  EXPECT_EQ(FormatRFC3339(Utc(2024, 1, 15, 12)), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(Utc(2024, 7, 15, 12)), "2024-07-15T14:00:00+02:00");
}

TEST_F(BerlinTest, SkippedTimeMovesForwardByTheGap) {
  CalendarExpr e = Parse("02:30");
  WallTime first = e.NextTrigger(Utc(2024, 3, 30, 23));  // 00:00 CET
  EXPECT_EQ(Show(first), "2024-03-31T03:30:00+02:00");
  EXPECT_EQ(Show(e.NextTrigger(first)), "2024-04-01T02:30:00+02:00");

  // The whole skipped hour collapses into its end.
  e = Parse("02:*:00");
  first = e.NextTrigger(Utc(2024, 3, 30, 23));
  EXPECT_EQ(Show(first), "2024-03-31T03:00:00+02:00");
  EXPECT_EQ(Show(e.NextTrigger(first)), "2024-04-01T02:00:00+02:00");

  // A quarter-hourly timer: 02:00 lands on 03:00, which fires once; 02:15 to
  // 02:45 do not exist.
  std::vector<WallTime> got = Walk("*:0/15", Utc(2024, 3, 30, 23), Utc(2024, 3, 31, 22));
  ExpectOncePerWallTime(got);
  EXPECT_EQ(got.size(), 96u - 4u);
  ASSERT_GE(got.size(), 10u);
  EXPECT_EQ(Show(got[7]), "2024-03-31T01:45:00+01:00");
  EXPECT_EQ(Show(got[8]), "2024-03-31T03:00:00+02:00");
  EXPECT_EQ(Show(got[9]), "2024-03-31T03:15:00+02:00");
}

TEST_F(BerlinTest, RepeatedTimeFiresOnceAtItsEarlierInstance) {
  CalendarExpr e = Parse("02:30");
  WallTime first = e.NextTrigger(Utc(2024, 10, 26, 22));  // 00:00 CEST
  EXPECT_EQ(Show(first), "2024-10-27T02:30:00+02:00");
  EXPECT_EQ(Show(e.NextTrigger(first)), "2024-10-28T02:30:00+01:00");

  // Asked during the second pass through 02:00-03:00: the earlier instances
  // have passed, so the repeated stretch is skipped as a whole.
  EXPECT_EQ(Show(e.NextTrigger(Utc(2024, 10, 27, 1, 10))), "2024-10-28T02:30:00+01:00");
  EXPECT_EQ(Show(Parse("*:*:*").NextTrigger(Utc(2024, 10, 27, 1, 10))),
            "2024-10-27T03:00:00+01:00");
  EXPECT_EQ(Show(Parse("*:*:*").NextTrigger(Utc(2024, 10, 27, 0, 59, 59))),
            "2024-10-27T03:00:00+01:00");
  EXPECT_EQ(Show(Parse("*:*:*").NextTrigger(Utc(2024, 10, 27, 0, 59, 58))),
            "2024-10-27T02:59:59+02:00");

  std::vector<WallTime> got = Walk("02:*:00", Utc(2024, 10, 26, 22), Utc(2024, 10, 28));
  ExpectOncePerWallTime(got);
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(Show(got.front()), "2024-10-27T02:00:00+02:00");
  EXPECT_EQ(Show(got.back()), "2024-10-27T02:59:00+02:00");

  got = Walk("*:0/15", Utc(2024, 10, 26, 22), Utc(2024, 10, 27, 23));
  ExpectOncePerWallTime(got);
  EXPECT_EQ(got.size(), 96u);
}

TEST_F(BerlinTest, AYearOfHourlyTriggersEnds) {
  // 2024 is a leap year: 366 days of 24 hours, less the skipped 02:00.
  std::vector<WallTime> got = Walk("hourly", Utc(2023, 12, 31, 23), Utc(2024, 12, 31, 23));
  ExpectOncePerWallTime(got);
  EXPECT_EQ(got.size(), 366u * 24u - 1u);
}

}  // namespace
}  // namespace hux::timers

int main(int argc, char** argv) {
  // Before any thread exists and before anything reads the zone.
  hux::timers::zone_available = access(hux::timers::kZoneFile, R_OK) == 0;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
