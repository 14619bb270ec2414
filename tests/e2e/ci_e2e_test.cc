// The built huxd in CI mode: one fixture per exit code, each checked against
// the report it prints (times and process IDs masked) and for processes it
// may have left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "normal_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRule = std::string(80, '=') + "\n";

// The report of a CI run's log, with what differs between runs masked: PIDs,
// uptimes and durations, points in time.
std::string MaskedReport(const std::string& log) {
  const std::string head = "CI Summary:\n";
  size_t start = log.find(head);
  if (start == std::string::npos) return "<no report>";
  start += head.size();
  size_t status = log.find("  Status:        ", start);
  if (status == std::string::npos) return "<no status>";
  size_t end = log.find(kRule, status);
  if (end == std::string::npos) return "<no end>";
  std::string report = log.substr(start, end + kRule.size() - start);
  report = std::regex_replace(report, std::regex("PID [0-9]+"), "PID <pid>");
  report = std::regex_replace(report, std::regex("[0-9]+\\.[0-9]+s"), "<s>");
  report = std::regex_replace(
      report, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})"),
      "<time>");
  return report;
}

std::string Section(int indent, const std::string& title) {
  return kRule + std::string(static_cast<size_t>(indent), ' ') + title + "\n" + kRule;
}

std::string ServiceCounts(int total, int stopped, int running, int blocked, int failed) {
  return "Services total:     " + std::to_string(total) +
         "\n"
         "Services stopped:   " +
         std::to_string(stopped) +
         "\n"
         "Services starting:  0\n"
         "Services running:   " +
         std::to_string(running) +
         "\n"
         "Services reloading: 0\n"
         "Services stopping:  0\n"
         "Services blocked:   " +
         std::to_string(blocked) +
         "\n"
         "Services failed:    " +
         std::to_string(failed) + "\n";
}

const std::string kNoTimers = Section(29, "TIMER SUMMARY") +
                              "Timers total:    0\n"
                              "Timers active:   0\n"
                              "Timers running:  0\n"
                              "Timers inactive: 0\n"
                              "Timers failed:   0\n" +
                              kRule;

// The service section of a run whose one service "web" ran.
const std::string kWebRunning =
    Section(28, "SERVICE SUMMARY") + ServiceCounts(1, 0, 1, 0, 0) +
    "\n"
    "Service Results:\n"
    "  ✓ web                       running   (PID <pid>, uptime <s>, restarts: 0)\n" +
    kRule;

// The test tracker's block without tests.
const std::string kNoTests = Section(30, "TEST SUMMARY") +
                             "Tests total:    0\n"
                             "Tests started:  0\n"
                             "Tests passed:   0\n"
                             "Tests failed:   0\n"
                             "Total time:     <s>\n"
                             "\n"
                             "Test Results:\n" +
                             kRule;

std::string Result(int hooks, int hooks_failed, int services, int services_failed, int timers,
                   int timers_failed, int tests, int tests_failed, int checks, int checks_failed,
                   bool passed) {
  auto line = [](const char* label, int n, int failed) {
    return std::string(label) + std::to_string(n) + " (" + std::to_string(failed) + " failed)\n";
  };
  return Section(30, "CI RESULT") + line("  Hooks:         ", hooks, hooks_failed) +
         line("  Services:      ", services, services_failed) +
         line("  Timers:        ", timers, timers_failed) +
         line("  Tests:         ", tests, tests_failed) +
         line("  Healthchecks:  ", checks, checks_failed) + "\n" +
         "  Status:        " + (passed ? "PASSED" : "FAILED") + "\n" + kRule;
}

// The normal mode's fixture; every service records its PID (and the PIDs of
// what it starts in the background) in <name>.pids beside the directories.
class CIE2E : public NormalE2E {
 protected:
  void Service(const std::string& name, const std::string& script,
               const std::string& lifecycle = "") {
    pid_files_.push_back(dir_ / name + ".pids");
    NormalE2E::Service(name, "echo $$ >> '" + pid_files_.back() + "'; " + script, lifecycle);
  }
  // The shell command that records the PID of the job it just put in the
  // background.
  std::string RecordBackground(const std::string& name) const {
    return "echo $! >> '" + (dir_ / name) + ".pids'";
  }
  // A timer without random delay.
  void Timer(const std::string& name, const std::string& schedule, const std::string& script) {
    Write("timers.d/" + name + ".yaml",
          "apiVersion: v1\nkind: Timer\nmetadata:\n  name: " + name + "\nspec:\n  schedule:\n" +
              schedule +
              "    randomizedDelay: 0%\n  exec:\n    command: /bin/sh\n    args: [\"-c\", " +
              Quote(script) + "]\n");
  }

