// Group signals, graceful kills, settling and the bounded stop, with real
// children, each case as PID 1 of a PID namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/manager.h"
#include "process/manager_core.h"
#include "process/reaper.h"
#include "process/test_util.h"

namespace hux::process {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = NewManager();
    ASSERT_FALSE(mgr_->Start(log_.ctx));
  }
  void TearDown() override { mgr_->Stop(log_.ctx, 1s); }

  ProcessPtr Run(std::string id, std::string command, std::string script,
                 std::vector<std::string> env, bool capture, OutputHandler handler) {
    SpawnConfig c;
    c.ID = std::move(id);
    c.Kind = kKindService;
    c.Command = std::move(command);
    c.Args = {"-c", std::move(script)};
    c.Env = std::move(env);
    c.CaptureOutput = capture;
    c.OutputHandler = std::move(handler);
    Result<ProcessPtr> p = mgr_->Spawn(log_.ctx, c);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : nullptr;
  }
  ProcessPtr Sh(std::string id, std::string script, bool capture = false,
                OutputHandler handler = nullptr) {
    return Run(std::move(id), "/bin/sh", std::move(script), {"PATH=/usr/bin:/bin"}, capture,
               std::move(handler));
  }
  // A python3 child (for the process-group calls a shell lacks); handler
  // sees what it prints.
  ProcessPtr Python(std::string id, std::string script, OutputHandler handler) {
    return Run(std::move(id), "/usr/bin/python3", std::move(script), {}, true, std::move(handler));
  }
  // A child that says "ready" once its SIGTERM trap (if any) is in place.
  ProcessPtr Ready(std::string id, std::string script) {
    auto ready = std::make_shared<hux::Signal>();
    ProcessPtr p = Sh(std::move(id), script + "; echo ready; while :; do sleep 1; done", true,
                      [ready](const Process&, std::string_view, std::string_view line) {
                        if (line == "ready") ready->Fire();
                      });
    EXPECT_TRUE(ready->WaitFor(10s));
    return p;
  }

  LogCapture log_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(KillTest, GracefulKillOfAChildThatExitsOnSigterm) {
  ProcessPtr p = Ready("service:web", "true");
  Killer k = mgr_->GracefulKill(log_.ctx, p->PID(), 10s);
  EXPECT_TRUE(k.Waitable());
  ASSERT_TRUE(p->ExitCh().WaitFor(5s));
  k.Cancel();
  EXPECT_TRUE(k.Done().Fired());
  EXPECT_FALSE(k.Escalated());
  EXPECT_EQ(p->KillSignal(), SIGTERM);
  EXPECT_TRUE(log_.Has(Format("service service:web: sent SIGTERM to process group %d (pid %d)",
                              p->PGID(), p->PID())));
}

TEST_F(KillTest, ZeroGraceKillsAtOnce) {
  ProcessPtr p = Ready("service:web", "trap '' TERM");
  Killer k = mgr_->GracefulKill(log_.ctx, p->PID(), 0s);
  EXPECT_TRUE(k.Escalated());
  EXPECT_FALSE(k.Waitable());
  EXPECT_TRUE(k.Done().Fired());
  p->Wait();
  EXPECT_EQ(p->KillSignal(), SIGKILL);
  EXPECT_TRUE(log_.Has(
      Format("service service:web: sent SIGKILL to pid %d (zero grace period)", p->PID())));
}

