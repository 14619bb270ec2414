#include "daemon/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace hux::daemon {
namespace {

TEST(Options, WithDefaultsPaths) {
  unsetenv("HUX_CI_SOCKET");
  struct Case {
    std::string run_dir;
    std::string health, syslog, ci;
  };
  const Case cases[] = {
      {"", "/run/huxd-health.sock", "/dev/log", "/run/huxd-ci.sock"},
      {"/run", "/run/huxd-health.sock", "/dev/log", "/run/huxd-ci.sock"},
      // Only the exact text /run means the system's syslog socket.
      {"/run/", "/run/huxd-health.sock", "/run/dev-log.sock", "/run/huxd-ci.sock"},
      {"//run", "/run/huxd-health.sock", "/run/dev-log.sock", "/run/huxd-ci.sock"},
      {"/tmp/x/./", "/tmp/x/huxd-health.sock", "/tmp/x/dev-log.sock", "/tmp/x/huxd-ci.sock"},
  };
  for (const Case& c : cases) {
    Options in;
    in.RunDir = c.run_dir;
    Options o = in.WithDefaults();
    EXPECT_EQ(o.ConfigDir, "/etc/hux");
    EXPECT_EQ(o.RunDir, c.run_dir.empty() ? "/run" : c.run_dir);
    EXPECT_EQ(o.HealthSocketPath, c.health) << c.run_dir;
    EXPECT_EQ(o.SyslogSocketPath, c.syslog) << c.run_dir;
    EXPECT_EQ(o.CISocketPath, c.ci) << c.run_dir;
    EXPECT_EQ(in.HealthSocketPath, "");  // the caller's record is untouched
  }
}

TEST(Options, WithDefaultsKeepsSetValuesAndCIRestarts) {
  Options in;
  in.ConfigDir = "/c";
  in.HealthSocketPath = "h.sock";
  in.SyslogSocketPath = "s.sock";
  in.CISocketPath = "ci.sock";
  Options o = in.WithDefaults();
  EXPECT_EQ(o.ConfigDir, "/c");
  EXPECT_EQ(o.HealthSocketPath, "h.sock");
  EXPECT_EQ(o.SyslogSocketPath, "s.sock");
  EXPECT_EQ(o.CISocketPath, "ci.sock");
  EXPECT_EQ(o.CIMaxRestarts, 0);  // not in CI mode
  EXPECT_EQ(o.ShutdownTimeout, Duration(0));

  in.CIMode = true;
  EXPECT_EQ(in.WithDefaults().CIMaxRestarts, 3);
  in.CIMaxRestarts = 7;
  EXPECT_EQ(in.WithDefaults().CIMaxRestarts, 7);
}

TEST(Options, CISocketFromEnvironment) {
  setenv("HUX_CI_SOCKET", "/proc-env/ci.sock", 1);
  Options in;
  EXPECT_EQ(in.WithDefaults().CISocketPath, "/proc-env/ci.sock");
  in.Env = modes::EnvMap{{"HUX_CI_SOCKET", "/env/ci.sock"}};
  EXPECT_EQ(in.WithDefaults().CISocketPath, "/env/ci.sock");
  // Empty in Env falls through to the process environment.
  in.Env = modes::EnvMap{{"HUX_CI_SOCKET", ""}};
  EXPECT_EQ(in.WithDefaults().CISocketPath, "/proc-env/ci.sock");
  setenv("HUX_CI_SOCKET", "", 1);
  EXPECT_EQ(in.WithDefaults().CISocketPath, "/run/huxd-ci.sock");
  unsetenv("HUX_CI_SOCKET");
}

}  // namespace
}  // namespace hux::daemon
