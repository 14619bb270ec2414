#include "daemon/options.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/paths.h"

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

// Hooks and services run in directories of their own: every path the daemon
// hands on is absolute, relative ones taken from its working directory and
// all of them cleaned. The syslog rule still looks at the run directory as
// it was given.
TEST(Options, WithAbsolutePaths) {
  unsetenv("HUX_CI_SOCKET");
  char buf[PATH_MAX];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  struct Case {
    std::string config, run_dir, ci_env;
    std::string want_config, want_run, want_syslog, want_ci;
  };
  const Case cases[] = {
      {"cfg", "run", "", cwd + "/cfg", cwd + "/run", cwd + "/run/dev-log.sock",
       cwd + "/run/huxd-ci.sock"},
      {"./a/../cfg/", "x//y/.", "ci/../ci.sock", cwd + "/cfg", cwd + "/x/y",
       cwd + "/x/y/dev-log.sock", cwd + "/ci.sock"},
      {"..", "../r", "", CleanPath(cwd + "/.."), CleanPath(cwd + "/../r"),
       CleanPath(cwd + "/../r/dev-log.sock"), CleanPath(cwd + "/../r/huxd-ci.sock")},
      // Absolute paths are only cleaned; "/run" spelt so keeps /dev/log.
      {"", "", "", "/etc/hux", "/run", "/dev/log", "/run/huxd-ci.sock"},
      {"/etc/hux/", "/run", "/x/./ci.sock", "/etc/hux", "/run", "/dev/log", "/x/ci.sock"},
      {"/c", "/run/", "", "/c", "/run", "/run/dev-log.sock", "/run/huxd-ci.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + c.run_dir + " " + c.ci_env);
    Options in;
    in.ConfigDir = c.config;
    in.RunDir = c.run_dir;
    in.Env = modes::EnvMap{{"HUX_CI_SOCKET", c.ci_env}};
    Result<Options> o = in.WithDefaults().WithAbsolutePaths();
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_EQ(o->ConfigDir, c.want_config);
    EXPECT_EQ(o->RunDir, c.want_run);
    EXPECT_EQ(o->HealthSocketPath, JoinPath(c.want_run, "huxd-health.sock"));
    EXPECT_EQ(o->SyslogSocketPath, c.want_syslog);
    EXPECT_EQ(o->CISocketPath, c.want_ci);
  }
  Options nul;
  nul.RunDir = std::string("run\0x", 5);
  Result<Options> bad = nul.WithDefaults().WithAbsolutePaths();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("resolve runtime directory"), std::string::npos)
      << bad.error().Text();
}

}  // namespace
}  // namespace hux::daemon
