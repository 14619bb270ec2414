// Scheduler behaviour that needs no child process: registration, queries,
// manual-run refusals, the environment view, runs whose conditions fail, the
// random delay and the event queue. Runs with real children are in
// scheduler_isolated_test.cc.
#include "timers/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillet/quillet.h"
#include "support/idle_threads.h"
#include "timers/test_support.h"

namespace hux::timers {

class SchedulerTestPeer {
 public:
  static uint64_t EventsOffered(Scheduler& s) {
    std::lock_guard<std::mutex> l(s.mu_);
    return s.events_offered_;
  }
};

namespace {

using ::testing::ElementsAre;
using testing::EventLog;
using ::testing::HasSubstr;
using testing::WaitUntil;

class SchedulerTest : public ::testing::Test {
 protected:
  void Make(SchedulerOptions opts = {}) { Make(log_.Callback(), std::move(opts)); }
  void Make(events::EventCallback cb, SchedulerOptions opts = {}) {
    auto s =
        NewScheduler(Background(), std::move(cb), mgr_, authtoken::NewRegistry(), std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sched_ = std::move(*s);
  }

  // A timer whose path condition never holds: its runs start no process.
  static config::TimerConfig Unmet(std::string name) {
    config::TimerConfig c;
    c.Name = std::move(name);
    c.Command = "/bin/true";
    c.PathExists = {"/nonexistent/hux-timers-test"};
    c.RandomizedDelayIsPercent = true;  // "0%"
    return c;
  }

  TimerState State(std::string_view name) {
    auto st = sched_->GetTimerState(name);
    EXPECT_TRUE(st.has_value()) << name;
    return st.value_or(TimerState{});
  }

  EventLog log_;
  std::shared_ptr<process::Manager> mgr_ = process::NewManager();
  std::unique_ptr<Scheduler> sched_;
};

TEST_F(SchedulerTest, NewSchedulerNeedsProcessManager) {
  auto s = NewScheduler(Background(), nullptr, nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "create timer executor: nil dependency: process manager must not be nil");
  EXPECT_TRUE(Is(s.error(), ErrNilDependency()));
}

TEST_F(SchedulerTest, RegisterAppliesDefaultsAndDeliversActivatedAtOnce) {
  Make();
  auto out = quillet::NewStringWriter();
  Context ctx = quillet::ContextWithOutput(Background(), out);

  config::TimerConfig c;
  c.Name = "hourly-job";
  c.Command = "/bin/true";
  c.OnCalendar = {"hourly", "no such calendar"};
  sched_->RegisterTimer(ctx, c);

  // Delivered on this task, before Start.
  auto activated = log_.OfType("timer.activated");
  ASSERT_EQ(activated.size(), 1u);
  TimerState st = State("hourly-job");
  EXPECT_EQ(activated[0].Phase, "timers");
  EXPECT_EQ(activated[0].Data.dump(),
            nlohmann::ordered_json({{"name", "hourly-job"},
                                    {"schedule", "hourly"},
                                    {"next_trigger", FormatRFC3339(st.NextTrigger)},
                                    {"state", "active"}})
                .dump());
  EXPECT_EQ(StateText(st.State), "active");
  ASSERT_EQ(st.parsedCalendars.size(), 2u);
  EXPECT_TRUE(st.parsedCalendars[0].has_value());
  EXPECT_FALSE(st.parsedCalendars[1].has_value());
  EXPECT_THAT(out->Text(), HasSubstr("failed to parse calendar expression \"no such calendar\": "));
  EXPECT_EQ(st.Config.MaxInstances, 1);
  EXPECT_EQ(st.Config.LogLevel, "info");
  EXPECT_TRUE(st.Config.RandomizedDelayDefault);

  // No source at all: inactive, and the zero time in its event.
  config::TimerConfig idle;
  idle.Name = "idle";
  idle.Command = "/bin/true";
  sched_->RegisterTimer(ctx, idle);
  activated = log_.OfType("timer.activated");
  ASSERT_EQ(activated.size(), 2u);
  EXPECT_EQ(activated[1].Data["next_trigger"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(activated[1].Data["schedule"], "unknown");
  EXPECT_EQ(activated[1].Data["state"], "inactive");
}

TEST_F(SchedulerTest, QueriesHandOutDeepCopies) {
  Make();
  config::TimerConfig c = Unmet("a");
  c.Env = {{"K", "v"}};
  sched_->RegisterTimer(Context(), c);
  sched_->RegisterTimer(Context(), Unmet("b"));

  auto st = sched_->GetTimerState("a");
  ASSERT_TRUE(st.has_value());
  st->Config.Env["K"] = "changed";
  st->Config.PathExists.clear();
  EXPECT_EQ(State("a").Config.Env.at("K"), "v");
  EXPECT_EQ(State("a").Config.PathExists.size(), 1u);

  EXPECT_FALSE(sched_->GetTimerState("nope").has_value());
  std::vector<std::string> names;
  for (const TimerState& s : sched_->GetAllTimerStates()) names.push_back(s.Name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a", "b"));
}

TEST_F(SchedulerTest, TriggerNowRefusals) {
  Make();
  sched_->RegisterTimer(Context(), Unmet("nightly"));

  Error err = sched_->TriggerNow(Context(), "other");
  EXPECT_EQ(err.Text(), "timer not found: other");
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_TRUE(Is(err, ErrTimerNotFound()));

  err = sched_->TriggerNow(Context(), "nightly");  // before Start
  EXPECT_EQ(err.Text(), "timer scheduler is not running: nightly");
  EXPECT_FALSE(IsNotFound(err) || IsAlreadyRunning(err) || IsBlocked(err));

  sched_->Start(Background());
  sched_->Stop(Background());
  err = sched_->TriggerNow(Context(), "nightly");  // after Stop
  EXPECT_EQ(err.Text(), "timer scheduler is not running: nightly");

  // A refused run changes nothing.
  TimerState st = State("nightly");
  EXPECT_EQ(st.Running, 0);
  EXPECT_EQ(st.NextInstance, 0);
  EXPECT_EQ(log_.Count("timer.triggered"), 0u);
}

TEST_F(SchedulerTest, EnvBreakdown) {
  Make();
  config::TimerConfig c = Unmet("t");
  c.Env = {{"LANG", "de_DE.UTF-8"}, {"OWN", "1"}};
  c.EnvAllowSysList = {"SYS_*"};
  c.EnvAllowHookList = {"*_PUB"};
  sched_->RegisterTimer(Context(), c);
  sched_->SetSystemEnv(EnvMap{{"SYS_A", "a"}, {"OWN", "sys"}, {"HOME", "/root"}});
  sched_->SetHookEnv(EnvMap{{"X_PUB", "p"}, {"SYS_B", "b"}});

  auto b = sched_->BuildTimerEnvBreakdown("t");
  ASSERT_TRUE(b.ok());
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(b->Defaults, (M{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}}));
  EXPECT_EQ(b->Static, (M{{"LANG", "de_DE.UTF-8"}, {"OWN", "1"}}));
  EXPECT_EQ(b->System, (M{{"SYS_A", "a"}}));
  EXPECT_EQ(b->Hook, (M{{"X_PUB", "p"}}));
  EXPECT_EQ(b->Combined, (M{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                            {"LANG", "de_DE.UTF-8"},
                            {"OWN", "1"},
                            {"SYS_A", "a"},
                            {"X_PUB", "p"}}));

  auto missing = sched_->BuildTimerEnvBreakdown("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "timer not found: nope");
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(SchedulerTest, ConditionsNotMetIsAFailedRun) {
  Make();
  sched_->RegisterTimer(Context(), Unmet("cond"));
  sched_->Start(Background());
  ASSERT_FALSE(sched_->TriggerNow(Context(), "cond"));
  ASSERT_TRUE(log_.WaitFor("timer.failed", 1));

  TimerState st = State("cond");
  EXPECT_EQ(st.TotalRuns, 1);
  EXPECT_EQ(st.FailedRuns, 1);
  EXPECT_EQ(st.LastExitCode, 0);
  EXPECT_EQ(st.Running, 0);
  EXPECT_EQ(StateText(st.State), "failed");
  EXPECT_NE(st.LastTrigger, WallTime{});

  auto failed = log_.OfType("timer.failed")[0];
  EXPECT_EQ(failed.Data.dump(), nlohmann::ordered_json({{"name", "cond"},
                                                        {"exit_code", 0},
                                                        {"error", "conditions not met"},
                                                        {"duration_ms", 0},
                                                        {"state", "failed"}})
                                    .dump());
  ASSERT_TRUE(log_.WaitFor("timer.triggered", 1));  // queued from another task
  auto triggered = log_.OfType("timer.triggered");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].Data["manual"], true);
  EXPECT_EQ(triggered[0].Data["delay_ms"], 0);
  EXPECT_EQ(triggered[0].Data["scheduled_time"], triggered[0].Data["actual_time"]);
  EXPECT_EQ(log_.Count("timer.started"), 0u);

  // Started again after a stop, with a new event task.
  sched_->Stop(Background());
  sched_->Start(Background());
  ASSERT_FALSE(sched_->TriggerNow(Context(), "cond"));
  ASSERT_TRUE(log_.WaitFor("timer.failed", 2));
  EXPECT_EQ(State("cond").TotalRuns, 2);
  sched_->Stop(Background());

  // Registering the name again starts a fresh record.
  sched_->RegisterTimer(Context(), Unmet("cond"));
  st = State("cond");
  EXPECT_EQ(st.TotalRuns, 0);
  EXPECT_EQ(st.FailedRuns, 0);
  EXPECT_EQ(StateText(st.State), "inactive");
}

TEST_F(SchedulerTest, StopDuringRandomDelayAbandonsTheRun) {
  SchedulerOptions opts;
  opts.LoopChecks = false;                         // only the test looks
  opts.Random = [] { return uint64_t{1} << 63; };  // the middle of the range
  Make(std::move(opts));
  config::TimerConfig c = Unmet("jittery");
  c.OnCalendar = {"minutely"};
  c.RandomizedDelayIsPercent = false;
  c.RandomizedDelayDuration = std::chrono::hours(1);
  sched_->RegisterTimer(Context(), c);
  sched_->Start(Background());

  const WallTime due = State("jittery").NextTrigger;
  sched_->checkTriggers(Context(), due + std::chrono::seconds(1));
  ASSERT_TRUE(log_.WaitFor("timer.triggered", 1));
  EXPECT_EQ(log_.OfType("timer.triggered")[0].Data["delay_ms"], 30 * 60 * 1000);
  EXPECT_EQ(State("jittery").Running, 1);

  const auto t0 = std::chrono::steady_clock::now();
  sched_->Stop(Background());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Abandoned uncounted.
  TimerState st = State("jittery");
  EXPECT_EQ(st.Running, 0);
  EXPECT_EQ(st.TotalRuns, 0);
  EXPECT_EQ(st.FailedRuns, 0);
  EXPECT_EQ(st.ActualStart, WallTime{});
  EXPECT_EQ(StateText(st.State), "active");
  sched_.reset();  // joins the event task: every event is in

  EXPECT_THAT(log_.Types(), ElementsAre("timer.activated", "timer.triggered"));
}

// The largest random delay a unit file accepts: the run waits it out, and
// the event's actual time is the clock's end, not a sum that wrapped round.
TEST_F(SchedulerTest, LargestRandomDelayEndsAtTheClocksEnd) {
  SchedulerOptions opts;
  opts.LoopChecks = false;  // only the test looks
  opts.Random = [] { return ~uint64_t{0}; };  // the top of the range
  Make(std::move(opts));
  config::TimerConfig c = Unmet("far");
  c.OnCalendar = {"minutely"};
  c.RandomizedDelayIsPercent = false;
  c.RandomizedDelayDuration = Duration::max();
  sched_->RegisterTimer(Context(), c);
  sched_->Start(Background());

  const WallTime due = State("far").NextTrigger;
  sched_->checkTriggers(Context(), due + std::chrono::seconds(1));
  ASSERT_TRUE(log_.WaitFor("timer.triggered", 1));
  auto triggered = log_.OfType("timer.triggered")[0];
  EXPECT_EQ(triggered.Data["actual_time"], FormatRFC3339(WallTime::max()));
  EXPECT_EQ(State("far").Running, 1);
  sched_->Stop(Background());
  EXPECT_EQ(State("far").TotalRuns, 0);
}

TEST_F(SchedulerTest, EventQueueDropsWhenFull) {
  Signal entered, release;
  std::atomic<bool> armed{false};
  std::atomic<int> delivered{0};
  Make([&](const events::Event&) {
    if (!armed) return;
    if (delivered.fetch_add(1) == 0) {
      entered.Fire();
      release.Wait();
    }
  });
  config::TimerConfig c = Unmet("burst");
  c.Concurrent = true;
  c.MaxInstances = 1000;
  sched_->RegisterTimer(Context(), c);
  armed = true;
  sched_->Start(Background());

  ASSERT_FALSE(sched_->TriggerNow(Context(), "burst"));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));  // the dispatcher is stuck
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(sched_->TriggerNow(Context(), "burst"));
  // Every run's outcome is offered after its count: wait for the offers.
  ASSERT_TRUE(WaitUntil([&] { return SchedulerTestPeer::EventsOffered(*sched_) == 202; }));

  release.Fire();
  sched_->Stop(Background());
  // The one being delivered, then what the queue of 64 held; the rest of the
  // 202 events were dropped.
  EXPECT_EQ(delivered.load(), 1 + static_cast<int>(kEventQueueSize));
}

// Stop returns only once the event task has delivered what was queued.
TEST_F(SchedulerTest, StopWaitsForTheFinalDrain) {
  std::atomic<int> delivered{0};
  Make([&](const events::Event& ev) {
    if (ev.Type == "timer.activated") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow consumer
    delivered++;
  });
  sched_->RegisterTimer(Context(), Unmet("slow"));
  sched_->Start(Background());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_FALSE(sched_->TriggerNow(Context(), "slow"));
    ASSERT_TRUE(WaitUntil([&] { return SchedulerTestPeer::EventsOffered(*sched_) == 2u * i; }));
  }
  sched_->Stop(Background());
  EXPECT_EQ(delivered.load(), 10);
}

// The loop sleeps until the earliest next trigger; it has to be woken for a
// timer registered meanwhile and for the trigger a run's end brings. Without
// timers there is no loop thread at all.
TEST_F(SchedulerTest, TheLoopIsWokenWhenTheNextTriggerChanges) {
  Make();
  [[maybe_unused]] const int before = hux::testing::ThreadCount();
  sched_->Start(Background());
  [[maybe_unused]] const int started = hux::testing::ThreadCount();
  config::TimerConfig daily = Unmet("daily");
  daily.OnCalendar = {"daily"};
  sched_->RegisterTimer(Context(), daily);
#ifndef __SANITIZE_THREAD__  // its runtime starts a thread of its own, which wakes every 100 ms
  EXPECT_EQ(started, before);
  EXPECT_EQ(hux::testing::ThreadCount(), before + 1);
  EXPECT_TRUE(hux::testing::OtherThreadsSleep());  // nothing is due for hours
#endif

  // Due at once (a startup delay already passed), known to the loop only
  // through the registration.
  config::TimerConfig late = Unmet("late");
  late.OnStartupDelay = std::chrono::milliseconds(1);
  sched_->RegisterTimer(Context(), late);
  ASSERT_TRUE(WaitUntil([&] { return State("late").TotalRuns == 1; }));

  // A trigger delay counts from the start of the last run: every run's end
  // gives the next trigger, which the loop fires by itself.
  config::TimerConfig every = Unmet("every");
  every.OnTriggerDelay = std::chrono::milliseconds(50);
  sched_->RegisterTimer(Context(), every);
  EXPECT_EQ(StateText(State("every").State), "inactive");
  ASSERT_FALSE(sched_->TriggerNow(Context(), "every"));
  ASSERT_TRUE(WaitUntil([&] { return State("every").TotalRuns >= 3; }));
  sched_->Stop(Background());
  size_t by_loop = 0;
  for (const events::Event& ev : log_.OfType("timer.triggered")) {
    by_loop += ev.Data["name"] == "every" && !ev.Data.contains("manual");
  }
  EXPECT_GE(by_loop, 2u);
  EXPECT_EQ(State("daily").TotalRuns, 0);
}

// handleTrigger decides in two locked steps with the calendar search and the
// random draw between them. The draw stands in for another task acting in
// that window: a trigger decided meanwhile, or a record replaced meanwhile, is
// abandoned without an event or a run.
class TriggerWindowTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerOptions opts;
    opts.LoopChecks = false;  // only the test looks
    // The first draw acts meanwhile and gives no delay; any other draw gives
    // half an hour, so a run that was started stays in its delay.
    opts.Random = [this] {
      if (auto f = std::exchange(meanwhile_, nullptr)) {
        f();
        return uint64_t{0};
      }
      return uint64_t{1} << 63;
    };
    Make(std::move(opts));
    cfg_ = Unmet("w");
    cfg_.OnCalendar = {"2099-01-01 00:00:00", "2099-01-02 00:00:00"};
    cfg_.RandomizedDelayIsPercent = false;
    cfg_.RandomizedDelayDuration = std::chrono::hours(1);
    sched_->RegisterTimer(Context(), cfg_);
    sched_->Start(Background());
  }
  int Triggered() { return static_cast<int>(log_.Count("timer.triggered")); }

