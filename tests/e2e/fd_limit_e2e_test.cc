// The daemon's descriptor limit: huxd started under a small soft limit runs
// with its hard limit, and every program it runs (services, hooks, exec
// mode's and pass-through mode's command) gets the small one back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "normal_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kSoft = 256;
constexpr rlim_t kHard = 8192;
const char kPrintLimit[] = "echo \"limit $(ulimit -Sn) $(ulimit -Hn)\"";
const char kChildLimit[] = "limit 256 8192\n";

// This test's own limit at kSoft/kHard while it lives, for the programs
// started meanwhile to inherit.
class StartLimit {
 public:
  StartLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit start = {kSoft, kHard};
    ok_ = setrlimit(RLIMIT_NOFILE, &start) == 0;
  }
  ~StartLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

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

class FdLimitE2E : public NormalE2E {
 protected:
  void SetUp() override {
    // Putting the test's own hard limit back needs the privilege to raise it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to restore the hard limit";
    NormalE2E::SetUp();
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
    StartLimit limit;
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

TEST_F(FdLimitE2E, ExecAndPassThroughCommandsGetTheInheritedLimit) {
  {
    std::optional<Daemon> d;
    {
      StartLimit limit;
      ASSERT_TRUE(limit.ok());
      d.emplace(Spec({"--", "sh", "-c", kPrintLimit}));
    }
    EXPECT_EQ(d->Wait(), 0) << d->Log();
    EXPECT_TRUE(d->Logged(kChildLimit)) << d->Log();
  }
  StartLimit limit;
  ASSERT_TRUE(limit.ok());
  RunResult r = RunProgram({.args = {"--", "sh", "-c", kPrintLimit},
                            .env = {{"HUX_DISABLE_ENTRYPOINT", "1"}, {"HUX_RUN_DIR", run()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kChildLimit);
}

}  // namespace
}  // namespace hux::e2e
