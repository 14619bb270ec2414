// huxctl as a user runs it: the offline views on a fixture configuration
// directory, and what a user sees when no daemon is running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"
#include "support/fake_http_server.h"

namespace hux::e2e {
namespace {

class HuxctlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symlink(HuxdPath().c_str(), (dir_ / "huxctl").c_str()), 0);
    dir_.Mkdir("run");
    dir_.Write("conf/services.d/web.yaml",
               "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  exec:\n"
               "    command: /bin/sleep\n    args: [\"100\"]\n");
  }
  // Runs huxctl with the fixture's directories and without the caller's
  // socket variables.
  RunResult Huxctl(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", dir_ / "conf", "--run-dir", dir_ / "run"});
    return RunProgram({.path = dir_ / "huxctl",
                       .args = args,
                       .env = {{"HUX_SOCKET", ""}, {"HUX_CONFIG_DIR", ""}, {"HUX_RUN_DIR", ""}}});
  }
  TempDir dir_;
};

TEST_F(HuxctlE2E, OfflineViews) {
  RunResult r = Huxctl({"list-services"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME          FILE                    STATUS\n"
            "web           web.yaml                configured\n");
  r = Huxctl({"show-service", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name:          web\nCommand:       /bin/sleep\nArgs:          100\n"
            "Restart:       never\nStart Timeout: 30s\nStop Timeout:  8s\nNotify Type:   none\n"
            "Watchdog:      30s\nSource File:   " +
                (dir_ / "conf/services.d/web.yaml") + "\n");
  r = Huxctl({"show-service", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[ERROR] find service config: not found: services.d 'nope'\n");
}

TEST_F(HuxctlE2E, NoDaemonRunning) {
  const std::string sock = dir_ / "run/huxd.sock";
  struct Case {
    std::vector<std::string> args;
    std::string context;
  };
  const Case cases[] = {
      {{"list-services", "--live"}, "list services"},
      {{"show-service", "web", "--live"}, "show service"},
      {{"start", "web"}, "service start"},
      {{"stop", "web"}, "service stop"},
      {{"restart", "web"}, "service restart"},
  };
  for (const Case& c : cases) {
    RunResult r = Huxctl(c.args);
    EXPECT_EQ(r.status, 1) << c.context;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("[ERROR] " + c.context + ": failed to connect to " + sock + ": ", 0), 0u)
        << r.err;
  }
  // HUX_SOCKET wins over the runtime directory.
  RunResult r = RunProgram({.path = dir_ / "huxctl",
                            .args = {"list-services", "--live"},
                            .env = {{"HUX_SOCKET", dir_ / "other.sock"}}});
  EXPECT_EQ(r.err.rfind("[ERROR] list services: failed to connect to " + (dir_ / "other.sock"), 0),
            0u)
      << r.err;
}

TEST_F(HuxctlE2E, RootHelpAndParserErrors) {
  RunResult r = RunProgram({.path = dir_ / "huxctl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("huxctl - Huxwell CLI\n\nA command-line tool", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  list-services "), std::string::npos);
  r = RunProgram({.path = dir_ / "huxctl", .args = {"frobnicate"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[ERROR] unknown command \"frobnicate\" for \"huxctl\"\n");
  r = RunProgram({.path = dir_ / "huxctl", .args = {"list-services", "-x"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[ERROR] unknown shorthand flag: 'x' in -x\n");
}

// A daemon that never answers: Ctrl-C still ends the client at once.
TEST_F(HuxctlE2E, InterruptEndsAWaitingRequest) {
  hux::testing::FakeHTTPServer server(dir_ / "run/huxd.sock");
  server.RespondRaw("", /*hold_open=*/true);
  RunResult r = RunProgram({.path = dir_ / "huxctl",
                            .args = {"list-services", "--live", "--run-dir", dir_ / "run"},
                            .env = {{"HUX_SOCKET", ""}},
                            .on_start = [&](pid_t pid) {
                              EXPECT_TRUE(Eventually([&] { return !server.Requests().empty(); }));
                              kill(pid, SIGINT);
                            }});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGINT);
}

}  // namespace
}  // namespace hux::e2e
