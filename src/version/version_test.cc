/*
 * Checks the form of the build's identity strings, not their values; only commit and branch may be
 * the fallback "unknown".
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/time.h"

namespace hux::version {
namespace {

TEST(Version, FixedAtBuildTime) {
  // The trailing .* admits suffixes such as 1.2.3-rc1.
  EXPECT_TRUE(std::regex_match(std::string(Version), std::regex(R"(\d+\.\d+\.\d+.*)"))) << Version;
  std::string commit = Commit;
  EXPECT_TRUE(commit == "unknown" || std::regex_match(commit, std::regex("[0-9a-f]{4,40}")))
      << commit;
  EXPECT_STRNE(Branch, "");
  // UTC RFC 3339 at whole seconds.
  std::string date = BuildDate;
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << date;
  // The pattern only counts digits and would let month 13 through, so the date is parsed too.
  EXPECT_TRUE(ParseRFC3339(date).ok());
}

}  // namespace
}  // namespace hux::version
