// RFC 3339 text under a real zone. This file is built once per zone: main
// sets TZ to HUX_TEST_ZONE before any thread exists and before anything reads
// the zone, and the tests skip when the zone's file is not installed.
//   Africa/Accra: local mean time, 52 s behind UTC, until 1 November 1915.
//   right/UTC: UTC with the leap seconds counted (27 of them since 1972).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/time.h"

namespace hux {
namespace {

using namespace std::chrono;

constexpr std::string_view kZone = HUX_TEST_ZONE;
bool zone_available = false;

WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return WallTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// The UTC text is the civil time of the clock's count, whatever the zone.
TEST(TimeZone, UTCTextIgnoresTheLocalZone) {
  if (!zone_available) GTEST_SKIP() << "zone " << kZone << " is not installed";
  const struct {
    WallTime t;
    const char* want;
  } cases[] = {
      {At(2026, 12, 16, 2, 44, 23), "2026-12-16T02:44:23Z"},
      {At(2016, 12, 31, 23, 59, 59), "2016-12-31T23:59:59Z"},  // before the last leap second
      {At(2017, 1, 1, 0, 0, 0), "2017-01-01T00:00:00Z"},
      {At(1972, 6, 30, 23, 59, 59) + milliseconds(999), "1972-06-30T23:59:59Z"},
      {At(1900, 1, 1, 0, 0, 0), "1900-01-01T00:00:00Z"},
      {At(1969, 12, 31, 23, 59, 59) + milliseconds(500), "1969-12-31T23:59:59Z"},
      {At(2000, 2, 29, 12, 0, 0), "2000-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339UTC(c.t), c.want);
  EXPECT_EQ(FormatRFC3339UTC(WallTime{}), "");
}

// The offset is printed in whole minutes and the sign is that of what is
// printed: 52 s behind UTC is "+00:00", never "-00:00".
TEST(TimeZone, LocalOffsetBelowAMinute) {
  if (!zone_available) GTEST_SKIP() << "zone " << kZone << " is not installed";
  if (kZone != "Africa/Accra") GTEST_SKIP() << "for Africa/Accra";
  EXPECT_EQ(FormatRFC3339(At(1900, 1, 1, 0, 0, 0)), "1899-12-31T23:59:08+00:00");
  EXPECT_EQ(FormatRFC3339(At(1915, 11, 2, 0, 0, 51)), "1915-11-01T23:59:59+00:00");
  EXPECT_EQ(FormatRFC3339(At(1915, 11, 2, 0, 0, 52)), "1915-11-02T00:00:52Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 6, 1, 12, 0, 0)), "2026-06-01T12:00:00Z");
}

}  // namespace
}  // namespace hux

int main(int argc, char** argv) {
  const std::string file = "/usr/share/zoneinfo/" + std::string(hux::kZone);
  hux::zone_available = access(file.c_str(), R_OK) == 0;
  setenv("TZ", std::string(hux::kZone).c_str(), 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