  const WallTime due_ = testing::Local(2099, 1, 1, 0, 0, 1);
  config::TimerConfig cfg_;
  std::function<void()> meanwhile_;  // the test thread alone draws
};

TEST_F(TriggerWindowTest, DecidedMeanwhile) {
  meanwhile_ = [this] { sched_->checkTriggers(Context(), due_); };
  sched_->checkTriggers(Context(), due_);
  TimerState st = State("w");
  EXPECT_EQ(st.NextInstance, 1);
  EXPECT_EQ(st.Running, 1);
  EXPECT_EQ(st.NextTrigger, testing::Local(2099, 1, 2));
  sched_->Stop(Background());
  EXPECT_EQ(Triggered(), 1);
}

TEST_F(TriggerWindowTest, ReplacedMeanwhile) {
  meanwhile_ = [this] { sched_->RegisterTimer(Context(), cfg_); };
  sched_->checkTriggers(Context(), due_);
  TimerState st = State("w");
  EXPECT_EQ(st.NextInstance, 0);
  EXPECT_EQ(st.Running, 0);
  EXPECT_EQ(st.NextTrigger, testing::Local(2099, 1, 1));
  // The new record fires normally afterwards.
  sched_->checkTriggers(Context(), due_);
  EXPECT_EQ(State("w").Running, 1);
  sched_->Stop(Background());
  EXPECT_EQ(Triggered(), 1);
}

}  // namespace
}  // namespace hux::timers
