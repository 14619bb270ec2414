// The state provider against real children: a supervised service, timer
// runs, and set-env from hooks, their children and grandchildren. Each case
// runs in a PID namespace of its own, since the process manager reaps and
// signals process groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "daemon/state_provider.h"
#include "daemon/state_provider_fixture.h"

namespace hux::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::WithIdentity;
using testing::WithPeer;

// Adds a started process manager to the fixture, so that tests can run real children. Output lines
// of children spawned through SpawnHook collect in out_, where PrintedPID looks for the PIDs the
// scripts echo.
class StateProviderRunTest : public testing::ProviderFixture {
 protected:
  // The base set-up must come first, since it creates pm_. An Error is true when it holds a
  // failure, so ASSERT_FALSE here demands a successful start.
  void SetUp() override {
    ProviderFixture::SetUp();
    ASSERT_FALSE(pm_->Start(ctx_));
  }
  // The base tear-down stops timers, monitor and services while the process manager they were
  // built with still runs. Only then does the manager itself stop.
  void TearDown() override {
    ProviderFixture::TearDown();
    (void)pm_->Stop(Background(), 2s);
  }

  // Starts a child through the process manager as a hook of this stage,
  // collecting its standard output lines.
  process::ProcessPtr SpawnHook(const std::string& name, const std::string& stage,
                                const std::string& script) {
    // Kind must be kKindHook, or hookByPID would ignore the process. Name and Stage become the
    // caller's identity in set-env: the name shows up in log lines and the stage is matched
    // against the denied stages.
    process::SpawnConfig c;
    c.ID = "hook:" + stage + ":" + name;
    c.Kind = process::kKindHook;
    c.Name = name;
    c.Stage = stage;
    c.Command = "/bin/sh";
    c.Args = {"-c", script};
    c.CaptureOutput = true;
    // The lock is needed because PrintedPID reads out_ from the test while lines may still be
    // arriving.
    c.OutputHandler = [this](const process::Process&, std::string_view, std::string_view line) {
      std::lock_guard<std::mutex> l(out_mu_);
      out_.emplace_back(line);
    };
    auto p = pm_->Spawn(ctx_, c);
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void. A
    // failed spawn gives nullptr, which callers must check before using the result.
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : nullptr;
  }

  // The PID a child printed as "<word> <pid>".
  int PrintedPID(const std::string& word) {
    // Stays 0 when no matching line comes before Eventually gives up, so callers assert that the
    // result is above 0.
    int pid = 0;
    Eventually([&] {
      std::lock_guard<std::mutex> l(out_mu_);
      for (const std::string& line : out_) {
        // Matches only at position 0 and with the blank included, so "grandchild 45" is not taken
        // for "child". For "child 123" the prefix is 6 characters long and stoi reads "123".
        if (line.rfind(word + " ", 0) == 0) pid = std::stoi(line.substr(word.size() + 1));
      }
      return pid > 0;
    });
    return pid;
  }

  std::mutex out_mu_;
  std::vector<std::string> out_;  // guarded by out_mu_
};