  // The shell command with which a hook reports a test result: huxctl, which
  // is huxd under that name, on the daemon's PATH.
  static std::string ReportTest(const std::string& action, const std::string& name,
                                const std::string& description) {
    return "huxctl test " + action + " " + name + " " + description;
  }

  // Runs huxd in CI mode to its end; returns its exit status. Test hooks
  // find the CI socket through the environment the daemon gives them.
  // args replace the directory options; cwd is the daemon's working
  // directory (the test's own when empty).
  int RunCI(std::map<std::string, std::string> env = {},
            std::optional<std::vector<std::string>> args = std::nullopt,
            const std::string& cwd = "") {
    Daemon::Spec s;
    s.args = args ? *args : std::vector<std::string>{"--config", conf(), "--run-dir", run()};
    s.cwd = cwd;
    mkdir((dir_ / "bin").c_str(), 0755);
    symlink(HuxdPath().c_str(), (dir_ / "bin/huxctl").c_str());
    const char* path = std::getenv("PATH");
    s.env = {{"HUX_CI", "1"}, {"PATH", dir_ / "bin" + ":" + (path ? path : "/usr/bin:/bin")}};
    for (auto& [k, v] : env) s.env[k] = v;
    s.log = log();
    std::remove(log().c_str());  // one run per log
    Daemon d(s);
    int status = d.Wait(60s);
    log_ = d.Log();
    // A sanitizer build reports in the daemon's log.
    EXPECT_EQ(log_.find("Sanitizer"), std::string::npos) << log_;
    return status;
  }

  // No process that a service or a hook recorded is still alive, and the
  // runtime directory holds no file of the run (directories may stay).
  void ExpectNothingLeft() {
    for (const std::string& file : pid_files_) {
      std::istringstream in(ReadFile(file));
      pid_t pid;
      while (in >> pid) {
        EXPECT_FALSE(kill(pid, 0) == 0 && ProcState(pid) != 'Z') << file << ": " << pid;
      }
    }
    EXPECT_EQ(RunProgram({.path = "/usr/bin/find", .args = {run(), "!", "-type", "d"}}).out, "");
  }

  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  std::vector<std::string> pid_files_;
  std::string log_;
};