TEST_F(KillTest, AChildIgnoringSigtermIsEscalated) {
  ProcessPtr p = Ready("timer:t:run-1", "trap '' TERM");
  auto start = std::chrono::steady_clock::now();
  Killer k = mgr_->GracefulKill(log_.ctx, p->PID(), 300ms);
  ASSERT_TRUE(p->ExitCh().WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(k.Escalated());
  EXPECT_EQ(p->KillSignal(), SIGKILL);
  ASSERT_TRUE(k.Done().WaitFor(1s));
  k.Cancel();  // harmless after the escalation
  EXPECT_TRUE(log_.Has("service timer:t:run-1: escalating to SIGKILL after 300ms"));
}

TEST_F(KillTest, GracefulKillAfterSignalSkipsTheSigterm) {
  ProcessPtr p = Ready("timer:t:run-2", "true");
  Killer k = mgr_->GracefulKillAfterSignal(log_.ctx, p->PID(), 200ms);
  ASSERT_TRUE(p->ExitCh().WaitFor(5s));
  EXPECT_EQ(p->KillSignal(), SIGKILL);
  EXPECT_TRUE(k.Escalated());
  EXPECT_TRUE(log_.Has(Format("service timer:t:run-2: skipping SIGTERM to pid %d", p->PID())));
}

TEST_F(KillTest, AnUntrackedPidIsNotSignalled) {
  Killer k = mgr_->GracefulKill(log_.ctx, 999999, 1s);
  EXPECT_FALSE(k.Waitable());
  EXPECT_FALSE(k.Escalated());
  EXPECT_TRUE(k.Done().Fired());
  k.Cancel();
  EXPECT_TRUE(
      log_.Has("pid 999999: tracked process identity unavailable, suppressing termination"));

  ProcessPtr p = Sh("service:gone", "exit 0");
  p->Wait();
  Killer gone = mgr_->GracefulKill(log_.ctx, p->PID(), 0s);
  EXPECT_FALSE(gone.Escalated());
  // The record's handle is closed once the exit is handled.
  EXPECT_EQ(p->Signal(SIGTERM).Text(),
            "signal process group: process identity unavailable: no such process");
}

TEST_F(KillTest, AnEscalationAfterTheExitReachesNoProcess) {
  ProcessPtr p = Sh("service:quick", "exec sleep 30");
  ASSERT_TRUE(p);
  Killer k = mgr_->GracefulKill(log_.ctx, p->PID(), 2s);
  ASSERT_TRUE(p->ExitCh().WaitFor(5s));
  // A newer child takes the collected child's PID, and with it the group ID
  // the escalation would signal.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << p->PID() - 1;
  }
  ProcessPtr reuse = Sh("service:new", "exec sleep 30");
  ASSERT_TRUE(reuse);
  if (reuse->PID() != p->PID()) GTEST_SKIP() << "the PID was not reused";
  if (k.Done().Fired()) GTEST_SKIP() << "the escalation came before the reuse";
  // Not cancelled: the escalation fires, proves nothing and sends nothing.
  ASSERT_TRUE(k.Done().WaitFor(10s));
  EXPECT_TRUE(log_.Has("service service:quick: escalating to SIGKILL after 2s"));
  EXPECT_EQ(p->KillSignal(), SIGTERM);
  // A SIGKILL from the escalation would be pending on the newer child by
  // now, ahead of this SIGTERM.
  ASSERT_FALSE(reuse->Signal(SIGTERM));
  reuse->Wait();
  EXPECT_EQ(reuse->KillSignal(), SIGTERM);
}

TEST_F(KillTest, AChildThatMovedToAnotherGroupIsRefused) {
  ProcessPtr host = Sh("service:host", "exec sleep 30");
  ASSERT_TRUE(host);
  auto moved = std::make_shared<hux::Signal>();
  ProcessPtr mover =
      Python("service:mover",
             Format("import os,time\nos.setpgid(0, %d)\nprint('moved', flush=True)\ntime.sleep(30)",
                    host->PGID()),
             [moved](const Process&, std::string_view, std::string_view line) {
               if (line == "moved") moved->Fire();
             });
  ASSERT_TRUE(mover);
  ASSERT_TRUE(moved->WaitFor(20s));

  Error err = mover->Signal(SIGKILL);
  EXPECT_EQ(err.Text(), Format("signal process group: process group changed from %d to %d: no "
                               "such process",
                               mover->PGID(), host->PGID()));
  Killer k = mgr_->GracefulKill(log_.ctx, mover->PID(), 0s);
  EXPECT_FALSE(k.Escalated());
  EXPECT_TRUE(
      log_.Has(Format("service service:mover: pid %d changed process group from %d to %d, "
                      "suppressing termination",
                      mover->PID(), mover->PGID(), host->PGID())));
  // Neither reached the host's group: a SIGKILL sent to it would be pending
  // on the host by now, ahead of this SIGTERM (which the mover gets too).
  ASSERT_FALSE(host->Signal(SIGTERM));
  host->Wait();
  EXPECT_EQ(host->KillSignal(), SIGTERM);
  kill(mover->PID(), SIGKILL);
  mover->Wait();
}

