#include "health/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>

#include "health/test_fakes.h"
#include "support/temp_dir.h"

namespace hux::health {
namespace {

using hux::testing::TempDir;
using ::testing::ElementsAre;
using testing::EventLog;
using testing::FakeRunner;
using testing::FakeStates;
using namespace std::chrono_literals;

class MonitorTest : public ::testing::Test {
 protected:
  // Hooks of the healthcheck stage; they only need to exist and be executable.
  void Hooks(std::initializer_list<const char*> names) {
    for (const char* n : names) dir_.Script(std::string("healthcheck.d/") + n, "exit 0");
  }
  MonitorConfig Config() {
    MonitorConfig c;
    c.ConfigDir = dir_.path();
    c.HookExecutor = runner_;
    c.EventCallback = log_.Callback();
    c.OnFirstHealthy = [this] { ++first_healthy_; };
    c.StateChecker = states_;
    return c;
  }
  void Flush(Monitor& m) {
    Error e = m.FlushEvents(Background());
    ASSERT_FALSE(e) << e.Text();
  }
  // Until log holds n "healthcheck.hook.start" events.
  void WaitForHookStarts(Monitor& m, const EventLog& log, size_t n) {
    for (;;) {
      Flush(m);
      const auto types = log.Types();
      if (static_cast<size_t>(std::count(types.begin(), types.end(), "healthcheck.hook.start")) >=
          n) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  TempDir dir_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeStates> states_ = std::make_shared<FakeStates>();
  EventLog log_;
  std::atomic<int> first_healthy_{0};
};

TEST_F(MonitorTest, NoHooksIsHealthy) {
  Monitor m(Config());
  EXPECT_EQ(m.GetStatus(), std::make_pair(Status("starting"), std::string()));
  auto [healthy, err] = m.RunOnce(Background());
  EXPECT_TRUE(healthy);
  EXPECT_FALSE(err);
  EXPECT_EQ(m.GetStatus().first, "healthy");
  Flush(m);
  EXPECT_THAT(log_.Types(), ElementsAre("healthcheck.status.changed", "healthcheck.first.healthy"));
  EXPECT_EQ(first_healthy_, 1);
  EXPECT_EQ(m.GetMetrics().first, WallTime{}) << "no hook ran";
  EXPECT_EQ(m.GetStageStats().ConsecutivePasses, 0);

  // Again: same status and reason, no event; the callback stays at one.
  m.RunOnce(Background());
  Flush(m);
  EXPECT_EQ(log_.Types().size(), 2u);
  EXPECT_EQ(first_healthy_, 1);
}

TEST_F(MonitorTest, FirstFailingHookEndsTheRun) {
  Hooks({"10-a", "20-b"});
  runner_->result = [](const Context&, const std::string& name) {
    return hooks::HookResult{name, 3, 1ms, {}};
  };
  Monitor m(Config());
  auto [healthy, err] = m.RunOnce(Background());
  EXPECT_FALSE(healthy);
  EXPECT_FALSE(err);
  EXPECT_THAT(runner_->Ran(), ElementsAre("10-a"));
  EXPECT_EQ(m.GetStatus(),
            std::make_pair(Status("unhealthy"), std::string("1 healthcheck(s) failed")));
  const HealthcheckStats s = m.GetStageStats();
  EXPECT_EQ(s.HooksTotal, 1);
  EXPECT_EQ(s.HooksFailed, 1);
  EXPECT_EQ(s.ConsecutiveFailures, 1);
  EXPECT_NE(s.LastCheck, WallTime{});
  EXPECT_EQ(s.NextCheck, WallTime{}) << "no loop runs";
  Flush(m);
  EXPECT_THAT(log_.Types(),
              ElementsAre("healthcheck.start", "healthcheck.hook.start", "healthcheck.hook.fail",
                          "healthcheck.complete", "healthcheck.status.changed"));
  const auto evs = log_.Events();
  EXPECT_EQ(evs[0].Data["hooks_count"], 2);
  EXPECT_EQ(evs[2].Data["hook"], "10-a");
  EXPECT_EQ(evs[2].Data["error"], "exit code non-zero");
  EXPECT_EQ(evs[3].Data["failed"], 1);
  EXPECT_EQ(evs[4].Data["previous_status"], "starting");
  EXPECT_EQ(evs[4].Data["new_status"], "unhealthy");
  EXPECT_EQ(evs[4].Phase, "healthcheck");
  EXPECT_EQ(first_healthy_, 0);

  // Then all pass: healthy, streaks turn.
  runner_->result = nullptr;
  EXPECT_TRUE(m.RunOnce(Background()).first);
  EXPECT_EQ(m.GetStageStats().ConsecutivePasses, 1);
  EXPECT_EQ(m.GetStageStats().ConsecutiveFailures, 0);
  EXPECT_EQ(m.GetStageStats().HooksTotal, 3);
  EXPECT_EQ(std::get<0>(m.GetTracker().Stats()), 3);
}

TEST_F(MonitorTest, FailedServiceRefusesRuns) {
  Hooks({"a"});
  states_->Set({{"db", "running"}, {"web", "failed"}});
  Monitor m(Config());
  for (int i = 1; i <= 2; ++i) {
    auto [healthy, err] = m.RunOnce(Background());
    EXPECT_FALSE(healthy);
    EXPECT_TRUE(Is(err, ErrHealthcheckBlocked()));
    EXPECT_TRUE(Is(err, ErrHealthMonitorFailed()));
    EXPECT_EQ(err.Text(), "health monitor failed: healthcheck blocked: service web is failed");
    EXPECT_EQ(m.GetStageStats().ConsecutiveFailures, i);
  }
  EXPECT_EQ(runner_->Calls(), 0u);
  EXPECT_EQ(m.GetStatus(),
            std::make_pair(Status("unhealthy"), std::string("services not running: web(failed)")));
  // The stored reason is the refusal's.
  m.SetStateChecker(nullptr);
  EXPECT_EQ(m.GetStatus().second, "healthcheck blocked: service web is failed");
}

TEST_F(MonitorTest, LiveStatesOverrideTheStoredStatus) {
  Monitor m(Config());
  ASSERT_TRUE(m.RunOnce(Background()).first);
  struct Case {
    std::vector<ServiceState> services;
    std::vector<TimerState> timers;
    std::string status, reason;
  };
  const Case cases[] = {
      {{{"web", "running"}}, {{"t", "active"}}, "healthy", ""},
      {{{"web", "stopped"}, {"api", "running"}, {"db", "failed"}},
       {{"t", "failed"}},
       "unhealthy",
       "services not running: web(stopped), db(failed)"},
      {{{"web", "running"}},
       {{"a", "failed"}, {"b", "running"}, {"c", "failed"}},
       "unhealthy",
       "timers failed: a, c"},
  };
  for (const Case& c : cases) {
    states_->Set(c.services, c.timers);
    EXPECT_EQ(m.GetStatus(), std::make_pair(c.status, c.reason));
  }
}

// The largest delays: the next check lies at the clock's end, never in the
// past.
TEST_F(MonitorTest, NextCheckAtTheLargestDelays) {
  MonitorConfig cfg = Config();
  cfg.InitialDelay = Duration::max();
  cfg.CheckInterval = Duration::max();
  Monitor m(cfg);
  m.Start(Background());
  EXPECT_EQ(m.GetStageStats().NextCheck, WallTime::max());
  ASSERT_TRUE(m.RunOnce(Background()).first);
  EXPECT_EQ(m.GetStageStats().NextCheck, WallTime::max());
  m.Stop();
}

TEST_F(MonitorTest, ErrorsOfARun) {
  // No hook runner while hooks exist.
  Hooks({"a"});
  MonitorConfig cfg = Config();
  cfg.HookExecutor = nullptr;
  Monitor m(cfg);
  auto [healthy, err] = m.RunOnce(Background());
  EXPECT_FALSE(healthy);
  EXPECT_TRUE(Is(err, ErrHookExecutorUnavailable()));
  EXPECT_EQ(m.GetStatus().second, "healthcheck hook executor unavailable");

  // A context that ends during a hook stops the run before the next one.
  Hooks({"b"});
  auto [ctx, cancel] = WithCancel(Background());
  runner_->result = [cancel = cancel](const Context&, const std::string& name) {
    cancel();
    return hooks::HookResult{name, 0, {}, {}};
  };
  Monitor m2(Config());
  err = m2.RunOnce(ctx).second;
  EXPECT_TRUE(Is(err, ErrHealthcheckCanceled()));
  EXPECT_EQ(err.Text(), "health monitor failed: healthcheck canceled: context canceled");
  EXPECT_THAT(runner_->Ran(), ElementsAre("a"));
  EXPECT_EQ(m2.GetStageStats().ConsecutiveFailures, 1);
  EXPECT_EQ(m2.GetStageStats().HooksTotal, 1);

  // A symbolic link in the stage fails discovery.
  dir_.Symlink("/bin/true", "healthcheck.d/link");
  err = m2.RunOnce(Background()).second;
  EXPECT_TRUE(Is(err, ErrDiscoverHooks()));
}

// A bounded run (the start-up check, the CI check) whose hook still runs
// when the check time-out passes: the hook sees its context end (the real
// runner kills its process group then), and the run fails with an error that
// names the hook and the bound. A hook that fails by itself, or one cut
// short by the caller's own context, is no time-out.
TEST_F(MonitorTest, BoundedRunNamesTheHookThatTimedOut) {
  Hooks({"10-ok", "20-hang"});
  // 20-hang runs until its context ends, then fails as a killed hook does.
  auto hang = [](const Context& ctx, const std::string& name) {
    if (name != "20-hang") return hooks::HookResult{name, 0, {}, {}};
    ctx.Done().Wait();
    return hooks::HookResult{name, -1, {}, Errorf("hook killed by signal: killed")};
  };
  MonitorConfig cfg = Config();
  cfg.CheckTimeout = 1s;
  Monitor m(cfg);
  EXPECT_EQ(m.CheckTimeout(), 1s);

  runner_->result = hang;
  auto [healthy, err] = m.RunOnceBounded(Background());
  EXPECT_FALSE(healthy);
  EXPECT_TRUE(Is(err, ErrHealthcheckTimedOut()));
  EXPECT_EQ(err.Text(), "healthcheck timed out: hook 20-hang still running after 1s");
  EXPECT_EQ(m.GetStatus().first, "unhealthy");
  EXPECT_EQ(m.GetStageStats().HooksFailed, 1);

  // A hook that fails by itself within the bound: no error, as for RunOnce.
  runner_->result = [](const Context&, const std::string& name) {
    return hooks::HookResult{name, name == "20-hang" ? 1 : 0, {}, {}};
  };
  std::tie(healthy, err) = m.RunOnceBounded(Background());
  EXPECT_FALSE(healthy);
  EXPECT_FALSE(err) << err.Text();

  // The caller's context ends first: that is no time-out either.
  runner_->result = hang;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  MonitorConfig long_bound = Config();
  long_bound.CheckTimeout = 60s;
  Monitor m2(long_bound);
  std::tie(healthy, err) = m2.RunOnceBounded(ctx);
  cancel();
  EXPECT_FALSE(healthy);
  EXPECT_FALSE(Is(err, ErrHealthcheckTimedOut())) << err.Text();

  // Passing hooks pass.
  runner_->result = nullptr;
  std::tie(healthy, err) = m.RunOnceBounded(Background());
  EXPECT_TRUE(healthy);
  EXPECT_FALSE(err) << err.Text();
}

// A check asked for while another run executes a slow hook (the start-up
// run, say): the second run takes the hook's result from the execution under
// way, so a passing hook passes in both and a failing one fails in both.
TEST_F(MonitorTest, OverlappingRunsShareTheHookUnderWay) {
  Hooks({"10-slow", "20-next"});
  for (const int code : {0, 3}) {
    SCOPED_TRACE(code);
    Signal entered, release;
    runner_ = std::make_shared<FakeRunner>();
    runner_->result = [&, code](const Context&, const std::string& name) {
      if (name != "10-slow") return hooks::HookResult{name, 0, 1ms, {}};
      entered.Fire();
      release.Wait();
      return hooks::HookResult{name, code, 1ms, {}};
    };
    EventLog log;
    MonitorConfig cfg = Config();
    cfg.EventCallback = log.Callback();
    Monitor m(cfg);
    auto first = std::async(std::launch::async, [&] { return m.RunOnce(Background()); });
    ASSERT_TRUE(entered.WaitFor(30s));
    auto second = std::async(std::launch::async, [&] { return m.RunOnce(Background()); });
    // Both runs have reached the slow hook before it ends. (The second may
    // still come to it only after the release, and then executes it itself:
    // how often the hook ran is therefore not pinned.)
    WaitForHookStarts(m, log, 2);
    release.Fire();
    for (auto* run : {&first, &second}) {
      auto [healthy, err] = run->get();
      EXPECT_EQ(healthy, code == 0);
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(m.GetStatus().second, code == 0 ? "" : "1 healthcheck(s) failed");
    // Each run recorded what it saw.
    const HealthcheckStats stats = m.GetStageStats();
    EXPECT_EQ(stats.HooksFailed, code == 0 ? 0 : 2);
    EXPECT_EQ(stats.HooksPassed, code == 0 ? 4 : 0);
    Flush(m);
    const auto types = log.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(),
                         code == 0 ? "healthcheck.hook.pass" : "healthcheck.hook.fail"),
              code == 0 ? 4 : 2);
  }
}

// The run that executes the hook ends (its request's deadline) and its hook
// is killed: that is no verdict on the hook, so the waiting run executes it
// again itself. A run whose own context ends while it waits is cancelled.
TEST_F(MonitorTest, SharedHookCutShortRunsAgainForTheWaitingRun) {
  Hooks({"slow"});
  std::atomic<int> calls{0};
  Signal entered;
  runner_->result = [&](const Context& ctx, const std::string& name) {
    if (++calls == 1) {
      entered.Fire();
      ctx.Done().Wait();
      return hooks::HookResult{name, -1, 1ms, Errorf("hook killed by signal: killed")};
    }
    return hooks::HookResult{name, 0, 1ms, {}};
  };
  Monitor m(Config());
  auto [owner_ctx, cancel_owner] = WithCancel(Background());
  auto owner = std::async(std::launch::async, [&, c = owner_ctx] { return m.RunOnce(c); });
  ASSERT_TRUE(entered.WaitFor(30s));
  auto [waiter_ctx, cancel_waiter] = WithCancel(Background());
  auto cancelled = std::async(std::launch::async, [&, c = waiter_ctx] { return m.RunOnce(c); });
  auto waiter = std::async(std::launch::async, [&] { return m.RunOnce(Background()); });
  WaitForHookStarts(m, log_, 3);
  cancel_waiter();
  Error e = cancelled.get().second;
  EXPECT_TRUE(Is(e, ErrHealthcheckCanceled())) << e.Text();
  cancel_owner();
  EXPECT_FALSE(owner.get().first);
  auto [healthy, err] = waiter.get();
  EXPECT_TRUE(healthy);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 2);
}

TEST_F(MonitorTest, StopThenRunOnceDeliversNothing) {
  Monitor m(Config());
  m.Stop();
  EXPECT_TRUE(m.RunOnce(Background()).first);
  EXPECT_EQ(m.GetStatus().first, "healthy");
  Error e = m.FlushEvents(Background());
  EXPECT_TRUE(Is(e, ErrEventDispatcherUnavailable()));
  EXPECT_TRUE(log_.Types().empty());
  EXPECT_EQ(first_healthy_, 0);
}

// A full queue drops ordinary deliveries, but never the first change to
// healthy, which reports readiness.
TEST_F(MonitorTest, FirstHealthyIsNeverDroppedAndFlushHoldsNoLock) {
  Hooks({"a"});
  Signal blocked, unblock;
  MonitorConfig cfg = Config();
  cfg.EventCallback = [&, inner = log_.Callback()](const events::Event& ev) {
    if (blocked.Fire()) unblock.Wait();
    inner(ev);
  };
  Monitor m(cfg);
  runner_->result = [](const Context&, const std::string& name) {
    return hooks::HookResult{name, 1, {}, {}};
  };
  // Each failing run offers four deliveries; 20 runs overfill the queue of 64.
  for (int i = 0; i < 20; ++i) m.RunOnce(Background());
  ASSERT_TRUE(blocked.WaitFor(10s));

  // A flush waits for room; meanwhile the monitor stays usable.
  auto flushed = std::async(std::launch::async, [&] { return m.FlushEvents(Background()); });
  runner_->result = nullptr;
  auto usable = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      m.GetStatus();
      m.GetStageStats();
      std::this_thread::sleep_for(1ms);
    }
    return m.RunOnce(Background()).first;  // the first change to healthy
  });
  ASSERT_EQ(usable.wait_for(30s), std::future_status::ready) << "blocked behind FlushEvents";
  EXPECT_TRUE(usable.get());

  unblock.Fire();
  EXPECT_FALSE(flushed.get());
  Flush(m);
  EXPECT_EQ(first_healthy_, 1);
  const auto types = log_.Types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.back(), "healthcheck.first.healthy");
  EXPECT_EQ(types[types.size() - 2], "healthcheck.status.changed");
  EXPECT_LT(types.size(), 20u * 4) << "the overflow was dropped";
}