TEST_F(CIE2E, PassingRun) {
  // Every pre-service stage runs, the test stages too, in order.
  const std::string trace = dir_ / "trace";
  for (const char* stage : {"pre-init-tests", "pre-init", "init", "pre-exec-tests", "pre-exec"}) {
    Hook(std::string(stage) + ".d/10-step", std::string("echo ") + stage + " >> '" + trace + "'");
  }
  // The tests begin once the web service's syslog line is in the log, so
  // that the run cannot end before it has been relayed.
  Hook("tests.d/10-check", "until grep -q web-says-hello '" + log() +
                               "'; do sleep 0.05; done; echo tests >> '" + trace + "'; " +
                               ReportTest("start", "smoke", "web answers") + " && " +
                               ReportTest("pass", "smoke", "web answers"));
  Hook("healthcheck.d/10-ok", "echo healthcheck >> '" + trace + "'");
  // The syslog receiver listens before the services start.
  Service("web", "logger -u '" + run() + "/dev-log.sock' web-says-hello; sleep 300 & " +
                     RecordBackground("web") + "; exec sleep 300");
  Service("api", "exec sleep 300");
  // Its start-up run is awaited before the report.
  Timer("tick", "    onStartupDelay: 300ms\n", "touch '" + (dir_ / "ticked") + "'");

  EXPECT_EQ(RunCI(), 0) << log_;
  EXPECT_EQ(ReadFile(trace),
            "pre-init-tests\npre-init\ninit\npre-exec-tests\npre-exec\ntests\nhealthcheck\n");
  EXPECT_TRUE(Exists(dir_ / "ticked"));
  EXPECT_EQ(MaskedReport(log_),
            Section(28, "SERVICE SUMMARY") + ServiceCounts(2, 0, 2, 0, 0) +
                "\n"
                "Service Results:\n"
                "  ✓ api                       running   (PID <pid>, uptime <s>, restarts: 0)\n"
                "  ✓ web                       running   (PID <pid>, uptime <s>, restarts: 0)\n" +
                kRule + "\n" + Section(29, "TIMER SUMMARY") +
                "Timers total:    1\n"
                "Timers active:   0\n"
                "Timers running:  0\n"
                "Timers inactive: 1\n"
                "Timers failed:   0\n"
                "\n"
                "Timer Results:\n"
                "  ? tick                      inactive  (no future triggers)\n" +
                kRule + "\n" + Section(30, "TEST SUMMARY") +
                "Tests total:    1\n"
                "Tests started:  1\n"
                "Tests passed:   1\n"
                "Tests failed:   0\n"
                "Total time:     <s>\n"
                "\n"
                "Test Results:\n"
                "  ✓ smoke                       <s>   web answers\n" +
                kRule + "\n" + Result(7, 0, 2, 0, 1, 0, 1, 0, 1, 0, true))
      << log_;
  for (const char* line : {
           "INFO    CI mode: executing pre-init-tests.d hooks",
           "INFO    All 2 services started (",
           "INFO    CI API server started at ",
           "[PASS] smoke: web answers",
           "web-says-hello\n",
           "INFO    CI mode: executing tests.d hooks",
           "INFO    CI mode: all tests and healthchecks passed",
           "INFO    CI summary: 2 services (0 failed), 1 timers (0 failed), 1 tests (0 failed), "
           "7 hooks (0 failed), 1 healthchecks (0 failed)",
           "INFO    CI mode: terminating services immediately",
           "INFO    CI mode: huxd shutdown complete",
       }) {
    EXPECT_TRUE(Logged(line)) << line << "\n" << log_;
  }
  ExpectNothingLeft();
}

// Directories given relative to the daemon's working directory, by option
// and by environment: hooks and services run in directories of their own, so
// every path the daemon hands on is absolute. An init hook publishes a value
// that a service reads, an sd-notify service with a working directory of its
// own reports readiness, and a test hook reports through the CI socket.
TEST_F(CIE2E, RelativeDirectories) {
  Hook("init.d/10-publish", "printf from-init | huxctl set-env service GREETING");
  Hook("tests.d/10-check", "case \"$HUX_CI_SOCKET\" in /*) ;; *) exit 9;; esac; " +
                               ReportTest("start", "smoke", "relative directories") + " && " +
                               ReportTest("pass", "smoke", "relative directories"));
  Write("services.d/reader.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: reader\nspec:\n  exec:\n"
        "    command: /bin/sh\n    args: [\"-c\", \"echo GREETING=$GREETING; exec sleep 300\"]\n"
        "    envAllowHookList: [GREETING]\n");
  mkdir((dir_ / "work").c_str(), 0755);
  Write("services.d/ready.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: ready\nspec:\n  exec:\n"
        "    command: /bin/sh\n    args: [\"-c\", \"'" HUX_NOTIFY_SEND
        "' READY=1 && exec sleep 300\"]\n    workingDir: " +
            (dir_ / "work") + "\n  lifecycle:\n    notifyType: sd-notify\n    startTimeout: 10s\n");
  EXPECT_EQ(
      RunCI({{"HUX_RUN_DIR", "run"}}, std::vector<std::string>{"--config", "./conf/"}, dir_.path()),
      0)
      << log_;
  EXPECT_TRUE(Logged("[service:reader] GREETING=from-init\n")) << log_;
  EXPECT_TRUE(Logged("[PASS] smoke: relative directories")) << log_;
  EXPECT_TRUE(Logged("INFO    CI API server started at " + run() + "/huxd-ci.sock\n")) << log_;
  ExpectNothingLeft();
}

