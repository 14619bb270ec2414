// The scheduler with real children: the queue and instance policies, manual
// runs, stops during a run, the loop and a jump in time. Most tests look at
// triggers through checkTriggers with a chosen "now" and keep the loop from
// looking by itself; random delays are off ("0%").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillet/quillet.h"
#include "timers/scheduler.h"
#include "timers/test_support.h"

namespace hux::timers {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::EventLog;
using ::testing::HasSubstr;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Drives a real scheduler with shell children that are held and let go through marker files. A
// test calls Make, registers timers, calls Start, then advances a made-up clock through Fire or
// starts runs with TriggerNow. A held child creates its started file and waits for its release
// file, so WaitStarted and Release fix the moment at which a run is in progress or ends. Outcomes
// are read from copies of the timer record and from the event log. Events arrive on a task of
// their own, so tests wait for them before reading.
class SchedulerIsolatedTest : public testing::ManagerTest {
 protected:
  // Returns void because the ASSERT inside needs it. A failed ASSERT here leaves only this method,
  // not the calling test.
  void Make(bool loop_checks = false, RandomSource random = nullptr) {
    SchedulerOptions opts;
    opts.LoopChecks = loop_checks;
    opts.Random = std::move(random);
    // Short enough to keep the stop test quick, yet long enough to be measured: that test expects
    // a Stop of at least 250 ms when the child ignores SIGTERM.
    opts.KillGrace = 300ms;
    registry_ = authtoken::NewRegistry();
    auto s = NewScheduler(Background(), events_.Callback(), mgr_, registry_, opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sched_ = std::move(*s);
  }
  void TearDown() override {
    // Destroying the scheduler stops it and joins its tasks, including runs a failed test left
    // held. This must come before the base class tears down what those runs still use, such as the
    // process manager.
    sched_.reset();
    ManagerTest::TearDown();
  }

  // A timer every minute whose runs mark "started-NAME-N" and wait for
  // "release-NAME-N" (N the instance number).
  config::TimerConfig Held(std::string name, std::string_view extra = "") {
    config::TimerConfig c;
    c.Name = std::move(name);
    c.OnCalendar = {"minutely"};
    c.RandomizedDelayIsPercent = true;  // "0%"
    c.Command = "/bin/sh";
    // The child's shell expands the two variables, so one command text serves every instance. The
    // extra text comes first, which means a trap is in place before the started file appears. The
    // release file is tested before the first sleep, so a release written early is not missed.
    c.Args = {
        "-c",
        Format("%s touch %s/started-$HUX_TIMER_NAME-$HUX_TIMER_INSTANCE; "
               "while [ ! -e %s/release-$HUX_TIMER_NAME-$HUX_TIMER_INSTANCE ]; do sleep 0.01; done",
               extra, dir_.path(), dir_.path())};
    return c;
  }
  bool WaitStarted(std::string_view name, int n) {
    return WaitUntil(
        [&] { return access((dir_ / Format("started-%s-%d", name, n)).c_str(), F_OK) == 0; });
  }
  void Release(std::string_view name, int n) { dir_.Write(Format("release-%s-%d", name, n), ""); }

  // One look of the loop at a time after the timer's next trigger.
  void Fire(std::string_view name) {
    // For a next trigger at 12:01:00 the look happens at 12:01:01, because only a trigger strictly
    // before now counts as due. The clock is shared by the timers of a test and moves forward
    // only: when the next trigger lies behind an earlier look, the new look is one second after
    // that look.
    WallTime next = State(name).NextTrigger;
    ASSERT_NE(next, WallTime{});
    if (next < fake_now_) next = fake_now_;
    fake_now_ = next + 1s;
    sched_->checkTriggers(Background(), fake_now_);
  }

  TimerState State(std::string_view name) {
    auto st = sched_->GetTimerState(name);
    // EXPECT rather than ASSERT, since the method returns a value. An unknown name marks the test
    // as failed and yields a default record, so the caller goes on.
    EXPECT_TRUE(st.has_value()) << name;
    return st.value_or(TimerState{});
  }

  // Instance numbers in the order the started events were delivered, which lets a test check the
  // order of runs as well as their count.
  std::vector<int64_t> StartedInstances() {
    std::vector<int64_t> out;
    for (const auto& ev : events_.OfType("timer.started")) out.push_back(ev.Data["instance"]);
    return out;
  }

  EventLog events_;
  std::shared_ptr<authtoken::Registry> registry_;
  std::unique_ptr<Scheduler> sched_;
  // Starts at the clock's epoch, so the first Fire takes its time from the timer's own next
  // trigger.
  WallTime fake_now_;
};

TEST_F(SchedulerIsolatedTest, QueueDepthZeroSkips) {
  Make();
  sched_->RegisterTimer(Background(), Held("q0"));
  sched_->Start(Background());

  Fire("q0");
  ASSERT_TRUE(WaitStarted("q0", 1));
  // Instance 1 is still held and the queue has no room, so this trigger is reported as triggered
  // and then skipped.
  Fire("q0");
  ASSERT_TRUE(events_.WaitFor("timer.skipped", 1));
  ASSERT_TRUE(events_.WaitFor("timer.triggered", 2));
  auto skipped = events_.OfType("timer.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // Comparing the dumped text also fixes the order of the keys and rules out extra ones.
  EXPECT_EQ(
      skipped[0].Data.dump(),
      nlohmann::ordered_json({{"name", "q0"}, {"reason", "previous instance running, queue full"}})
          .dump());
  EXPECT_EQ(events_.Count("timer.triggered"), 2u);
  TimerState st = State("q0");
  EXPECT_EQ(st.Queued, 0);
  // A skipped trigger takes no instance number: after two triggers the counter still stands at 1.
  EXPECT_EQ(st.NextInstance, 1);
  EXPECT_EQ(StateText(st.State), "running");

  Release("q0", 1);
  ASSERT_TRUE(events_.WaitFor("timer.completed", 1));
  // The outcome is recorded before its event is sent, so once the completed event has arrived the
  // record can be read without another wait.
  st = State("q0");
  EXPECT_EQ(st.TotalRuns, 1);
  EXPECT_EQ(st.LastExitCode, 0);
  EXPECT_EQ(StateText(st.State), "active");
  auto completed = events_.OfType("timer.completed")[0];
  EXPECT_EQ(completed.Data["exit_code"], 0);
  EXPECT_EQ(completed.Data["state"], "active");
}

TEST_F(SchedulerIsolatedTest, QueueDepthTwoRunsQueuedTriggersInOrder) {
  Make();
  config::TimerConfig c = Held("q2");
  c.QueueDepth = 2;
  sched_->RegisterTimer(Background(), c);
  sched_->Start(Background());

  Fire("q2");
  ASSERT_TRUE(WaitStarted("q2", 1));
  // With instance 1 held, the next two triggers fill the queue as instances 2 and 3, and the one
  // after them finds it full. That makes four triggered events and one skipped.
  Fire("q2");
  Fire("q2");
  Fire("q2");  // the queue is full
  ASSERT_TRUE(events_.WaitFor("timer.skipped", 1));
  ASSERT_TRUE(events_.WaitFor("timer.triggered", 4));
  TimerState st = State("q2");
  EXPECT_EQ(st.Queued, 2);
  ASSERT_EQ(st.queuedTriggers.size(), 2u);
  EXPECT_EQ(st.queuedTriggers[0].instance, 2);
  EXPECT_EQ(st.queuedTriggers[1].instance, 3);
  EXPECT_EQ(events_.Count("timer.triggered"), 4u);
  EXPECT_EQ(events_.Count("timer.skipped"), 1u);
  const WallTime first_trigger = st.LastTrigger;

  // The end of run 1 starts the oldest queued trigger: instance 2 runs, instance 3 stays, and
  // Queued drops from 2 to 1.
  Release("q2", 1);
  ASSERT_TRUE(WaitStarted("q2", 2));
  st = State("q2");
  EXPECT_EQ(StateText(st.State), "running");
  EXPECT_EQ(st.Running, 1);
  EXPECT_EQ(st.Queued, 1);
  EXPECT_EQ(st.LastTrigger, first_trigger);  // a dequeued run leaves it

  Release("q2", 2);
  ASSERT_TRUE(WaitStarted("q2", 3));
  Release("q2", 3);
  ASSERT_TRUE(events_.WaitFor("timer.completed", 3));
  st = State("q2");
  // Three runs from four triggers, as the skipped one does not count as a run.
  EXPECT_EQ(st.TotalRuns, 3);
  EXPECT_EQ(st.FailedRuns, 0);
  EXPECT_EQ(st.Queued, 0);
  EXPECT_THAT(StartedInstances(), ElementsAre(1, 2, 3));
}

// A queued trigger keeps the random delay drawn when it came due, and its run
// sleeps that delay once it leaves the queue.
TEST_F(SchedulerIsolatedTest, DequeuedRunSleepsItsOwnDelay) {
  // Draws in order: none for the first trigger, 300 ms of the 1 s bound for
  // the one that waits in the queue.
  std::vector<uint64_t> draws = {0, 5534023222112865485u};
  // The second draw is 0.3 times 2^64, rounded up, which matches the 300 ms expected from a bound
  // of 1000 ms. Once the list is empty further draws give 0, hence no delay.
  Make(false, [&draws] {
    if (draws.empty()) return uint64_t{0};
    const uint64_t r = draws.front();
    draws.erase(draws.begin());
    return r;
  });
  config::TimerConfig c = Held("dq");
  c.QueueDepth = 1;
  c.RandomizedDelayIsPercent = false;
  c.RandomizedDelayDuration = 1s;
  sched_->RegisterTimer(Background(), c);
  auto out = quillet::NewStringWriter();
  // Runs log with the settings of the context given to Start, not those of the context Fire
  // passes, so the writer and the debug level have to be set here.
  sched_->Start(quillet::ContextWithLevel(quillet::ContextWithOutput(Background(), out),
                                          quillet::Level::kDebug));

  Fire("dq");
  ASSERT_TRUE(WaitStarted("dq", 1));
  Fire("dq");
  ASSERT_TRUE(events_.WaitFor("timer.triggered", 2));
  EXPECT_EQ(events_.OfType("timer.triggered")[1].Data["delay_ms"], 300);
  ASSERT_EQ(State("dq").Queued, 1);

  Release("dq", 1);
  ASSERT_TRUE(WaitStarted("dq", 2));
  // The delay is slept before the child is started, so the message is already written when the
  // started file of instance 2 exists.
  EXPECT_THAT(out->Text(), HasSubstr("timer \"dq\" sleeping for random delay 300ms"));
  ASSERT_TRUE(events_.WaitFor("timer.started", 2));
  EXPECT_THAT(StartedInstances(), ElementsAre(1, 2));
  Release("dq", 2);
  ASSERT_TRUE(events_.WaitFor("timer.completed", 2));
}

// A run in progress on a record that was registered again finishes on the old
// record: its outcome leaves the new one untouched.
TEST_F(SchedulerIsolatedTest, RegisteringAgainDuringARunKeepsTheNewRecordClean) {
  Make();
  sched_->RegisterTimer(Background(), Held("re"));
  sched_->Start(Background());
  Fire("re");
  ASSERT_TRUE(WaitStarted("re", 1));

  sched_->RegisterTimer(Background(), Held("re"));
  // Taken while the old run is still held, so a later change to the next trigger would show up as
  // a difference.
  const TimerState fresh = State("re");
  Release("re", 1);
  ASSERT_TRUE(events_.WaitFor("timer.completed", 1));
  // Stop waits for the old run's task to end, so whatever that run still does has happened before
  // the new record is read.
  sched_->Stop(Background());

  TimerState st = State("re");
  EXPECT_EQ(st.TotalRuns, 0);
  EXPECT_EQ(st.Running, 0);
  EXPECT_EQ(st.NextInstance, 0);
  EXPECT_EQ(st.LastEnd, WallTime{});
  EXPECT_EQ(st.NextTrigger, fresh.NextTrigger);
  EXPECT_EQ(StateText(st.State), "active");
}

TEST_F(SchedulerIsolatedTest, ManualRunLimits) {
  Make();
  config::TimerConfig conc = Held("nightly");
  conc.Concurrent = true;
  conc.MaxInstances = 2;
  sched_->RegisterTimer(Background(), conc);
  config::TimerConfig single = Held("single");
  single.OnCalendar.clear();  // manual runs only
  sched_->RegisterTimer(Background(), single);
  sched_->Start(Background());

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the run was accepted.
  ASSERT_FALSE(sched_->TriggerNow(Background(), "nightly"));
  ASSERT_FALSE(sched_->TriggerNow(Background(), "nightly"));
  ASSERT_TRUE(WaitStarted("nightly", 1) && WaitStarted("nightly", 2));
  Error err = sched_->TriggerNow(Background(), "nightly");
  EXPECT_EQ(err.Text(), "timer max instances reached: nightly (running=2, max=2)");
  EXPECT_TRUE(Is(err, ErrMaxInstancesReached()));

  // A due trigger beyond the limit is skipped too.
  Fire("nightly");
  ASSERT_TRUE(events_.WaitFor("timer.skipped", 1));
  auto skipped = events_.OfType("timer.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Data["reason"], "max instances (2) reached");
  EXPECT_EQ(State("nightly").Running, 2);

  ASSERT_FALSE(sched_->TriggerNow(Background(), "single"));
  // No wait for the child is needed in between: a run is counted in Running before its task
  // starts, so the second call is refused even if the shell is not up yet.
  err = sched_->TriggerNow(Background(), "single");
  EXPECT_EQ(err.Text(), "timer already running: single (running=1)");
  EXPECT_TRUE(IsAlreadyRunning(err));

  Release("nightly", 1);
  Release("nightly", 2);
  Release("single", 1);
  ASSERT_TRUE(events_.WaitFor("timer.completed", 3));
  // The refused manual run and the skipped trigger leave no trace in the total.
  EXPECT_EQ(State("nightly").TotalRuns, 2);
  EXPECT_EQ(State("single").TotalRuns, 1);
}

TEST_F(SchedulerIsolatedTest, StopDuringRunKillsAndRecordsFailure) {
  Make();
  // The trap makes the shell ignore SIGTERM, which forces Stop through the whole grace.
  sched_->RegisterTimer(Background(), Held("stuck", "trap '' TERM;"));
  sched_->Start(Background());
  ASSERT_FALSE(sched_->TriggerNow(Background(), "stuck"));
  ASSERT_TRUE(WaitStarted("stuck", 1));

  const auto t0 = std::chrono::steady_clock::now();
  sched_->Stop(Background());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);  // it ignored SIGTERM: SIGKILL after the grace
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(mgr_->ListByKind("timer").empty());

  // Recorded before Stop returned; its event arrives through the final drain.
  TimerState st = State("stuck");
  EXPECT_EQ(st.TotalRuns, 1);
  EXPECT_EQ(st.FailedRuns, 1);
  EXPECT_EQ(st.LastExitCode, -1);
  EXPECT_EQ(StateText(st.State), "failed");
  ASSERT_TRUE(events_.WaitFor("timer.failed", 1));
  auto failed = events_.OfType("timer.failed")[0];
  EXPECT_THAT(failed.Data["error"].get<std::string>(),
              EndsWith("context canceled: context canceled"));
  EXPECT_EQ(failed.Data["exit_code"], -1);
}

TEST_F(SchedulerIsolatedTest, TimeJumpGivesOneRun) {
  Make();
  config::TimerConfig c = Held("jump");
  c.Args = {"-c", "exit 0"};
  sched_->RegisterTimer(Background(), c);
  sched_->Start(Background());

  // Many missed occurrences: one run, and the next trigger counts from now.
  const WallTime later = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  sched_->checkTriggers(Background(), later);
  ASSERT_TRUE(events_.WaitFor("timer.completed", 1));
  // Stop delivers the queued events before it returns, so the counts below are final and a surplus
  // run could not slip in later.
  sched_->Stop(Background());
  EXPECT_EQ(events_.Count("timer.triggered"), 1u);
  EXPECT_EQ(events_.Count("timer.started"), 1u);
  EXPECT_EQ(State("jump").TotalRuns, 1);
}

TEST_F(SchedulerIsolatedTest, LoopRunsStartupTimerWithEnvironment) {
  Make(true);
  config::TimerConfig c;
  c.Name = "boot";
  // Counted from the making of the scheduler in Make, not from registration or Start.
  c.OnStartupDelay = 200ms;
  c.RandomizedDelayIsPercent = true;
  c.Command = "/bin/sh";
  c.Args = {"-c", Format("env > %s", dir_ / "env")};
  c.EnvAllowSysList = {"SYS_*"};
  c.EnvAllowHookList = {"PUB"};
  // SYS_A matches the pattern SYS_* and reaches the child, while HOME matches nothing in the list
  // and is held back.
  sched_->SetSystemEnv(EnvMap{{"SYS_A", "a"}, {"HOME", "/root"}});
  sched_->SetHookEnv(EnvMap{{"PUB", "p"}});
  sched_->RegisterTimer(Background(), c);
  EXPECT_EQ(StateText(State("boot").State), "active");
  sched_->Start(Background());

  ASSERT_TRUE(events_.WaitFor("timer.completed", 1, 5s));
  TimerState st = State("boot");
  EXPECT_EQ(st.TotalRuns, 1);
  EXPECT_EQ(st.NextTrigger, WallTime{});  // the startup delay fires once
  EXPECT_EQ(StateText(st.State), "inactive");
  EXPECT_EQ(events_.OfType("timer.completed")[0].Data["state"], "inactive");
  ASSERT_TRUE(events_.WaitFor("timer.triggered", 1));  // queued by the loop, not the run
  auto triggered = events_.OfType("timer.triggered");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].Data["scheduled_time"], FormatRFC3339(sched_->startupTime() + 200ms));