TEST_F(MonitorTest, FlushEventsEndsWithItsContext) {
  Signal blocked, unblock;
  MonitorConfig cfg = Config();
  cfg.EventCallback = [&](const events::Event&) {
    if (blocked.Fire()) unblock.Wait();
  };
  Monitor m(cfg);
  m.RunOnce(Background());
  ASSERT_TRUE(blocked.WaitFor(10s));
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  Error e = m.FlushEvents(ctx);
  EXPECT_EQ(e.Text(), "wait for health event flush barrier: context deadline exceeded");
  unblock.Fire();
  cancel();
}

TEST_F(MonitorTest, DefaultsAndOneLoop) {
  Monitor m(Config());
  auto [ctx, cancel] = WithCancel(Background());
  // The first check is due 30 s after the start, which lies between these.
  const auto before = std::chrono::system_clock::now();
  m.Start(ctx);
  m.Start(ctx);
  const auto next = m.GetStageStats().NextCheck;
  const auto after = std::chrono::system_clock::now();
  EXPECT_GT(next - before, 29s);
  EXPECT_LE(next - after, 30s);
  m.Stop();
  EXPECT_EQ(m.GetStageStats().NextCheck, WallTime{});
  EXPECT_EQ(runner_->Calls(), 0u);
  cancel();
}