TEST_F(KillTest, ProcessGroupsZeroAndOneAreNeverSignalled) {
  for (int pgid : {0, 1, -3}) {
    Error err = internal::KillGroup(pgid, 0);
    EXPECT_EQ(err.Text(), Format("refusing to signal process group %d", pgid));
  }
}

TEST_F(KillTest, SettlingIgnoresANewerChildThatReusedARetiredPid) {
  ProcessPtr old = Sh("service:old", "exec sleep 30");
  ASSERT_TRUE(old);
  // A member of old's group whose parent, outside the group, collects it
  // itself: when it ends, the group empties without the manager seeing it.
  std::string member;
  std::mutex mu;
  auto joined = std::make_shared<hux::Signal>();
  ProcessPtr outsider =
      Python("service:outsider",
             Format("import os,time\n"
                    "pid = os.fork()\n"
                    "if pid == 0:\n"
                    "    os.setpgid(0, %d)\n"
                    "    time.sleep(30)\n"
                    "    os._exit(0)\n"
                    "print(pid, flush=True)\n"
                    "os.waitpid(pid, 0)\n"
                    "time.sleep(30)",
                    old->PGID()),
             [&, joined](const Process&, std::string_view, std::string_view line) {
               std::lock_guard<std::mutex> l(mu);
               member = std::string(line);
               joined->Fire();
             });
  ASSERT_TRUE(outsider);
  ASSERT_TRUE(joined->WaitFor(20s));
  int member_pid = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    member_pid = std::stoi(member);
  }
  ASSERT_TRUE(Eventually([&] { return getpgid(member_pid) == old->PGID(); }));
  // The leader exits while the member is there: retired.
  kill(old->PID(), SIGKILL);
  ASSERT_TRUE(old->ExitCh().WaitFor(5s));
  ASSERT_TRUE(mgr_->IsRetired(old->PID()));
  // The member ends and its own parent collects it, so the leader's PID can
  // be handed out again.
  kill(member_pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !ProcessGroupHasMembers(old->PGID()); }));
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << old->PID() - 1;
  }
  ProcessPtr reuse = Sh("service:new", "exec sleep 30");
  ASSERT_TRUE(reuse);
  if (reuse->PID() != old->PID()) GTEST_SKIP() << "the PID was not reused";

  mgr_->KillProcessGroupAndSettle(log_.ctx, old, "restart");
  EXPECT_FALSE(reuse->ExitCh().Fired());
  EXPECT_FALSE(mgr_->IsRetired(old->PID()));
  EXPECT_TRUE(log_.Has("(pid reused), suppressing cleanup on restart"));
  // A record that is no longer kept at all is not acted on either.
  mgr_->KillProcessGroupAndSettle(log_.ctx, old, "restart");
  EXPECT_TRUE(log_.Has(
      Format("process: nothing to clean up for pid %d on restart: its process group is gone",
             old->PID())));
  // Neither settle reached the newer child: a SIGKILL from either would be
  // pending on it by now, ahead of this SIGTERM.
  ASSERT_FALSE(reuse->Signal(SIGTERM));
  reuse->Wait();
  EXPECT_EQ(reuse->KillSignal(), SIGTERM);
  ASSERT_FALSE(outsider->Signal(SIGKILL));
  outsider->Wait();
}