// A service that failed, or that a signal ended, fails the run with 5; the
// killed one keeps its own row and counts as failed wherever failures count.
TEST_F(CIE2E, FailedServices) {
  Service("api", "exec sleep 300");
  Service("crash", "kill -KILL $$");
  Service("worker", "exit 3");
  EXPECT_EQ(RunCI(), 5) << log_;
  EXPECT_EQ(MaskedReport(log_),
            Section(28, "SERVICE SUMMARY") + ServiceCounts(3, 0, 1, 0, 2) +
                "\n"
                "Service Results:\n"
                "  ✓ api                       running   (PID <pid>, uptime <s>, restarts: 0)\n"
                "  ☠ crash                     killed    (signal: killed by signal killed, "
                "restarts: 0)\n"
                "  ✗ worker                    failed    (exit code: 3, restarts: 0)\n"
                "\n"
                "Failed services:\n"
                "  - crash: exit code 0 (restarted 0 times), error: killed by signal killed\n"
                "  - worker: exit code 3 (restarted 0 times), error: exit status 3\n" +
                kRule + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                Result(0, 0, 3, 2, 0, 0, 0, 0, 0, 0, false))
      << log_;
  EXPECT_TRUE(Logged("ERROR   One or more services failed to start")) << log_;
  EXPECT_TRUE(Logged("CI summary: 3 services (2 failed), ")) << log_;
  ExpectNothingLeft();
}

// Killed alone: still a failed run, and every count of the report says so.
TEST_F(CIE2E, KilledServiceFailsTheRun) {
  Service("crash", "kill -KILL $$");
  EXPECT_EQ(RunCI(), 5) << log_;
  const std::string report = MaskedReport(log_);
  EXPECT_NE(report.find(ServiceCounts(1, 0, 0, 0, 1)), std::string::npos) << report;
  EXPECT_NE(report.find("  ☠ crash                     killed    (signal: killed by signal killed, "
                        "restarts: 0)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  Services:      1 (1 failed)\n"), std::string::npos) << report;
  EXPECT_TRUE(Logged("CI summary: 1 services (1 failed), ")) << log_;
  ExpectNothingLeft();
}

// A service that keeps exiting is restarted up to the CI limit, then fails
// the run with 5.
TEST_F(CIE2E, RestartLimit) {
  Service("flaky", "exit 1", "    restart: always\n    restartDelay: 10ms\n");
  EXPECT_EQ(RunCI({{"HUX_CI_MAX_RESTARTS", "2"}}), 5) << log_;
  EXPECT_TRUE(Logged("ERROR   One or more services failed to start")) << log_;
  EXPECT_NE(MaskedReport(log_).find("  - flaky: exit code 1 (restarted 2 times), error: exceeded "
                                    "CI restart limit (2)\n"),
            std::string::npos)
      << log_;
  ExpectNothingLeft();
}

// An sd-notify service that never says it is ready: 6.
TEST_F(CIE2E, ServiceNeverReady) {
  Service("slow", "exec sleep 300", "    notifyType: sd-notify\n    startTimeout: 1s\n");
  EXPECT_EQ(RunCI(), 6) << log_;
  EXPECT_TRUE(Logged("ERROR   One or more services failed to reach healthy state within timeout"))
      << log_;
  EXPECT_EQ(MaskedReport(log_),
            Section(28, "SERVICE SUMMARY") + ServiceCounts(1, 0, 0, 0, 1) +
                "\n"
                "Service Results:\n"
                "  ✗ slow                      failed    (exit code: 0, restarts: 0)\n"
                "\n"
                "Failed services:\n"
                "  - slow: exit code 0 (restarted 0 times), error: start timeout after 1s for "
                "service \"slow\"\n" +
                kRule + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                Result(0, 0, 1, 1, 0, 0, 0, 0, 0, 0, false))
      << log_;
  ExpectNothingLeft();
}

// A notify service whose process ends with 1 while the daemon waits for it
// to be ready: its row and its failure line carry that exit code.
TEST_F(CIE2E, ServiceThatExitsBeforeItIsReady) {
  Service("pg", "exit 1", "    notifyType: sd-notify\n");
  EXPECT_EQ(RunCI(), 5) << log_;
  EXPECT_EQ(MaskedReport(log_),
            Section(28, "SERVICE SUMMARY") + ServiceCounts(1, 0, 0, 0, 1) +
                "\n"
                "Service Results:\n"
                "  ✗ pg                        failed    (exit code: 1, restarts: 0)\n"
                "\n"
                "Failed services:\n"
                "  - pg: exit code 1 (restarted 0 times), error: process exited while waiting for "
                "ready: service \"pg\": exit status 1\n" +
                kRule + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                Result(0, 0, 1, 1, 0, 0, 0, 0, 0, 0, false))
      << log_;
  ExpectNothingLeft();
}