TEST_F(MonitorTest, LoopKeepsItsTicksWithoutMakingUpMissedOnes) {
  Hooks({"a"});
  constexpr Duration kInterval = 100ms;
  std::mutex mu;
  std::vector<SteadyTime> starts;
  Signal second_started, second_release;
  runner_->result = [&](const Context&, const std::string& name) {
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu);
      starts.push_back(std::chrono::steady_clock::now());
      n = starts.size();
    }
    if (n == 2) {
      second_started.Fire();
      second_release.Wait();
    }
    return hooks::HookResult{name, 0, {}, {}};
  };
  MonitorConfig cfg = Config();
  cfg.InitialDelay = 50ms;
  cfg.CheckInterval = kInterval;
  Monitor m(cfg);
  const SteadyTime started = std::chrono::steady_clock::now();
  m.Start(Background());
  ASSERT_TRUE(second_started.WaitFor(10s));
  // Let several ticks fall due while the second run is held.
  std::this_thread::sleep_for(6 * kInterval);
  const SteadyTime released = std::chrono::steady_clock::now();
  second_release.Fire();
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return starts.size();
  };
  while (count() < 5) std::this_thread::sleep_for(5ms);
  m.Stop();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_GE(starts[0] - started, 50ms) << "the initial delay";
  EXPECT_GE(starts[1] - starts[0], kInterval / 2);
  // One missed tick runs at once; the next runs come on the grid, not in a
  // burst of made-up ticks.
  EXPECT_GE(starts[4] - released, kInterval);
}

TEST(HealthcheckTrackerTest, KeepsTheNewestHundred) {
  HealthcheckTracker t;
  for (int i = 0; i < 150; ++i) t.RecordResult(std::to_string(i), i % 3 != 0, 1ms, {});
  EXPECT_EQ(t.Stats(), std::make_tuple(150, 100, 50));
  const auto r = t.Results();
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r.front().Name, "50");
  EXPECT_EQ(r.back().Name, "149");
}

}  // namespace
}  // namespace hux::health