  std::ifstream f(dir_ / "env");
  std::stringstream env;
  env << f.rdbuf();
  EXPECT_THAT(env.str(), HasSubstr("SYS_A=a\n"));
  EXPECT_THAT(env.str(), HasSubstr("PUB=p\n"));
  EXPECT_THAT(env.str(), ::testing::Not(HasSubstr("HOME=/root")));
  EXPECT_THAT(env.str(), HasSubstr("HUX_TIMER_NAME=boot\n"));
  EXPECT_THAT(env.str(), HasSubstr("HUX_TOKEN="));
}

TEST_F(SchedulerIsolatedTest, TriggerDelayTimerActivatesAfterFirstManualRun) {
  Make();
  config::TimerConfig c;
  c.Name = "every";
  c.OnTriggerDelay = std::chrono::hours(1);
  c.Command = "/bin/true";
  sched_->RegisterTimer(Background(), c);
  // The delay counts from the start of a run. Without a first run there is no next trigger, so the
  // timer is inactive.
  EXPECT_EQ(StateText(State("every").State), "inactive");
  sched_->Start(Background());

  ASSERT_FALSE(sched_->TriggerNow(Background(), "every"));
  ASSERT_TRUE(events_.WaitFor("timer.completed", 1));
  TimerState st = State("every");
  EXPECT_EQ(StateText(st.State), "active");
  // The hour runs from the actual start, not the end: a run started at 10:00:05 gives a next
  // trigger at 11:00:05.
  EXPECT_EQ(st.NextTrigger, st.ActualStart + std::chrono::hours(1));
}

}  // namespace
}  // namespace hux::timers