// A service that ends after the services were found stable fails the run
// with 5, whichever step it ends in: the verdict, the summary line and the
// exit code come from the report's own reading of the services. Each case
// ends the service from a hook or a timer run, which then waits until the
// daemon has recorded the end.
TEST_F(CIE2E, ServiceThatEndsLaterFailsTheRun) {
  const std::string go = dir_ / "go";
  const std::string huxctl = "'" + (dir_ / "bin/huxctl") + "' --run-dir '" + run() + "'";
  auto until_state = [&](const std::string& state) {
    return "until " + huxctl + " show-service dies --live | grep -q '^Status: *" + state +
           "$'; do sleep 0.05; done";
  };
  struct Case {
    std::string what;
    std::string service;  // what the service does once go exists
    std::string state;    // the state that end gives it
    std::string hook;     // the hook that ends it, or marks the check run
    bool by_timer;        // a start-up timer's run ends it after the check run
    std::string row;
  };
  const std::string checked = dir_ / "checked";
  const Case cases[] = {
      {"during the tests stage", "exit 3", "failed", "tests.d/10-end", false,
       "  ✗ dies                      failed    (exit code: 3, restarts: 0)\n"},
      {"during the check run", "kill -KILL $$", "killed", "healthcheck.d/10-end", false,
       "  ☠ dies                      killed    (signal: killed by signal killed, restarts: 0)\n"},
      {"during the wait for the timers", "exit 3", "failed", "healthcheck.d/10-mark", true,
       "  ✗ dies                      failed    (exit code: 3, restarts: 0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf '" + conf() + "'/*.d '" + go + "' '" + checked + "'").c_str());
    Service("dies", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; " + c.service);
    const std::string end = "touch '" + go + "'; " + until_state(c.state);
    if (c.by_timer) {
      Hook(c.hook, "touch '" + checked + "'");
      Timer("late", "    onStartupDelay: 100ms\n",
            "while [ ! -e '" + checked + "' ]; do sleep 0.05; done; " + end);
    } else {
      Hook(c.hook, end);
    }
    EXPECT_EQ(RunCI(), 5) << log_;
    const std::string report = MaskedReport(log_);
    EXPECT_NE(report.find(c.row), std::string::npos) << report;
    EXPECT_NE(report.find("  Services:      1 (1 failed)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Status:        FAILED\n"), std::string::npos) << report;
    EXPECT_TRUE(Logged("ERROR   One or more services failed during the CI run\n")) << log_;
    EXPECT_TRUE(Logged("CI summary: 1 services (1 failed), ")) << log_;
    ExpectNothingLeft();
  }
}

// A failing hook of the "tests" stage: 7, after the services ran.
TEST_F(CIE2E, FailingTestsStage) {
  Hook("tests.d/10-fails", "exit 2");
  Hook("tests.d/20-never", "touch '" + (dir_ / "never") + "'");
  Service("web", "exec sleep 300");
  EXPECT_EQ(RunCI(), 7) << log_;
  EXPECT_TRUE(Logged("ERROR   CI mode: tests.d hooks failed: ")) << log_;
  EXPECT_FALSE(Exists(dir_ / "never"));
  EXPECT_EQ(MaskedReport(log_), kWebRunning + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                                    Result(1, 1, 1, 0, 0, 0, 0, 0, 0, 0, false))
      << log_;
  ExpectNothingLeft();
}

// Test results reported by the "tests" hooks: one passed, one only started;
// the incomplete one fails the run with 7. Before the services the CI API
// does not listen yet.
TEST_F(CIE2E, IncompleteTest) {
  Hook("pre-init-tests.d/10-early",
       ReportTest("pass", "early", "too early") + " || touch '" + (dir_ / "refused") + "'");
  Hook("tests.d/10-report", ReportTest("start", "unit-1", "unit tests") + " && " +
                                ReportTest("pass", "unit-1", "unit tests") + " && " +
                                ReportTest("start", "slow-1", "never ends"));
  Service("web", "exec sleep 300");
  EXPECT_EQ(RunCI(), 7) << log_;
  EXPECT_TRUE(Exists(dir_ / "refused"));
  EXPECT_TRUE(Logged("ERROR   CI mode: tests reported failed or incomplete results")) << log_;
  EXPECT_EQ(MaskedReport(log_),
            kWebRunning + "\n" + kNoTimers + "\n" + Section(30, "TEST SUMMARY") +
                "Tests total:    2\n"
                "Tests started:  2\n"
                "Tests passed:   1\n"
                "Tests failed:   0\n"
                "Total time:     <s>\n"
                "\n"
                "Test Results:\n"
                "  ✓ unit-1                      <s>   unit tests\n"
                "  ? slow-1                      <s>   never ends (incomplete)\n" +
                kRule + "\n" + Result(2, 0, 1, 0, 0, 0, 2, 0, 0, 0, false))
      << log_;
  ExpectNothingLeft();
}

