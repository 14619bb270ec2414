// scripts/run-example.sh, the README's first command, run as a user runs it
// (with the huxd built already): the example's init hook publishes its
// greeting through huxctl and the worker reads it; the script says how to
// reach the running daemon, and stops it on SIGTERM without leaving a
// process or its runtime directory behind. With HUX_CI=1 the example makes a
// passing CI run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
  RunResult list =
      RunProgram({.path = m[1].str(), .args = {"--run-dir", run_dir, "list-services", "--live"}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("worker"), std::string::npos) << list.out;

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
           "  Tests:         1 (0 failed)\n",
           "  Status:        PASSED\n",
           "huxd exited with status 0\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("huxd is up"), std::string::npos) << log;
  EXPECT_FALSE(Exists(RunDir(log))) << log;
}

}  // namespace
}  // namespace hux::e2e
