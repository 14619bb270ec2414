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

const std::string kProcessHeader =
    "ID                          KIND      NAME          PID     "
    "PGID    STARTED                 UPTIME\n";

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
  // Every socket in the fixture's runtime directory, no token, nothing of
  // the caller's.
  std::map<std::string, std::string> ClientEnv() {
    return {{"HUX_RUN_DIR", dir_ / "run"},
            {"HUX_CONFIG_DIR", dir_ / "conf"},
            {"HUX_SOCKET", ""},
            {"HUX_HEALTH_SOCKET", ""},
            {"HUX_CI_SOCKET", ""},
            {"HUX_NOTIFY_SOCKET", ""},
            {"HUX_TOKEN", ""}};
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

// A unit file as large as one may be, of the shortest arguments: the
// offline view of it costs a small multiple of the file's size, not a
// hundred times it.
TEST_F(HuxctlE2E, OfflineViewOfALargeFileCostsInProportion) {
#if HUX_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured";
#endif
  struct Case {
    std::string file, head, command;
  } cases[] = {
      {"conf/services.d/big.yaml", "kind: Service\nmetadata:\n  name: big\nspec:\n",
       "show-service"},
      {"conf/timers.d/big.yaml",
       "kind: Timer\nmetadata:\n  name: big\nspec:\n  schedule:\n    onCalendar: daily\n",
       "show-timer"},
  };
  for (const Case& c : cases) {
    std::string text =
        "apiVersion: v1\n" + c.head + "  exec:\n    command: /bin/true\n    args: [a";
    std::string joined = "a";
    while (text.size() + 4 <= (size_t{1} << 20)) {
      text += ",a";
      joined += " a";
    }
    text += "]\n";
    dir_.Write(c.file, text);
    RunResult r = Huxctl({c.command, "big"});
    ASSERT_EQ(r.status, 0) << c.command << ": " << r.err;
    EXPECT_NE(r.out.find("\nArgs:          " + joined + "\n"), std::string::npos) << c.command;
    EXPECT_GT(r.max_rss_kib, 0) << c.command;
    EXPECT_LE(r.max_rss_kib, 32 * 1024) << c.command << ": peak resident size in KiB";
  }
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

// Standard output and standard error in one pipe, as a hook's output or a
// terminal multiplexer collects them: each line arrives in the order the
// command wrote it.
TEST_F(HuxctlE2E, OutputOrderInOnePipe) {
  hux::testing::FakeHTTPServer health(dir_ / "run/huxd-health.sock");
  health.Respond(503, R"({"status":"unhealthy","reason":"db down"})");
  struct Case {
    std::vector<std::string> args;
    std::string start;  // the whole output begins with this
  };
  const Case cases[] = {
      {{"list-processes"},
       kProcessHeader + "[ERROR] list processes: failed to connect to " + (dir_ / "run/huxd.sock")},
      {{"log", "info", "hello"},
       "[INFO] hello\n"
       "[WARNING] HUX_NOTIFY_SOCKET is not set; log message was printed locally\n"},
      {{"test", "pass", "t1", "ok"},
       "[PASS] t1: ok\n[ERROR] failed to connect to " + (dir_ / "run/huxd-ci.sock")},
      {{"health"}, "Status: unhealthy\n[WARNING] Reason: db down\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunProgram(
        {.path = dir_ / "huxctl", .args = c.args, .env = ClientEnv(), .merge_stderr = true});
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << ::testing::PrintToString(c.args) << ":\n" << r.out;
  }
}

// What a command printed before its request survives the client being killed
// while it waits for an answer that never comes.
TEST_F(HuxctlE2E, LinesBeforeARequestSurviveAKill) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    std::string out;
  };
  const Case cases[] = {
      {{"test", "pass", "t1", "ok"}, "huxd-ci.sock", "[PASS] t1: ok\n"},
      {{"list-processes"}, "huxd.sock", kProcessHeader},
  };
  for (const Case& c : cases) {
    hux::testing::FakeHTTPServer server(dir_ / ("run/" + c.socket));
    server.RespondRaw("", /*hold_open=*/true);
    RunResult r = RunProgram({.path = dir_ / "huxctl",
                              .args = c.args,
                              .env = ClientEnv(),
                              .merge_stderr = true,
                              .on_start = [&](pid_t pid) {
                                EXPECT_TRUE(Eventually([&] { return !server.Requests().empty(); }));
                                kill(pid, SIGKILL);
                              }});
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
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