// Follows one service through start, restart and stop, and checks at each step that the service
// views, the process list and the process group agree.
TEST_F(StateProviderRunTest, ServiceStartRestartStopAndItsProcess) {
  AddService("web", "/bin/sleep", {"30"});
  auto p = Make(FullConfig());
  ASSERT_FALSE(p->StartService(ctx_, "web"));

  std::vector<api::ServiceInfo> list = p->GetServices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "running");
  EXPECT_GT(list[0].Uptime, Duration::zero());
  // Kept for the whole test: the process views must report this same PID, and the restart must
  // replace it.
  const int pid = list[0].PID;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(p->GetInternalState()->Services.Running, 1);

  std::vector<api::ProcessInfo> procs = p->GetProcesses();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].ID, "service:web");
  EXPECT_EQ(procs[0].Kind, "service");
  EXPECT_EQ(procs[0].Name, "web");
  EXPECT_EQ(procs[0].PID, pid);
  // The child leads a process group of its own, which is why its PID can serve as the group ID in
  // ListProcessGroupMembers below.
  EXPECT_EQ(procs[0].PGID, pid);
  EXPECT_EQ(procs[0].Command, "/bin/sleep 30");
  EXPECT_NE(procs[0].StartedAt, WallTime{});
  EXPECT_GE(procs[0].UptimeMs, 0);

  const std::string n = std::to_string(pid);
  // Different spellings reach the same process. For PID 57 they are "57", "+57" and "0057",
  // besides the process ID "service:web".
  for (const std::string& ref : {n, "+" + n, "00" + n, std::string("service:web")}) {
    Result<api::ProcessInfo> r = p->LookupProcess(ref);
    ASSERT_TRUE(r.ok()) << ref << ": " << r.error().Text();
    EXPECT_EQ(r->PID, pid) << ref;
  }
  // Zero and negative numbers are plain misses. They are not read as process groups, as kill(2)
  // would read them.
  for (const std::string& ref : {std::string("0"), std::string("-5"), "-" + n}) {
    EXPECT_TRUE(IsNotFound(p->LookupProcess(ref).error())) << ref;
  }
  std::vector<api::ProcessGroupMember> members = p->ListProcessGroupMembers(ctx_, pid);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].PID, pid);
  EXPECT_EQ(members[0].Comm, "sleep");

  ASSERT_FALSE(p->RestartService(ctx_, "web"));
  Result<api::ServiceInfo> again = p->GetService("web");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Status, "running");
  // A different PID proves that the old process was replaced and not merely reported as running
  // again.
  EXPECT_NE(again->PID, pid);
  EXPECT_NE(again->ReadyTime, WallTime{});

  ASSERT_FALSE(p->StopService(ctx_, "web"));
  Result<api::ServiceInfo> stopped = p->GetService("web");
  EXPECT_EQ(stopped->Status, "stopped");
  EXPECT_EQ(stopped->Uptime, Duration::zero());
  // Polled, so that the test does not depend on the group being empty at the moment StopService
  // returns.
  EXPECT_TRUE(Eventually([&] { return p->ListProcessGroupMembers(ctx_, again->PID).empty(); }));
  EXPECT_THAT(p->GetProcesses(), IsEmpty());
}

// A service that ends by itself with a code other than 0 must turn up as failed, with that code in
// its internal state.
TEST_F(StateProviderRunTest, LastExitCodeOnlyWhenNotZero) {
  AddService("bad", "/bin/sh", {"-c", "exit 3"});
  auto p = Make(FullConfig());
  // The start itself succeeds, because the shell was spawned. The exit with code 3 is noticed
  // later, hence the polling for kFailed.
  ASSERT_FALSE(p->StartService(ctx_, "bad"));
  ASSERT_TRUE(Eventually([&] { return services_->GetState("bad") == services::State::kFailed; }));
  Result<api::InternalServiceState> st = p->GetInternalServiceState("bad");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->LastExitCode, 3);
  EXPECT_EQ(p->GetInternalState()->Services.Failed, 1);
}

// Covers a triggered run that finishes and one that is still busy when it is triggered again.
// Neither timer is given a schedule, so the runs counted here come from the triggers.
TEST_F(StateProviderRunTest, TimerTriggers) {
  config::TimerConfig once;
  once.Name = "once";
  once.Command = "/bin/true";
  timers_->RegisterTimer(ctx_, once);
  config::TimerConfig slow = once;
  slow.Name = "slow";
  slow.Command = "/bin/sleep";
  slow.Args = {"30"};
  timers_->RegisterTimer(ctx_, slow);
  timers_->Start(ctx_);
  auto p = Make(FullConfig());

  Result<int> r = p->TriggerTimer(ctx_, "once");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // TriggerTimer returns 0 on success because the child is spawned later, on the scheduler's task.
  // The finished run therefore has to be awaited through TotalRuns.
  EXPECT_EQ(*r, 0);
  ASSERT_TRUE(Eventually([&] { return p->GetTimer("once")->TotalRuns == 1; }));
  Result<api::InternalTimerState> st = p->GetInternalTimerState("once");
  EXPECT_EQ(st->Execution.LastExitCode, 0) << "present after a run";
  EXPECT_NE(st->Execution.LastEnd, WallTime{});
  EXPECT_EQ(p->GetTimer("once")->LastRun, st->Execution.LastEnd);

  ASSERT_TRUE(p->TriggerTimer(ctx_, "slow").ok());
  // Triggered again with no wait in between: the timer must count as running as soon as the first
  // trigger returns, even if its child has not been spawned yet.
  Result<int> busy = p->TriggerTimer(ctx_, "slow");
  ASSERT_FALSE(busy.ok());
  // TriggerTimer wraps the scheduler's error with %w, so the marker can still be found under the
  // added text.
  EXPECT_TRUE(IsAlreadyRunning(busy.error()));
  EXPECT_THAT(busy.error().Text(),
              ::testing::StartsWith("trigger timer slow: timer already running: slow"));
  EXPECT_TRUE(p->GetTimer("slow")->Running);
  EXPECT_EQ(p->GetInternalState()->Timers.Running, 1);
}

