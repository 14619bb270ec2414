// The hook-stage driver over real hook scripts, run by the real hook runner
// and process manager (which reaps with wait4(-1)): in a PID namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "authtoken/authtoken.h"
#include "daemon/exit_codes.h"
#include "daemon/hookstages.h"
#include "daemon/test_support.h"
#include "hooks/test_fixture.h"
#include "process/manager.h"
#include "quillet/quillet.h"
#include "support/files.h"

namespace hux::daemon {
namespace {

using hooks::testing::TempDir;
using namespace std::chrono_literals;

using hux::testing::ReadFile;

// Each test writes hook scripts into a temporary configuration directory, runs the driver over
// them, and judges the run by three records: the trace file the hooks append to, the captured log
// text and the captured event lines.
class HookStagesTest : public ::testing::Test {
 protected:
  // The order counts: the context carries the log writer and has to exist before the manager
  // starts with it, and the executor is given the running manager. An absent Error converts to
  // false, hence ASSERT_FALSE for a start that worked.
  void SetUp() override {
    ctx_ = testing::TextLogContext(log_);
    pm_ = process::NewManager();
    ASSERT_FALSE(pm_->Start(ctx_));
    hooks::ExecutorConfig cfg;
    cfg.ConfigDir = conf_.path();
    cfg.ProcessMgr = pm_;
    cfg.Registry = authtoken::NewRegistry();
    auto ex = hooks::NewExecutor(cfg);
    ASSERT_TRUE(ex.ok());
    executor_ = *ex;
    // The driver discovers hooks through opts_, while the executor has its own copy of the
    // directory in cfg; both must name the same place.
    opts_.ConfigDir = conf_.path();
    opts_.EventCallback = events_.Callback();
  }
  void TearDown() override { (void)pm_->Stop(ctx_, 2s); }

  // A hook that appends its stage and name to the trace file.
  void TraceHook(const std::string& rel, const std::string& extra = "") {
    // The trace line is written before extra runs, so a hook that fails, sleeps or is killed in
    // extra still shows that it was started.
    conf_.Script(
        rel, "echo \"$HUX_HOOK_STAGE/$HUX_HOOK_NAME\" >> '" + (conf_ / "trace") + "'\n" + extra);
  }
  // The tests that expect "" rely on a missing trace file reading as empty.
  std::string Trace() const { return ReadFile(conf_ / "trace"); }
  std::vector<std::string> Events() const { return events_.Lines(); }
  bool Logged(const std::string& text) const {
    return log_->Text().find(text) != std::string::npos;
  }

  TempDir conf_;
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
  Context ctx_;
  std::shared_ptr<process::Manager> pm_;
  std::shared_ptr<hooks::Executor> executor_;
  Options opts_;
  testing::EventLines events_;
};

// The scripts are created out of order on purpose: the trace must follow the stage order and,
// inside init, the names (10-a before 20-b).
TEST_F(HookStagesTest, StagesInOrderTestStagesOnlyInCI) {
  TraceHook("pre-exec.d/10-last");
  TraceHook("init.d/20-b");
  TraceHook("init.d/10-a");
  TraceHook("pre-init.d/10-first");
  TraceHook("pre-init-tests.d/10-t");
  TraceHook("pre-exec-tests.d/10-t");

  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(ctx_, *executor_, nullptr, opts_)), 0);
  EXPECT_EQ(Trace(), "pre-init/10-first\ninit/10-a\ninit/20-b\npre-exec/10-last\n");
  // A skipped stage must leave no line at all, not even one about zero hooks.
  EXPECT_FALSE(Logged("pre-init-tests")) << log_->Text();
  EXPECT_TRUE(Logged("INFO    Hook init/10-a starting"));
  EXPECT_TRUE(Logged("INFO    Hook init/10-a completed ("));
  EXPECT_TRUE(Logged("INFO    Hook stage init completed (2 hooks, "));