TEST_F(KillTest, SettlingALiveProcessKillsItsWholeGroup) {
  ProcessPtr p = Ready("service:tree", "sleep 30 & sleep 30 & true");
  mgr_->KillProcessGroupAndSettle(log_.ctx, p->PID(), "ci-immediate-shutdown");
  EXPECT_TRUE(ListProcessGroupMembers(log_.ctx, p->PGID()).empty());
  ASSERT_TRUE(p->ExitCh().WaitFor(5s));
  EXPECT_EQ(p->KillSignal(), SIGKILL);
  EXPECT_TRUE(log_.Has("on ci-immediate-shutdown ("));
}

// The member left after the SIGKILL is a zombie that only its parent could
// collect: it has ended, so it is not reported as left over.
TEST_F(KillTest, SettlingALiveProcessReleasesTheRecordItsExitRetired) {
  ProcessPtr leader = Sh("service:leader", "exec sleep 30");
  ASSERT_TRUE(leader);
  // A member of the leader's group whose parent, outside the group, never
  // collects it: as a zombie it keeps the group from emptying.
  auto joined = std::make_shared<hux::Signal>();
  ProcessPtr outsider = Python("service:outsider",
                               Format("import os,time\n"
                                      "if os.fork() == 0:\n"
                                      "    os.setpgid(0, %d)\n"
                                      "    print('joined', flush=True)\n"
                                      "time.sleep(30)",
                                      leader->PGID()),
                               [joined](const Process&, std::string_view, std::string_view line) {
                                 if (line == "joined") joined->Fire();
                               });
  ASSERT_TRUE(outsider);
  ASSERT_TRUE(joined->WaitFor(20s));

  mgr_->KillProcessGroupAndSettle(log_.ctx, leader->PID(), "restart");
  EXPECT_TRUE(log_.Has(
      Format("process: cleaning up process group %d on restart (2 member(s): ", leader->PGID())))
      << log_.Text();
  std::vector<GroupMember> left = ListProcessGroupMembers(log_.ctx, leader->PGID());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].State, "Z");
  EXPECT_FALSE(log_.Has("member(s) after SIGKILL")) << log_.Text();
  // The leader's exit found the zombie and retired the record meanwhile.
  ASSERT_TRUE(leader->ExitCh().Fired());
  EXPECT_EQ(leader->KillSignal(), SIGKILL);
  EXPECT_FALSE(mgr_->IsRetired(leader->PID()));

  ASSERT_FALSE(outsider->Signal(SIGKILL));
  outsider->Wait();
}