// Set-env is open to a hook and its direct children, closed to grandchildren, and closed to hooks
// of a denied stage.
TEST_F(StateProviderRunTest, SetEnvFromHooksAndTheirChildren) {
  // The hook's shell starts one sleep, the child, and an inner shell that starts another, the
  // grandchild. Single quotes leave the second $! to the inner shell. Both shells wait, because a
  // shell that exited would have its sleep reparented and the parent PIDs under test would change.
  process::ProcessPtr hook = SpawnHook("setup.sh", "init",
                                       "sleep 60 & echo child $!\n"
                                       "sh -c 'sleep 60 & echo grandchild $!; wait' &\n"
                                       "wait");
  ASSERT_TRUE(hook);
  const int child = PrintedPID("child");
  const int grandchild = PrintedPID("grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // With exec the sleep takes over the shell's PID, so the process the manager knows as the hook
  // is the sleep itself.
  process::ProcessPtr check = SpawnHook("check.sh", "healthcheck", "exec sleep 60");
  ASSERT_TRUE(check);
  auto p = Make(ReducedConfig());

  api::SetEnvResult r = p->SetEnv(WithPeer(ctx_, hook->PID()), {"hook", "A", "1"}, hook->PID());
  EXPECT_TRUE(r.Accepted) << r.Reason;
  // The child is no hook itself. Its parent PID, read from /proc, leads to the hook, whose name
  // the log line then carries.
  r = p->SetEnv(WithPeer(ctx_, child), {"service", "B", "2"}, child);
  EXPECT_TRUE(r.Accepted) << r.Reason;
  EXPECT_THAT(log_->Text(),
              HasSubstr(Format("set-env accepted: type=service name=B from PID=%d (hook=setup.sh)",
                               child)));
  // The grandchild's parent is the inner shell, which the process manager does not know as a hook.
  // No lookup matches, so the reason ends without an added explanation.
  r = p->SetEnv(WithPeer(ctx_, grandchild), {"hook", "C", "3"}, grandchild);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Reason,
            Format("caller PID %d is not authorized to set environment variables", grandchild));
  // This caller passes authorisation and is stopped by the stage check after it, hence the
  // different reason.
  r = p->SetEnv(WithPeer(ctx_, check->PID()), {"hook", "D", "4"}, check->PID());
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Reason, "set-env is not permitted from hook stage \"healthcheck\" (hook=check.sh)");

  // B was set as a service value but is visible to hooks too, so the map holds A and B. The
  // refused C and D would raise the size above 2.
  const hooks::EnvMap env = executor_->GetEnvMaps()->GetHookEnv();
  EXPECT_EQ(env.size(), 2u);
  EXPECT_EQ(env.count("A") + env.count("B"), 2u);
  hook->Signal(SIGKILL);
  check->Signal(SIGKILL);
}

// Compares the two sources of stage state: the hook runner's records and, for "healthcheck", the
// health monitor.
TEST_F(StateProviderRunTest, HookStagesFromTheRunnerAndTheMonitor) {
  const std::string ok = dir_.Script("init.d/ok.sh", "exit 0");
  const std::string bad = dir_.Script("pre-exec.d/bad.sh", "exit 1");
  const std::string hc = dir_.Script("healthcheck.d/hc.sh", "exit 0");
  // The stage argument names the stage the result is recorded under. The hooks are run directly
  // here, without a run of the whole stage.
  EXPECT_FALSE(executor_->ExecuteHook(ctx_, "init", ok).Failed());
  EXPECT_TRUE(executor_->ExecuteHook(ctx_, "pre-exec", bad).Failed());
  // The runner's own record of a health-check hook gives way to the
  // monitor's view, which has seen no check run yet.
  EXPECT_FALSE(executor_->ExecuteHook(ctx_, "healthcheck", hc).Failed());
  auto p = Make(FullConfig());

  auto st = p->GetHooksState();
  EXPECT_EQ(st->Stages.at("init").Status, "completed");
  EXPECT_EQ(st->Stages.at("init").HooksPassed, 1);
  EXPECT_NE(st->Stages.at("init").LastRun, WallTime{});
  EXPECT_EQ(st->Stages.at("pre-exec").Status, "failed");
  EXPECT_EQ(st->Stages.at("pre-exec").HooksFailed, 1);
  EXPECT_EQ(st->Stages.at("tests").Status, "idle");
  EXPECT_EQ(st->Stages.at("healthcheck").Status, "idle");
  EXPECT_EQ(st->Stages.at("healthcheck").HooksTotal, 0);

  // The monitor has the same configuration directory as the executor, so this run finds hc.sh and
  // its own counts replace the idle entry.
  ASSERT_FALSE(p->TriggerHealthcheck(ctx_));
  st = p->GetHooksState();
  EXPECT_EQ(st->Stages.at("healthcheck").Status, "completed");
  EXPECT_EQ(st->Stages.at("healthcheck").HooksPassed, 1);
  EXPECT_EQ(st->Stages.at("healthcheck").ConsecutivePasses, 1);

  auto internal = p->GetInternalState();
  ASSERT_TRUE(internal->Hooks.StagesCompleted.has_value());
  // A stage is listed once it has run, whether it passed or not: "pre-exec" is there although its
  // hook failed.
  EXPECT_THAT(*internal->Hooks.StagesCompleted,
              ::testing::UnorderedElementsAre("init", "pre-exec", "healthcheck"));
  EXPECT_EQ(internal->Hooks.CurrentStage, internal->Hooks.StagesCompleted->front());
  EXPECT_EQ(internal->Health.Status, "healthy");
  EXPECT_NE(internal->Health.LastCheck, WallTime{});
}