// A shutdown request through the control API ends the daemon context and
// stops the process manager at once: the hook that asked is ended, the stage
// fails, and the run still reports, tears down and leaves nothing behind.
TEST_F(CIE2E, ShutdownRequestDuringTheTests) {
  Hook("tests.d/10-stop", "huxctl system-shutdown; sleep 300");
  Hook("healthcheck.d/10-never", "touch '" + (dir_ / "checked") + "'");
  Service("web", "sleep 300 & " + RecordBackground("web") + "; exec sleep 300");
  EXPECT_EQ(RunCI(), 7) << log_;
  EXPECT_TRUE(Logged("ERROR   CI mode: tests.d hooks failed: ")) << log_;
  EXPECT_TRUE(Logged("  Status:        FAILED\n")) << log_;
  EXPECT_FALSE(Exists(dir_ / "checked"));
  ExpectNothingLeft();
}

// SIGTERM during the tests: the same end.
TEST_F(CIE2E, SigtermDuringTheTests) {
  Hook("tests.d/10-wait", "touch '" + (dir_ / "waiting") + "'; sleep 300");
  Service("web", "sleep 300 & " + RecordBackground("web") + "; exec sleep 300");
  Daemon::Spec s;
  s.args = {"--config", conf(), "--run-dir", run()};
  s.env = {{"HUX_CI", "1"}, {"HUX_CI_SOCKET", run() + "/huxd-ci.sock"}};
  s.log = log();
  Daemon d(s);
  ASSERT_TRUE(Eventually([&] { return Exists(dir_ / "waiting"); }, 30s)) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 7) << d.Log();
  log_ = d.Log();
  EXPECT_TRUE(Logged("  Status:        FAILED\n")) << log_;
  ExpectNothingLeft();
}

// SIGTERM during a pre-service hook: the stage fails (4), the report says
// so, and the services never start.
TEST_F(CIE2E, SigtermDuringAPreServiceHook) {
  Hook("init.d/10-wait", "touch '" + (dir_ / "waiting") + "'; sleep 300");
  Service("web", "exec sleep 300");
  Daemon::Spec s;
  s.args = {"--config", conf(), "--run-dir", run()};
  s.env = {{"HUX_CI", "1"}};
  s.log = log();
  Daemon d(s);
  ASSERT_TRUE(Eventually([&] { return Exists(dir_ / "waiting"); }, 30s)) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 4) << d.Log();
  log_ = d.Log();
  const std::string report = MaskedReport(log_);
  EXPECT_NE(report.find(ServiceCounts(0, 0, 0, 0, 0) + kRule), std::string::npos) << report;
  EXPECT_NE(report.find("  Status:        FAILED\n"), std::string::npos) << report;
  EXPECT_FALSE(Logged("CI mode: cleaning up")) << log_;
  EXPECT_FALSE(Exists(dir_ / "web.pids"));
  ExpectNothingLeft();
}