// The end of a stop: the leader has gone on SIGTERM and a member is left.
// It gets until the stop time-out's end: one that ends on its own is never
// killed and the settle returns as soon as it has been collected; one that
// ignores SIGTERM is killed then, the clean-up line counting what was left.
// A caller's end cuts the wait short, kills nothing and keeps the record.
TEST_F(KillTest, SettlingAtTheEndOfAStopGivesTheMembersTheRestOfTheTimeOut) {
  struct Case {
    const char* name;
    const char* on_term;  // the member's handler
    Duration left;        // of the time-out when the settle begins
    bool cancelled;       // the caller's context has ended
    bool killed;
  };
  const Case cases[] = {
      // Ends once the settle has begun to wait for it (the test makes GO).
      {"ends-on-its-own",
       "lambda *a: ([time.sleep(0.01) for _ in iter(lambda: os.path.exists(GO), True)], "
       "os._exit(0))",
       30s, false, false},
      {"ignores", "signal.SIG_IGN", 600ms, false, true},
      {"cancelled", "signal.SIG_IGN", 30s, true, false},
  };
  char dir[] = "/tmp/hux-kill-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string go = Format("%s/go-%s", dir, tc.name);
    auto ready = std::make_shared<std::promise<int>>();
    ProcessPtr leader = Python(Format("service:%s", tc.name),
                               Format("import os,signal,sys,time\n"
                                      "GO = %q\n"
                                      "if os.fork() == 0:\n"
                                      "    signal.signal(signal.SIGTERM, %s)\n"
                                      "    print('member', os.getpid(), flush=True)\n"
                                      "    null = os.open('/dev/null', os.O_WRONLY)\n"
                                      "    os.dup2(null, 1)\n"
                                      "    os.dup2(null, 2)\n"
                                      "    while True: time.sleep(1)\n"
                                      "time.sleep(60)",
                                      go, tc.on_term),
                               [ready](const Process&, std::string_view, std::string_view line) {
                                 if (line.rfind("member ", 0) == 0)
                                   ready->set_value(std::stoi(std::string(line.substr(7))));
                               });
    ASSERT_TRUE(leader);
    std::future<int> member_pid = ready->get_future();
    ASSERT_EQ(member_pid.wait_for(20s), std::future_status::ready);
    const int member = member_pid.get();
    ASSERT_FALSE(leader->Signal(SIGTERM));
    ASSERT_TRUE(leader->ExitCh().WaitFor(10s));
    ASSERT_TRUE(mgr_->IsRetired(leader->PID()));

    auto [ctx, cancel] = WithCancel(log_.ctx);
    if (tc.cancelled) cancel();
    const std::string reason = Format("service \"%s\" stop", tc.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto [grace, end_grace] = WithDeadline(ctx, t0 + tc.left);
    std::atomic<bool> settled{false};
    std::thread release([&] {
      // The member may end only once the settle waits for it, so that the
      // wait is what sees it go.
      const std::string waits = Format("process: giving process group %d up to ", leader->PGID());
      if (Eventually([&] { return settled.load() || log_.Has(waits); }, 20s)) {
        std::ofstream(go).put('x');
      }
    });
    mgr_->KillProcessGroupAndSettle(ctx, leader, reason, grace);
    end_grace();
    settled.store(true);
    release.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (tc.cancelled) {
      EXPECT_LT(took, 10s);
      EXPECT_EQ(::kill(member, 0), 0);
      EXPECT_TRUE(mgr_->IsRetired(leader->PID()));
      mgr_->KillProcessGroupAndSettle(log_.ctx, leader, reason);
      EXPECT_FALSE(mgr_->IsRetired(leader->PID()));
      continue;
    }
    WaitResult r;
    ASSERT_TRUE(Eventually([&] { return mgr_->reaper().ReapedResult(member, &r); }));
    EXPECT_FALSE(mgr_->IsRetired(leader->PID()));
    const std::string line =
        Format("process: cleaning up process group %d on %s (1 member(s) left after ",
               leader->PGID(), reason);
    if (tc.killed) {
      EXPECT_GE(took, tc.left);
      EXPECT_TRUE(r.Signaled);
      EXPECT_EQ(r.Signal, SIGKILL);
      EXPECT_TRUE(log_.Has(line)) << log_.Text();
    } else {
      EXPECT_LT(took, 10s);  // not the whole time-out
      EXPECT_FALSE(r.Signaled);
      EXPECT_EQ(r.ExitCode, 0);
      EXPECT_FALSE(log_.Has(line)) << log_.Text();
      EXPECT_TRUE(log_.Has(Format("process: process group %d ended on its own on %s after ",
                                  leader->PGID(), reason)))
          << log_.Text();
    }
  }
  for (const Case& tc : cases) ::unlink(Format("%s/go-%s", dir, tc.name).c_str());
  ::rmdir(dir);
}

