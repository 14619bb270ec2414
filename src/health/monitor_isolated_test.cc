// The check loop against real hook programs, run by the hook runner through
// a real process manager. The manager reaps with wait4(-1) and signals
// process groups, so these cases run in a PID namespace of their own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "health/monitor.h"
#include "health/test_fakes.h"
#include "hooks/executor.h"
#include "process/manager.h"
#include "quillet/quillet.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hux::health {
namespace {

using namespace std::chrono_literals;

// A hook that passes in one check run and hangs in the next (a frozen
// database's ping): the loop's run is bounded, the hook is killed with its
// process group when the bound passes, and the status turns "unhealthy".
TEST(MonitorLoopTest, HookThatHangsIsKilledAtTheCheckTimeout) {
  hux::testing::TempDir dir;
  // The first run passes; every later one hangs, with a second member in its
  // group (the first of them names itself in member.pid).
  dir.Script("healthcheck.d/10-ping", "cd '" + dir.path() + "'\n" + R"(
if [ ! -e passed ]; then touch passed; exit 0; fi
sleep 600 &
[ -e member.pid ] || echo $! > member.pid
wait)");
  auto ctx = quillet::ContextWithOutput(Background(), quillet::NewStringWriter());
  auto pm = process::NewManager();
  ASSERT_FALSE(pm->Start(ctx));
  hooks::ExecutorConfig ec;
  ec.ConfigDir = dir.path();
  ec.ProcessMgr = pm;
  auto runner = hooks::NewExecutor(ec);
  ASSERT_TRUE(runner.ok()) << runner.error().Text();

  testing::EventLog events;
  MonitorConfig cfg;
  cfg.ConfigDir = dir.path();
  cfg.HookExecutor = *runner;
  cfg.EventCallback = events.Callback();
  cfg.InitialDelay = 1ms;
  cfg.CheckInterval = 50ms;
  cfg.CheckTimeout = 300ms;
  Monitor m(cfg);
  EXPECT_EQ(m.CheckTimeout(), 300ms);
  m.Start(ctx);

  // The status as the status events tell it, in order.
  auto statuses = [&] {
    EXPECT_FALSE(m.FlushEvents(Background()));
    std::vector<std::string> out;
    for (const events::Event& ev : events.Events()) {
      if (ev.Type == "healthcheck.status.changed") {
        out.push_back(ev.Data["new_status"].get<std::string>() + ":" +
                      ev.Data["reason"].get<std::string>());
      }
    }
    return out;
  };
  ASSERT_TRUE(hux::testing::Eventually([&] { return statuses().size() >= 2; }, 20s))
      << m.GetStatus().first;
  EXPECT_EQ(statuses()[0], "healthy:");
  EXPECT_EQ(statuses()[1], "unhealthy:1 healthcheck(s) failed");
  bool killed = false;
  for (const events::Event& ev : events.Events()) {
    if (ev.Type == "healthcheck.hook.fail") {
      killed = true;
      EXPECT_EQ(ev.Data["error"], "hook killed by signal: killed");
    }
  }
  EXPECT_TRUE(killed);

  // The hook's whole group went with it.
  const int pid = std::atoi(hux::testing::ReadFile(dir / "member.pid").c_str());
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(hux::testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
  m.Stop();
  EXPECT_FALSE(pm->Stop(ctx, 2s));
}

}  // namespace
}  // namespace hux::health