// A socket that another process answers on ends the run with 3. Taken before
// the hooks, the run ends without a report; taken after the services, the
// run reports, then its teardown stops the services and the servers it had
// started, and leaves that socket alone.
TEST_F(CIE2E, ABusySocketEndsWith3) {
  struct Case {
    std::string socket;
    std::string error;
    bool report;
  };
  const Case cases[] = {
      {run() + "/huxd.sock",
       "ERROR   Failed to start hook set-env API: start hook set-env API: ", false},
      {run() + "/huxd-health.sock", "ERROR   Failed to start health HTTP server: ", true},
      {run() + "/huxd-ci.sock", "ERROR   Failed to start CI API server: ", true},
  };
  Service("web", "sleep 300 & " + RecordBackground("web") + "; exec sleep 300");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    const int fd = BoundSocket(SOCK_STREAM, c.socket);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(RunCI(), 3) << log_;
    close(fd);
    EXPECT_TRUE(Logged(c.error)) << log_;
    if (c.report) {
      EXPECT_EQ(MaskedReport(log_), kWebRunning + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                                        Result(0, 0, 1, 0, 0, 0, 0, 0, 0, 0, false))
          << log_;
      EXPECT_TRUE(Logged("INFO    CI mode: all services terminated")) << log_;
    } else {
      EXPECT_FALSE(Logged("CI Summary:")) << log_;
      EXPECT_FALSE(Logged("service \"web\" started")) << log_;
    }
    EXPECT_TRUE(Exists(c.socket));
    std::remove(c.socket.c_str());
    ExpectNothingLeft();
  }
}

// The teardown after the report is quiet: no stop is announced as in the
// normal mode's shutdown, the services are terminated one by one, and only
// a passed run says it is complete.
TEST_F(CIE2E, TheTeardownFollowsTheReport) {
  Service("web", "exec sleep 300");
  EXPECT_EQ(RunCI(), 0) << log_;
  EXPECT_TRUE(InOrder(
      log_,
      {"NOTICE  CI Summary:\n", "INFO    CI summary: 1 services (0 failed), ",
       "INFO    CI mode: cleaning up\n", "INFO    CI mode: terminating services immediately\n",
       "INFO    stopping service \"web\"", "INFO    CI mode: all services terminated\n",
       "INFO    CI mode: huxd shutdown complete\n"}))
      << log_;
  for (const char* line :
       {"Shutdown initiated", "Stopping API servers", "Stopping health monitor",
        "Stopping timer scheduler", "Stopping syslog server", "INFO    huxd shutdown complete"}) {
    EXPECT_FALSE(Logged(line)) << line << "\n" << log_;
  }
  ExpectNothingLeft();
}

// A failing health check: 8, after the tests passed.
TEST_F(CIE2E, FailingHealthCheck) {
  Hook("healthcheck.d/10-ok", "exit 0");
  Hook("healthcheck.d/20-fails", "exit 1");
  Service("web", "exec sleep 300");
  EXPECT_EQ(RunCI(), 8) << log_;
  EXPECT_TRUE(Logged("ERROR   CI mode: healthcheck failed: <nil>")) << log_;
  EXPECT_EQ(MaskedReport(log_), kWebRunning + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                                    Result(2, 1, 1, 0, 0, 0, 0, 0, 2, 1, false))
      << log_;
  ExpectNothingLeft();
}

// A health-check hook that hangs: the check run is bounded as every other,
// so the hook and what it started are killed at the check time-out (30 s),
// and the run ends with 8, its report and an ERROR line that says what timed
// out.
TEST_F(CIE2E, HangingHealthCheckIsKilledAtTheCheckTimeout) {
  pid_files_.push_back(dir_ / "hang.pids");
  Hook("healthcheck.d/10-hang",
       "sleep 100000 & echo $! >> '" + pid_files_.back() + "'; exec sleep 100000");
  Service("web", "exec sleep 300");
  EXPECT_EQ(RunCI(), 8) << log_;
  EXPECT_TRUE(
      Logged("ERROR   CI mode: healthcheck failed: healthcheck timed out: hook 10-hang "
             "still running after 30s\n"))
      << log_;
  EXPECT_EQ(MaskedReport(log_), kWebRunning + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                                    Result(1, 1, 1, 0, 0, 0, 0, 0, 1, 1, false))
      << log_;
  ExpectNothingLeft();
}

