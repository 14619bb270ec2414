// The daemon's descriptor limit: huxd started under a small soft limit runs
// with its hard limit, and every program it runs (services, hooks, exec
// mode's and pass-through mode's command) gets the small one back. Under a
// limit that the services need more of than there is, the daemon keeps
// what its own sockets need and the services that find none wait.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "huxctl_fixture.h"
#include "support/descriptor_limit.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kSoft = 256;
constexpr rlim_t kHard = 8192;
const char kPrintLimit[] = "echo \"limit $(ulimit -Sn) $(ulimit -Hn)\"";
const char kChildLimit[] = "limit 256 8192\n";

using hux::testing::DescriptorLimit;

// The soft and hard columns of the "Max open files" line of a
// /proc/<pid>/limits text.
std::string OpenFilesLimits(const std::string& limits) {
  std::istringstream in(limits);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "?";
}

// The first few lines of text that hold needle, for a failure's message (the
// whole log of many restarts is too long to read).
std::string LinesWith(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line, out;
  for (int n = 0; n < 5 && std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) continue;
    out += line + "\n";
    ++n;
  }
  return out;
}

class FdLimitE2E : public HuxctlLiveE2E {
 protected:
  void SetUp() override {
    // Putting the test's own hard limit back needs the privilege to raise it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to restore the hard limit";
    HuxctlLiveE2E::SetUp();
  }
};

// 60 of these under a soft limit of 256 used up the daemon's descriptors:
// starts failed with "too many open files" and those services were given
// up for good. Each run is counted in a file. A sanitizer makes every start
// many times slower: there fewer of them, and the normal build checks the
// load.
TEST_F(FdLimitE2E, TheDaemonRunsRaisedAndItsChildrenInherited) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kFlappers = 15;
#else
  constexpr int kFlappers = 60;
#endif
  constexpr int kRuns = 5;
  const std::string restart_lifecycle =
      "    restart: always\n    restartDelay: 1ms\n    restartDelayMax: 1ms\n";
  for (int i = 0; i < kFlappers; ++i) {
    const std::string name = "restarting" + std::to_string(i);
    Service(name, "echo >> '" + (dir_ / name) + ".runs'; seq 1 229; exit 1", restart_lifecycle);
  }
  Hook("init.d/10-limit", kPrintLimit);
  Service("probe", std::string(kPrintLimit) + "; exec sleep 30");

  std::optional<Daemon> d;
  {
    DescriptorLimit limit(kSoft, kHard);
    ASSERT_TRUE(limit.ok());
    d.emplace(Spec());
  }
  ASSERT_GT(d->pid(), 0);
  // The services start one after another in the order of their names: the
  // probe first.
  ASSERT_TRUE(d->WaitLog(std::string("[service:probe] ") + kChildLimit, 20s))
      << LinesWith(d->Log(), "ERROR");
  EXPECT_TRUE(d->Logged(std::string("[hook:init:10-limit] ") + kChildLimit)) << d->Log();
  EXPECT_EQ(OpenFilesLimits(ReadFile("/proc/" + std::to_string(d->pid()) + "/limits")),
            "8192 8192");

  // Every flapping service keeps being restarted.
  auto runs = [&](int i) {
    const std::string text = ReadFile(dir_ / ("restarting" + std::to_string(i)) + ".runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto fewest = [&] {
    int least = kRuns;
    for (int i = 0; i < kFlappers; ++i) least = std::min(least, runs(i));
    return least;
  };
  const bool restarted = Eventually([&] { return fewest() >= kRuns; }, 60s);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(60s), 0);
  const std::string log = d->Log();  // read once: the restarts make it long
  EXPECT_TRUE(restarted) << "a service ran only " << fewest() << " times\n"
                         << LinesWith(log, "ERROR");
  EXPECT_EQ(LinesWith(log, "too many open files"), "");
}

// 80 services under a hard limit of 256, where each takes 5 descriptors
// (two pipes and a process handle): the starts that find no descriptor left
// beside the daemon's reserve fail, are logged and wait in their backoff;
// the API, whose servers start after the services, answers, and the daemon
// ends as asked.
TEST_F(FdLimitE2E, ServicesThatFindNoDescriptorWaitAndTheAPIAnswers) {
  constexpr int kServices = 80;
  for (int i = 0; i < kServices; ++i) {
    char name[16];
    snprintf(name, sizeof name, "s%02d", i);
    Service(name, "echo up; exec sleep 60");
  }
  std::optional<Daemon> d;
  {
    DescriptorLimit limit(256, 256);
    ASSERT_TRUE(limit.ok());
    d.emplace(Spec());
  }
  ASSERT_GT(d->pid(), 0);
  // The last service in the order of starts finds none.
  ASSERT_TRUE(d->WaitLog("Failed to start service s79: ", 30s)) << LinesWith(d->Log(), "ERROR");
  ASSERT_TRUE(d->WaitLog("DEBUG   Startup complete, waiting for a stop request", 30s))
      << LinesWith(d->Log(), "ERROR");
  RunResult r = Huxctl({"list-services"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"s00", "s79"}) EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
  // The daemon's own view, through its API.
  r = Huxctl({"list-services", "--live"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("s00           running"), std::string::npos) << r.out;
  const std::string log = d->Log();
  EXPECT_NE(log.find("[service:s00] up"), std::string::npos) << LinesWith(log, "ERROR");
  EXPECT_NE(LinesWith(log, "kept for the daemon: too many open files"), "");
  EXPECT_NE(log.find("service \"s79\": waiting 1s before restart (attempt 1)"), std::string::npos)
      << LinesWith(log, "s79");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(60s), 0) << LinesWith(d->Log(), "ERROR");
  EXPECT_EQ(LinesWith(d->Log(), "FATAL"), "");
}

TEST_F(FdLimitE2E, ExecAndPassThroughCommandsGetTheInheritedLimit) {
  {
    std::optional<Daemon> d;
    {
      DescriptorLimit limit(kSoft, kHard);
      ASSERT_TRUE(limit.ok());
      d.emplace(Spec({"--", "sh", "-c", kPrintLimit}));
    }
    EXPECT_EQ(d->Wait(), 0) << d->Log();
    EXPECT_TRUE(d->Logged(kChildLimit)) << d->Log();
  }
  DescriptorLimit limit(kSoft, kHard);
  ASSERT_TRUE(limit.ok());
  RunResult r = RunProgram({.args = {"--", "sh", "-c", kPrintLimit},
                            .env = {{"HUX_DISABLE_ENTRYPOINT", "1"}, {"HUX_RUN_DIR", run()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kChildLimit);
}

}  // namespace
}  // namespace hux::e2e