  std::vector<std::string> ev = Events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0], R"(hook.stage.start {"stage":"pre-init","hooks_count":1,"hooks":["10-first"]})");
  EXPECT_EQ(ev[1], R"(hook.start {"stage":"pre-init","hook":"10-first"})");
  // rfind with position 0 is a prefix test; the duration that follows differs from run to run, so
  // it can't be compared.
  EXPECT_EQ(ev[2].rfind(R"(hook.complete {"stage":"pre-init","hook":"10-first","exit_code":0,)"
                        R"("duration_ms":)",
                        0),
            0u)
      << ev[2];
  EXPECT_EQ(ev[3].rfind(R"(hook.stage.complete {"stage":"pre-init","duration_ms":)", 0), 0u);
  // A stage with one hook gives four events: stage start, hook start, hook complete, stage
  // complete. Three stages make 12, and the second hook of init adds two more, 14 in all.
  EXPECT_EQ(ev.size(), 3u * 4 + 2 * 1);  // three stages of one or two hooks

  // CI mode runs all five, announcing each.
  std::remove((conf_ / "trace").c_str());
  // Hooks append to the trace, so it was removed above; the log is emptied too, or lines of the
  // first run could satisfy the checks below.
  log_->Clear();
  opts_.CIMode = true;
  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(ctx_, *executor_, nullptr, opts_)), 0);
  EXPECT_EQ(Trace(),
            "pre-init-tests/10-t\npre-init/10-first\ninit/10-a\ninit/20-b\n"
            "pre-exec-tests/10-t\npre-exec/10-last\n");
  EXPECT_TRUE(Logged("INFO    CI mode: executing pre-init-tests.d hooks\n"));
  EXPECT_TRUE(Logged("INFO    CI mode: executing pre-exec.d hooks\n"));
}

TEST_F(HookStagesTest, EmptyAndMissingStages) {
  // init.d exists but is empty, while the other two directories are missing; both cases must count
  // as zero hooks and not as a failed discovery.
  conf_.Mkdir("init.d");
  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(ctx_, *executor_, nullptr, opts_)), 0);
  for (const char* stage : {"pre-init", "init", "pre-exec"}) {
    EXPECT_TRUE(Logged(std::string("INFO    Hook stage ") + stage + " completed (0 hooks)\n"))
        << stage;
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(HookStagesTest, FirstFailureEndsTheRun) {
  TraceHook("init.d/10-fails", "exit 1");
  TraceHook("init.d/20-never");
  TraceHook("pre-exec.d/10-never");

  Error err = runHookStage(ctx_, *executor_, "init", opts_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrHookFailed()));
  EXPECT_EQ(err.Text(), "execute hook " + (conf_ / "init.d/10-fails") +
                            " in stage init: hook failed: 10-fails in stage init (exit code 1)");
  EXPECT_TRUE(Logged("ERROR   Hook 10-fails failed in stage init (exit=1)\n")) << log_->Text();
  std::vector<std::string> ev = Events();
  // Stage start, hook start, hook failed, stage failed: there is no complete event, and 20-never
  // adds nothing.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].rfind(R"(hook.failed {"stage":"init","hook":"10-fails","exit_code":1,)"
                        R"("duration_ms":)",
                        0),
            0u)
      << ev[2];
  // The script exited by itself, so the runner reports no error and only the exit code tells of
  // the failure.
  EXPECT_NE(ev[2].find(R"(,"error":""})"), std::string::npos) << ev[2];
  EXPECT_EQ(ev[3],
            R"(hook.stage.failed {"stage":"init","hook":"10-fails","exit_code":1,"error":""})");

  // The driver closes the hook notify socket after a failed stage.
  std::remove((conf_ / "trace").c_str());
  events_.Clear();
  auto sock = notify::NewSocket(conf_.path(), nullptr);
  ASSERT_FALSE(sock->Start(ctx_));
  // pre-init has no directory and passes, then init fails and ends the run with 4; the trace below
  // shows that pre-exec was not reached.
  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(ctx_, *executor_, sock, opts_)), 4);
  EXPECT_EQ(Trace(), "init/10-fails\n");
  EXPECT_FALSE(hux::testing::Exists(sock->Path()));
  EXPECT_EQ(events_.First("notify.socket.closed"),
            "notify.socket.closed {\"path\":\"" + sock->Path() + "\"}");

  // CI mode logs the stage's failure once more.
  log_->Clear();
  opts_.CIMode = true;
  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(ctx_, *executor_, nullptr, opts_)), 4);
  EXPECT_TRUE(Logged("ERROR   CI mode: init.d hooks failed: execute hook " +
                     (conf_ / "init.d/10-fails") + " in stage init: hook failed"))
      << log_->Text();
}

