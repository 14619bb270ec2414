/*
 * Checks the lexical path functions against a table of expected texts, then the saturating
 * addition and RFC 3339 conversion from base/time.h.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace hux {
namespace {

TEST(Paths, CleanJoinBase) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {CleanPath(""), "."},
      {CleanPath("/run/"), "/run"},
      {CleanPath("a//b/./c/.."), "a/b"},
      {CleanPath("/../x"), "/x"},
      {CleanPath("../../x/.."), "../.."},
      {JoinPath("/run/", "huxd.sock"), "/run/huxd.sock"},
      {JoinPath("/tmp/x/", "./a/"), "/tmp/x/a"},
      {JoinPath("", ""), ""},
      {JoinPath("", "a"), "a"},
      {BasePath("/usr/local/bin/huxctl"), "huxctl"},
      {BasePath("/usr/bin/"), "bin"},
      {BasePath("/"), "/"},
      {BasePath(""), "."},
      {DirPath("/a/b"), "/a"},
      {DirPath("b"), "."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Time, SaturatingAddAndRfc3339) {
  auto now = std::chrono::steady_clock::now();
  // A running clock's count plus the largest duration does not fit, so the sum has to stop at the
  // maximum instead of wrapping.
  EXPECT_EQ(SaturatingAdd(now, Duration::max()), SteadyTime::max());
  const WallTime wall = std::chrono::system_clock::now();
  EXPECT_EQ(SaturatingAdd(wall, Duration::max()), WallTime::max());
  // A sum that fits must come out exact.
  EXPECT_EQ(SaturatingAdd(wall, std::chrono::seconds(1)), wall + std::chrono::seconds(1));
  EXPECT_EQ(FormatRFC3339UTC(WallTime{}), "");
  auto t = ParseRFC3339("2026-12-16T02:44:23.5+01:00");
  ASSERT_TRUE(t.ok());
  // 02:44:23.5 at offset +01:00 is 01:44:23 in UTC; the half second is dropped from the output.
  EXPECT_EQ(FormatRFC3339UTC(*t), "2026-12-16T01:44:23Z");
  // Month 13 must be refused.
  EXPECT_FALSE(ParseRFC3339("2026-13-01T00:00:00Z").ok());
}

}  // namespace
}  // namespace hux