// The connecting process exited and a hook now holds its PID: the pidfd
// taken at accept tells them apart.
TEST_F(StateProviderRunTest, SetEnvRefusesAPIDTheCallerNoLongerHolds) {
  process::ProcessPtr gone = SpawnHook("gone.sh", "init", "exec sleep 60");
  ASSERT_TRUE(gone);
  // Must be opened while the process still exists. The descriptor goes on referring to that
  // process after its exit and never to a later owner of the PID.
  UniqueFd dead = testing::PidfdOf(gone->PID());
  ASSERT_TRUE(dead.Valid());
  ASSERT_FALSE(gone->Signal(SIGKILL));
  // Waits for the exit, so that the pidfd is sure to report a dead process when SetEnv looks at
  // it.
  gone->Wait();
  process::ProcessPtr hook = SpawnHook("setup.sh", "init", "exec sleep 60");
  ASSERT_TRUE(hook);
  auto p = Make(ReducedConfig());

  // The start time of the live hook is used on purpose: the start-time comparison would pass,
  // which leaves the pidfd as the only thing that can refuse.
  Result<uint64_t> start = http::ProcStartTime(hook->PID());
  ASSERT_TRUE(start.ok());
  Context reused = WithIdentity(ctx_, hook->PID(), std::move(dead), *start);
  api::SetEnvResult r = p->SetEnv(reused, {"hook", "A", "1"}, hook->PID());
  EXPECT_FALSE(r.Accepted);
  // The lookup by PID does find the hook, but the identity check after it overrides the match and
  // adds its reason behind the colon.
  EXPECT_EQ(r.Reason, Format("caller PID %d is not authorized to set environment variables: the "
                             "caller has exited",
                             hook->PID()));
  EXPECT_TRUE(executor_->GetEnvMaps()->GetHookEnv().empty());
  hook->Signal(SIGKILL);
}

// With a /proc of another PID namespace the parent cannot be read safely:
// hooks themselves still pass (the pidfd proves them), their children not.
TEST_F(StateProviderRunTest, ForeignProcTurnsTheChildRuleOff) {
  process::ProcessPtr hook = SpawnHook("setup.sh", "init", "sleep 60 & echo child $!\nwait");
  ASSERT_TRUE(hook);
  const int child = PrintedPID("child");
  ASSERT_GT(child, 0);
  hux::testing::TempDir proc("hux-proc");
  // With an own PID of 20, "self" names 1020. CheckProcPIDNamespace sees that this is another
  // process and reports /proc as foreign.
  proc.Symlink(std::to_string(getpid() + 1000), "self");
  StateProviderConfig c = ReducedConfig();
  c.ProcRoot = proc.path();
  auto p = Make(c);
  ASSERT_FALSE(p->ProcIsOwn());

  // A hook is found through the process manager without /proc, and the start-time comparison is
  // skipped for a foreign /proc. The live pidfd is enough.
  api::SetEnvResult r = p->SetEnv(WithPeer(ctx_, hook->PID()), {"hook", "A", "1"}, hook->PID());
  EXPECT_TRUE(r.Accepted) << r.Reason;
  // The parent is not even looked up now. The same kind of child is accepted in
  // SetEnvFromHooksAndTheirChildren, where /proc is the daemon's own.
  r = p->SetEnv(WithPeer(ctx_, child), {"hook", "B", "2"}, child);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Reason,
            Format("caller PID %d is not authorized to set environment variables", child));
  hook->Signal(SIGKILL);
}

}  // namespace
}  // namespace hux::daemon