TEST_F(HookStagesTest, KilledHookCarriesItsError) {
  // The shell kills itself, so there is no exit status of its own: the result carries -1 and an
  // error.
  conf_.Script("init.d/10-killed", "kill -KILL $$");
  Error err = runHookStage(ctx_, *executor_, "init", opts_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrHookFailed()));
  // The log line carries both the exit code and the runner's error.
  EXPECT_TRUE(Logged("ERROR   Hook 10-killed failed in stage init (exit=-1): ")) << log_->Text();
  std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 4u);
  // The error's wording is left open here; it only must not be empty.
  EXPECT_EQ(ev[3].find(R"("error":"")"), std::string::npos) << ev[3];
}

// A hook that no exec takes (here, for a published entry longer than the
// kernel passes) never ran: its line says so instead of showing an exit code.
TEST_F(HookStagesTest, HookThatCouldNotStart) {
  TraceHook("init.d/10-never");
  // Linux refuses a single argument or environment string above 128 KiB (131072 bytes with 4 KiB
  // pages). At 200000 bytes the value makes the exec fail before the script's first line, so the
  // trace stays empty.
  executor_->GetEnvMaps()->SetHookEnv("BIG", std::string(200000, 'a'));
  Error err = runHookStage(ctx_, *executor_, "init", opts_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrHookFailed()));
  EXPECT_EQ(Trace(), "");
  EXPECT_TRUE(Logged("ERROR   Hook 10-never failed in stage init: could not start: start hook: "))
      << log_->Text();
  EXPECT_FALSE(Logged("(exit=")) << log_->Text();
}

TEST_F(HookStagesTest, EndOfTheDaemonContext) {
  // The first hook ends the context (as SIGTERM would) and runs on; the
  // second never starts.
  TraceHook("init.d/10-slow", "sleep 30");
  TraceHook("init.d/20-never");
  auto [dctx, cancel] = WithCancel(ctx_);
  // Cancelling waits for the trace line, so the hook is surely running by then. Should the line
  // not come, the jthread's destructor requests a stop, which ends the loop before the join.
  std::jthread stopper([this, cancel = cancel](std::stop_token st) {
    while (!st.stop_requested() && Trace().empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = runHookStage(dctx, *executor_, "init", opts_);
  ASSERT_TRUE(err);
  EXPECT_EQ(Trace(), "init/10-slow\n");
  // The running hook is ended by the context and fails.
  EXPECT_TRUE(Is(err, ErrHookFailed())) << err.Text();
  // The script sleeps 30 s, so returning in under 10 s shows that the context cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Ended before a hook: the stage fails without running it.
  std::remove((conf_ / "trace").c_str());
  // dctx has ended by now, so the loop fails at its check before the first hook and no script adds
  // to the removed trace.
  err = runHookStage(dctx, *executor_, "init", opts_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "context canceled: context canceled");
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(dctx, *executor_, nullptr, opts_)), 4);

  // Ended, but every remaining stage is empty: nothing fails.
  TempDir empty;
  opts_.ConfigDir = empty.path();
  // Discovery ignores the ended context and the check sits inside the hook loop, so with no hooks
  // nothing looks at it.
  EXPECT_EQ(ExitCodeOf(runPreServiceHooks(dctx, *executor_, nullptr, opts_)), 0);
}

TEST_F(HookStagesTest, DiscoveryFailure) {
  TraceHook("init.d/10-real");
  // One symbolic link among the entries fails the discovery of the whole stage: even the valid
  // 10-real does not run.
  conf_.Symlink(conf_ / "init.d/10-real", "init.d/20-link");
  events_.Clear();
  Error err = runHookStage(ctx_, *executor_, "init", opts_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDiscoverHooks()));
  EXPECT_EQ(err.Text().rfind("discover hooks: discover hooks for stage init: ", 0), 0u)
      << err.Text();
  EXPECT_TRUE(Logged("ERROR   Hook discovery failed for stage init: ")) << log_->Text();
  EXPECT_EQ(Trace(), "");
  std::vector<std::string> ev = Events();
  // Discovery comes before the stage start event, so the failure is the only event.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rfind(R"(hook.stage.failed {"stage":"init","error":")", 0), 0u) << ev[0];
}

}  // namespace
}  // namespace hux::daemon
