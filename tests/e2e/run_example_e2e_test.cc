// scripts/run-example.sh, the README's first command, run as a user runs it
// (with the huxd built already): the example's init hook publishes its
// greeting through huxctl and the worker reads it; the store becomes ready
// through notify-when-ready, the health-check hook passes and the timer runs
// when asked; the script says how to reach the running daemon, and stops it
// on SIGTERM without leaving a process or its runtime directory behind.
// With HUX_CI=1 the example makes a passing CI run. The example's
// notify-when-ready also runs a stand-in program with each of the programs
// it can send its datagram with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "daemon.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

class RunExample : public ::testing::Test {
 protected:
  Daemon::Spec Spec(std::map<std::string, std::string> env = {}) const {
    Daemon::Spec s;
    s.path = "/bin/bash";
    s.args = {std::string(HUX_SOURCE_DIR) + "/scripts/run-example.sh"};
    // mktemp puts the runtime directory below the test's own.
    s.env = {{"HUXD", HuxdPath()}, {"TMPDIR", dir_.path()}};
    for (auto& [k, v] : env) s.env[k] = v;
    s.log = dir_ / "script.log";
    return s;
  }
  // The runtime directory the script announced.
  static std::string RunDir(const std::string& log) {
    std::smatch m;
    return std::regex_search(log, m, std::regex("runtime directory: (\\S+)\n")) ? m[1].str() : "";
  }

  TempDir dir_;
};

// Every process below pid, pid itself left out.
std::set<pid_t> Descendants(pid_t pid) {
  std::set<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : ChildrenOf(p)) {
      if (out.insert(c).second) todo.push_back(c);
    }
  }
  return out;
}

