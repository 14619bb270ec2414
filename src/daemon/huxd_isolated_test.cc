// Run end to end in each mode, with real children; in a PID namespace of its
// own (tests/support/isolated_main.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/huxd.h"
#include "daemon/test_support.h"
#include "support/capture_fd.h"

namespace hux::daemon {
namespace {

using hux::testing::WithFd;

// Each row runs a real command and checks the returned code, the silence on standard error and the
// events.
TEST(Run, PassThrough) {
  struct Case {
    modes::EnvMap env;
    bool ci;
    std::vector<std::string> args;
    // The command's own status, or -1 when a signal ended it, as in the last row.
    int code;
  };
  const Case cases[] = {
      {{{"HUX_DISABLE_ENTRYPOINT", "yes"}}, false, {"sh", "-c", "exit 4"}, 4},
      // Pass-through wins over CI mode and over services-disabled.
      {{{"HUX_DISABLE_ENTRYPOINT", "1"}}, true, {"sh", "-c", "exit 5"}, 5},
      {{{"HUX_DISABLE_ENTRYPOINT", "on"}, {"HUX_DISABLE_SERVICES", "1"}}, false, {"true"}, 0},
      {{{"HUX_DISABLE_ENTRYPOINT", "true"}}, false, {"sh", "-c", "kill -TERM $$"}, -1},
  };
  for (const Case& c : cases) {
    testing::EventLines rec;
    Options o;
    o.Env = c.env;
    o.CIMode = c.ci;
    o.Args = c.args;
    o.EventCallback = rec.Callback();
    int code = 0;
    // WithFd swaps the descriptor for the length of the call and returns what was written to it,
    // so the logger's real output is caught.
    std::string err = WithFd(2, "", [&] { code = daemon::Run(Background(), o); });
    EXPECT_EQ(code, c.code) << c.args.back();
    EXPECT_EQ(err, "");  // the daemon itself says nothing
    const std::vector<std::string> lines = rec.Lines();
    // The mode, the command's start and its exit; one more event would mean that pass-through did
    // extra work.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"(system.mode.detected {"mode":"disable_entrypoint"})");
    EXPECT_EQ(lines[1].rfind("command.start ", 0), 0u);
    EXPECT_EQ(lines[2], "command.exit {\"exit_code\":" + std::to_string(c.code) + "}");
  }
}

// With no arguments /bin/sh runs and reads its script from standard input. The two WithFd calls
// are nested so that input and output are both replaced while it runs, and 6 is the script's own
// exit status.
TEST(Run, PassThroughWithoutCommandRunsTheShellOnOurStreams) {
  Options o;
  o.Env = modes::EnvMap{{"HUX_DISABLE_ENTRYPOINT", "yes"}};
  int code = 0;
  std::string out = WithFd(1, "", [&] {
    WithFd(0, "echo from-shell\nexit 6\n", [&] { code = daemon::Run(Background(), o); });
  });
  EXPECT_EQ(code, 6);
  EXPECT_EQ(out, "from-shell\n");
}

TEST(Run, OtherModesReachTheRunners) {
  // Both runners fail at their pid file in a runtime directory that does not
  // exist.
  struct Case {
    modes::EnvMap env;
    bool ci, exec;
    std::string mode_event, error;
    int code;
  };
  const Case cases[] = {
      {{}, false, false, "normal", "Failed to create PID file: ", 3},
      {{{"HUX_DISABLE_SERVICES", "yes"}},
       false,
       false,
       "disable_services",
       "Failed to create PID file: ",
       3},
      {{}, false, true, "exec", "Failed to create PID file: ", 3},
      {{}, true, false, "normal", "Failed to create PID file: ", 3},
  };
  for (const Case& c : cases) {
    testing::EventLines rec;
    Options o;
    o.Env = c.env;
    o.CIMode = c.ci;
    o.ExecMode = c.exec;
    // The normal runner creates the pid file before it loads the configuration or looks at Args,
    // so neither the missing ConfigDir nor the exec command comes into play there.
    o.RunDir = "/nonexistent/hux-run-dir";
    o.ConfigDir = "/nonexistent/hux-config-dir";
    if (c.exec) o.Args = {"/bin/true"};
    o.EventCallback = rec.Callback();
    int code = 0;
    std::string err = WithFd(2, "", [&] { code = daemon::Run(Background(), o); });
    EXPECT_EQ(code, c.code);
    const std::vector<std::string> lines = rec.Lines();
    // In the normal runner "system.startup" comes after the pid file, so only the mode event has
    // been sent when the run fails.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "system.mode.detected {\"mode\":\"" + c.mode_event + "\"}");
    // The failure is logged on standard error, in the daemon's log format.
    EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace hux::daemon
