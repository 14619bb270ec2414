#include "helpers/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hux::helpers {
namespace {

TEST(ValidateGlob, AcceptsPlainPrefixAndSuffixPatterns) {
  for (const char* p : {"", "*", "PATH", "HUX_*", "*_PROXY", "a*", "*a"}) {
    EXPECT_FALSE(ValidateGlob(p)) << p;
  }
}

TEST(ValidateGlob, RefusesInnerAndRepeatedStars) {
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"**", R"(invalid glob pattern: "**")"},   {"*A*", R"(invalid glob pattern: "*A*")"},
      {"A*B", R"(invalid glob pattern: "A*B")"}, {"A**", R"(invalid glob pattern: "A**")"},
      {"***", R"(invalid glob pattern: "***")"}, {"a\n*b", R"(invalid glob pattern: "a\n*b")"},
  };
  for (const Case& c : cases) {
    Error err = ValidateGlob(c.pattern);
    ASSERT_TRUE(err) << c.pattern;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(Is(err, ErrInvalidGlob())) << c.pattern;
  }
}

TEST(MatchGlob, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      // "*" matches everything, the empty name included.
      {"*", "", true},
      {"*", "ANY_NAME", true},
      // Prefix patterns: the prefix itself and longer names, nothing shorter.
      {"HUX_*", "HUX_", true},
      {"HUX_*", "HUX_TOKEN", true},
      {"HUX_*", "HUX", false},
      {"HUX_*", "XHUX_A", false},
      // Suffix patterns: the suffix itself and names ending with it.
      {"*_PROXY", "_PROXY", true},
      {"*_PROXY", "HTTP_PROXY", true},
      {"*_PROXY", "PROXY", false},
      {"*_PROXY", "HTTP_PROXY_X", false},
      // Case-sensitive.
      {"HUX_*", "hux_token", false},
      {"PATH", "path", false},
      // Exact names and one-character patterns.
      {"PATH", "PATH", true},
      {"PATH", "PATHS", false},
      {"A", "A", true},
      {"A", "AB", false},
      {"A", "", false},
      {"", "", true},
      {"", "A", false},
      // A pattern with an inner star is taken literally only when equal.
      {"A*B", "A*B", true},
      {"A*B", "AxB", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchGlob(c.pattern, c.name), c.match)
        << "pattern=" << c.pattern << " name=" << c.name;
  }
}

TEST(MatchGlobAny, AnyPatternInList) {
  const std::vector<std::string> list = {"PATH", "HUX_*", "*_PROXY"};
  EXPECT_TRUE(MatchGlobAny(list, "PATH"));
  EXPECT_TRUE(MatchGlobAny(list, "HUX_DEBUG"));
  EXPECT_TRUE(MatchGlobAny(list, "NO_PROXY"));
  EXPECT_FALSE(MatchGlobAny(list, "HOME"));
  EXPECT_FALSE(MatchGlobAny({}, "PATH"));
  EXPECT_FALSE(MatchGlobAny(std::vector<std::string>{}, ""));
}

}  // namespace
}  // namespace hux::helpers