// A timer whose run failed, and a timer that never settles (its start-up run
// still runs at the verification deadline): 10.
TEST_F(CIE2E, TimerFailures) {
  Timer("clean", "    onStartupDelay: 100ms\n", "exit 4");
  EXPECT_EQ(RunCI(), 10) << log_;
  EXPECT_TRUE(Logged("ERROR   One or more timers failed during CI execution")) << log_;
  EXPECT_EQ(MaskedReport(log_),
            Section(28, "SERVICE SUMMARY") + ServiceCounts(0, 0, 0, 0, 0) + kRule + "\n" +
                Section(29, "TIMER SUMMARY") +
                "Timers total:    1\n"
                "Timers active:   0\n"
                "Timers running:  0\n"
                "Timers inactive: 0\n"
                "Timers failed:   1\n"
                "\n"
                "Timer Results:\n"
                "  ✗ clean                     failed    (last exit: 4, runs: 1/1 failed)\n"
                "\n"
                "Failed timers:\n"
                "  - clean: last exit code 4 (1 runs, 1 failed)\n" +
                kRule + "\n" + kNoTests + "\n" + Result(0, 0, 0, 0, 1, 1, 0, 0, 0, 0, false))
      << log_;
  std::remove((conf() + "/timers.d/clean.yaml").c_str());

  Timer("stuck", "    onStartupDelay: 100ms\n", "exec sleep 300");
  EXPECT_EQ(RunCI(), 10) << log_;
  EXPECT_TRUE(Logged("ERROR   CI mode: timers did not settle before the verification deadline"))
      << log_;
  EXPECT_NE(MaskedReport(log_).find(
                "  ✓ stuck                     running   (started: <time>, runs: 0/0 failed)\n"),
            std::string::npos)
      << log_;
  ExpectNothingLeft();
}

// "Shortly after boot, then daily": the run owes a timer only its start-up
// run. Once that has passed, the timer settles while its calendar keeps a
// next trigger set; once it has failed, the run fails with 10.
TEST_F(CIE2E, StartUpRunBesideACalendar) {
  struct Case {
    const char* what;
    const char* script;
    int code;
    const char* line;
    const char* row;
  };
  const Case cases[] = {
      {"passed", "exit 0", 0, "INFO    CI mode: huxd shutdown complete",
       "  ✓ nightly                   active    (next: <time>, runs: 1/0 failed)\n"},
      {"failed", "exit 4", 10, "ERROR   One or more timers failed during CI execution",
       "  ✗ nightly                   failed    (last exit: 4, runs: 1/1 failed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timer("nightly", "    onStartupDelay: 300ms\n    onCalendar: daily\n",
          std::string("touch '") + (dir_ / "ran") + "'; " + c.script);
    EXPECT_EQ(RunCI(), c.code) << log_;
    EXPECT_TRUE(Exists(dir_ / "ran"));
    EXPECT_TRUE(Logged(c.line)) << log_;
    EXPECT_FALSE(Logged("timers did not settle")) << log_;
    EXPECT_NE(MaskedReport(log_).find(c.row), std::string::npos) << log_;
    std::remove((dir_ / "ran").c_str());
    ExpectNothingLeft();
  }
}

// A failing pre-service stage: 4, a report without services, and the
// services never start.
TEST_F(CIE2E, FailingPreServiceStage) {
  Hook("pre-exec-tests.d/10-fails", "exit 1");
  Service("web", "exec sleep 300");
  EXPECT_EQ(RunCI(), 4) << log_;
  EXPECT_EQ(MaskedReport(log_), Section(28, "SERVICE SUMMARY") + ServiceCounts(0, 0, 0, 0, 0) +
                                    kRule + "\n" + kNoTimers + "\n" + kNoTests + "\n" +
                                    Result(1, 1, 0, 0, 0, 0, 0, 0, 0, 0, false))
      << log_;
  EXPECT_FALSE(Exists(dir_ / "web.pids"));
  ExpectNothingLeft();
}

// Positional arguments: the services are registered but not started, and
// the command never runs; the rest of the run goes on.
TEST_F(CIE2E, ArgumentsOnlyKeepTheServicesFromStarting) {
  Service("web", "exec sleep 300");
  Daemon::Spec s;
  s.args = {"--config", conf(), "--run-dir", run(), "--", "touch", dir_ / "ran"};
  s.env = {{"HUX_CI", "1"}};
  s.log = log();
  Daemon d(s);
  EXPECT_EQ(d.Wait(60s), 0) << d.Log();
  log_ = d.Log();
  EXPECT_TRUE(Logged("INFO    HUX_DISABLE_SERVICES set in CI mode, skipping service startup"))
      << log_;
  EXPECT_FALSE(Exists(dir_ / "ran"));
  EXPECT_FALSE(Exists(dir_ / "web.pids"));
  EXPECT_NE(MaskedReport(log_).find(
                "  ? web                       stopped   (exit code: 0, restarts: 0)\n"),
            std::string::npos)
      << log_;
}

}  // namespace
}  // namespace hux::e2e