TEST(StopTest, WithoutChildren) {
  LogCapture log;
  auto mgr = NewManager();
  EXPECT_FALSE(mgr->Stop(log.ctx, 1s));  // not started: nothing to do
  ASSERT_FALSE(mgr->Start(log.ctx));
  // Nothing to wait for: the stop returns long before its grace period.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mgr->Stop(log.ctx, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(log.Has("survived grace timeout"));
  EXPECT_TRUE(log.Has("process: manager stopped"));
  EXPECT_FALSE(mgr->Stop(log.ctx, 5s));  // after a completed stop
  SpawnConfig c;
  c.ID = "late";
  c.Command = "/bin/true";
  Result<ProcessPtr> r = mgr->Spawn(log.ctx, c);
  EXPECT_TRUE(Is(r.error(), ErrManagerStopped()));
  EXPECT_EQ(r.error().Text(),
            "process: spawn failed: reserve process ID: process: manager stopped");
  EXPECT_FALSE(mgr->Start(log.ctx));  // a start after a stop does nothing
  EXPECT_TRUE(Is(mgr->Spawn(log.ctx, c).error(), ErrManagerStopped()));
}

TEST(StopTest, KillsWhatIgnoresSigtermAndSettlesRetiredGroups) {
  LogCapture log;
  auto mgr = NewManager();
  ASSERT_FALSE(mgr->Start(log.ctx));
  auto ready = std::make_shared<hux::Signal>();
  SpawnConfig stubborn;
  stubborn.ID = "service:stubborn";
  stubborn.Command = "/bin/sh";
  stubborn.Args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
  stubborn.Env = std::vector<std::string>{"PATH=/bin:/usr/bin"};
  stubborn.CaptureOutput = true;
  stubborn.OutputHandler = [ready](const Process&, std::string_view, std::string_view line) {
    if (line == "ready") ready->Fire();
  };
  Result<ProcessPtr> s = mgr->Spawn(log.ctx, stubborn);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_TRUE(ready->WaitFor(10s));
  SpawnConfig leaver;
  leaver.ID = "hook:init:leaver";
  leaver.Command = "/bin/sh";
  // Its background member ignores SIGTERM too, so only the settling kill ends it.
  leaver.Args = {"-c", "trap '' TERM; sleep 30 & exit 0"};
  leaver.Env = std::vector<std::string>{"PATH=/bin:/usr/bin"};
  Result<ProcessPtr> l = mgr->Spawn(log.ctx, leaver);
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*l)->ExitCh().WaitFor(5s));
  ASSERT_TRUE(mgr->IsRetired((*l)->PID()));

  auto start = std::chrono::steady_clock::now();
  Error a, b;
  std::thread second([&] {
    std::this_thread::sleep_for(50ms);
    b = mgr->Stop(log.ctx, 500ms);
  });
  a = mgr->Stop(log.ctx, 500ms);
  second.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(a) << a.Text();
  EXPECT_FALSE(b) << b.Text();
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ((*s)->KillSignal(), SIGKILL);
  EXPECT_TRUE(log.Has("process: 1 process(es) survived grace timeout, sending SIGKILL"));
  EXPECT_TRUE(log.Has("on grace-timeout-exceeded"));
  EXPECT_TRUE(
      log.Has(Format("process: cleaning up process group %d on manager-shutdown", (*l)->PGID())));
  EXPECT_TRUE(ListProcessGroupMembers(log.ctx, (*l)->PGID()).empty());
  EXPECT_EQ(mgr->RetiredCount(), 0u);
}

TEST(StopTest, ACancelledCallerStillGetsABoundedStop) {
  LogCapture log;
  auto mgr = NewManager();
  ASSERT_FALSE(mgr->Start(log.ctx));
  SpawnConfig c;
  c.ID = "service:sleep";
  c.Command = "/bin/sleep";
  c.Args = {"30"};
  c.Env = std::vector<std::string>{};
  Result<ProcessPtr> p = mgr->Spawn(log.ctx, c);
  ASSERT_TRUE(p.ok());
  auto [ctx, cancel] = WithCancel(log.ctx);
  cancel();
  Error err = mgr->Stop(ctx, 2s);
  EXPECT_EQ(err.Text(), "process: shutdown completed after caller cancellation: context canceled");
  EXPECT_EQ((*p)->KillSignal(), SIGTERM);
}

}  // namespace
}  // namespace hux::process
