/*
 * Checks how environment entries become a map and how the log level follows from Debug,
 * Options::Env and the process environment, which the tests really change and then clear of their
 * variables.
 */
#include "daemon/huxd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quillet/quillet.h"

namespace hux::daemon {
namespace {

TEST(Huxd, EnvironToMap) {
  // "B" has no "=" and is dropped, the second "A" replaces the first, and "C" keeps everything
  // after its first "=".
  modes::EnvMap env = EnvironToMap({"A=1", "B", "A=2", "C=x=y", "E="});
  EXPECT_EQ(env, (modes::EnvMap{{"A", "2"}, {"C", "x=y"}, {"E", ""}}));
  setenv("HUX_TEST_ENVIRON", "a=b", 1);
  EXPECT_EQ(GetSystemEnv()["HUX_TEST_ENVIRON"], "a=b");
  unsetenv("HUX_TEST_ENVIRON");
}

TEST(Huxd, LogLevel) {
  struct Case {
    bool debug;
    std::optional<modes::EnvMap> env;
    const char* process;  // HUX_DEBUG in the process environment, or null
    bool want_debug;
  };
  const Case cases[] = {
      {false, std::nullopt, nullptr, false},
      {true, std::nullopt, nullptr, true},
      {false, std::nullopt, "yes", true},
      {false, std::nullopt, "2", false},
      // Env present without HUX_DEBUG, or with it empty: the process value.
      {false, modes::EnvMap{}, "1", true},
      {false, modes::EnvMap{{"HUX_DEBUG", ""}}, "1", true},
      // A non-empty value in Env wins.
      {false, modes::EnvMap{{"HUX_DEBUG", "0"}}, "1", false},
      {false, modes::EnvMap{{"HUX_DEBUG", "true"}}, nullptr, true},
  };
  for (const Case& c : cases) {
    if (c.process) {
      setenv("HUX_DEBUG", c.process, 1);
    } else {
      // Without this, the value set by an earlier row or by the caller's shell would decide the
      // rows that have none.
      unsetenv("HUX_DEBUG");
    }
    Options o;
    o.Debug = c.debug;
    o.Env = c.env;
    Context ctx = ContextWithLogging(Background(), o);
    EXPECT_EQ(quillet::FromContext(ctx).Enabled(quillet::Level::kDebug), c.want_debug)
        << c.debug << " " << (c.process ? c.process : "-");
    // Debug only adds to the output: INFO must stay enabled in each row.
    EXPECT_TRUE(quillet::FromContext(ctx).Enabled(quillet::Level::kInfo));
  }
  unsetenv("HUX_DEBUG");
}

}  // namespace
}  // namespace hux::daemon