TEST_F(RunExample, GreetingReachesTheWorkerAndSIGTERMStopsIt) {
  Daemon script(Spec());
  ASSERT_TRUE(script.WaitLog("[service:worker] worker: EXAMPLE_GREETING=hello from init\n", 30s))
      << script.Log();
  ASSERT_TRUE(script.WaitLog("Ctrl-C stops it.\n", 30s)) << script.Log();
  const std::string log = script.Log();
  const std::string run_dir = RunDir(log);
  ASSERT_FALSE(run_dir.empty()) << log;
  EXPECT_NE(log.find("huxd is up (pid "), std::string::npos) << log;
  EXPECT_NE(log.find(" --run-dir " + run_dir + " list-services --live\n"), std::string::npos)
      << log;

  // The commands it prints work: the link beside huxd is the client.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("\n  (\\S+) --run-dir \\S+ list-services")))
      << log;
  const std::string huxctl = m[1].str();
  RunResult list =
      RunProgram({.path = huxctl, .args = {"--run-dir", run_dir, "list-services", "--live"}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("worker"), std::string::npos) << list.out;

  // The store said it was ready, the health check passed, and the timer
  // runs when asked.
  EXPECT_TRUE(script.Logged("[service:store] store: accepting connections\n")) << script.Log();
  EXPECT_TRUE(script.WaitLog("[hook:healthcheck:10-store] healthcheck: the store is ready\n"))
      << script.Log();
  RunResult health = RunProgram({.path = huxctl, .args = {"--run-dir", run_dir, "health"}});
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  RunResult trigger =
      RunProgram({.path = huxctl, .args = {"--run-dir", run_dir, "trigger-timer", "tidy"}});
  EXPECT_EQ(trigger.status, 0) << trigger.err;
  EXPECT_TRUE(script.WaitLog("[timer:tidy] tidy: run 1 at ")) << script.Log();

  const std::set<pid_t> tree = Descendants(script.pid());
  EXPECT_GE(tree.size(), 3u);  // huxd and its two services at least
  script.Signal(SIGTERM);
  EXPECT_EQ(script.Wait(30s), 0) << script.Log();
  EXPECT_NE(script.Log().find("huxd exited with status 0\n"), std::string::npos) << script.Log();
  for (pid_t p : tree) EXPECT_TRUE(ProcState(p) == 0 || ProcState(p) == 'Z') << p;
  EXPECT_FALSE(Exists(run_dir)) << run_dir;
}

TEST_F(RunExample, CIRunPasses) {
  Daemon script(Spec({{"HUX_CI", "1"}}));
  EXPECT_EQ(script.Wait(60s), 0) << script.Log();
  const std::string log = script.Log();
  for (const char* line : {
           "[service:worker] worker: EXAMPLE_GREETING=hello from init\n",
           "[PASS] greeting: the worker got EXAMPLE_GREETING",
           "  ✓ greeting ",
           "  ✓ store                     running   (PID ",
           "  ✓ tidy                      active    (next: ",
           "[hook:healthcheck:10-store] healthcheck: the store is ready\n",
           "  Services:      3 (0 failed)\n",
           "  Timers:        1 (0 failed)\n",
           "  Tests:         1 (0 failed)\n",
           "  Healthchecks:  1 (0 failed)\n",
           "  Status:        PASSED\n",
           "huxd exited with status 0\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("huxd is up"), std::string::npos) << log;
  EXPECT_FALSE(Exists(RunDir(log))) << log;
}

// notify-when-ready with a stand-in program, once with each program it can
// send READY=1 with (those on this machine), the only one on the service's
// PATH: the service is ready only once the stand-in's check passes, the
// daemon accepts the datagram, and the stop reaches the stand-in, whose exit
// status the wrapper passes on.
TEST_F(RunExample, NotifyWhenReadyRunsAProgramThatSendsNothing) {
  const std::string wrapper = std::string(HUX_SOURCE_DIR) + "/examples/bin/notify-when-ready";
  int ran = 0;
  for (const std::string sender : {"systemd-notify", "python3", "perl"}) {
    const std::string found = "/usr/bin/" + sender;
    if (!Exists(found)) continue;
    SCOPED_TRACE(sender);
    ++ran;
    const std::string dir = dir_.Mkdir(sender);
    const std::string bin = dir_.Mkdir(sender + "/bin");
    dir_.Mkdir(sender + "/conf/services.d");
    dir_.Mkdir(sender + "/run");
    ASSERT_EQ(symlink(found.c_str(), (bin + "/" + sender).c_str()), 0);
    ASSERT_EQ(symlink("/bin/sleep", (bin + "/sleep").c_str()), 0);
    // It starts, waits for the test's go, then is ready and serves.
    const std::string go = "while [ ! -e " + dir + "/go ]; do sleep 0.05; done; ";
    const std::string ready = ": > " + dir + "/ready; echo db: up; ";
    const std::string standin = "echo db: starting; " + go +
                                "trap 'echo db: stopping; exit 7' TERM; " + ready +
                                "while :; do sleep 1 & wait $!; done";
    FILE* f = fopen((dir + "/conf/services.d/db.yaml").c_str(), "we");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "apiVersion: v1\nkind: Service\nmetadata:\n  name: db\nspec:\n  exec:\n"
            "    command: %s\n    args: ['test -e %s/ready', /bin/sh, -c, \"%s\"]\n"
            "    env:\n      PATH: %s\n  lifecycle:\n    notifyType: sd-notify\n"
            "    startTimeout: 60s\n",
            wrapper.c_str(), dir.c_str(), standin.c_str(), bin.c_str());
    fclose(f);

    Daemon::Spec spec;
    spec.args = {"--config", dir + "/conf", "--run-dir", dir + "/run"};
    spec.log = dir + "/huxd.log";
    Daemon d(spec);
    ASSERT_TRUE(d.WaitLog("[service:db] db: starting\n", 30s)) << d.Log();
    EXPECT_FALSE(d.Logged("services healthy")) << d.Log();
    std::fclose(fopen((dir + "/go").c_str(), "we"));
    EXPECT_TRUE(d.WaitLog("INFO    All 1 services healthy (", 60s)) << d.Log();
    EXPECT_TRUE(d.WaitLog("[service:db] db: up\n")) << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(30s), 0) << d.Log();
    EXPECT_TRUE(d.Logged("[service:db] db: stopping\n")) << d.Log();
    EXPECT_TRUE(
        d.Logged("service \"db\": process exited (exit_code=7, wasStopping=true, "
                 "wasSignaled=false"))
        << d.Log();
  }
  if (ran == 0) GTEST_SKIP() << "none of systemd-notify, python3 and perl is installed";
}

}  // namespace
}  // namespace hux::e2e
