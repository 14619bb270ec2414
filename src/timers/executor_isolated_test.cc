// The run executor with real children, started through a real process
// manager (which reaps any child: hence the isolated executable).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include "quillet/quillet.h"
#include "support/files.h"
#include "timers/executor.h"
#include "timers/test_support.h"

namespace hux::timers {
namespace {

using ::testing::Contains;
using testing::EventLog;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Fixture for runs with real children. The base supplies the process manager mgr_ and the scratch
// directory dir_. A held child and its test talk through two marker files there: the child creates
// "started", and the test creates "release".
class ExecutorIsolatedTest : public testing::ManagerTest {
 protected:
  // The 300ms is the grace between SIGTERM and SIGKILL, and the timing checks below count on it. A
  // null registry means that runs get no token.
  std::unique_ptr<Executor> Make(std::shared_ptr<authtoken::Registry> registry = nullptr) {
    auto ex = NewExecutor(events_.Callback(), mgr_, std::move(registry), ExecutorOptions{300ms});
    EXPECT_TRUE(ex.ok());
    return ex.ok() ? std::move(*ex) : nullptr;
  }

  // The name is copied into the state first and only then moved into its Config, so the two lines
  // cannot be swapped. The script is one argument to "sh -c", so redirections, traps and $$ belong
  // to that shell.
  static TimerState Sh(std::string name, std::string script) {
    TimerState st;
    st.Name = name;
    st.Config.Name = std::move(name);
    st.Config.Command = "/bin/sh";
    st.Config.Args = {"-c", std::move(script)};
    st.Config.ApplyDefaults();
    return st;
  }

  // A script that marks its start and then waits for the release file.
  std::string Held(std::string_view extra = "") {
    // Whatever is in extra has finished before "started" appears, so a test that saw the mark may
    // rely on it: the environment file is complete, or the trap is set.
    return Format("%s touch %s; while [ ! -e %s ]; do sleep 0.01; done", extra, dir_ / "started",
                  dir_ / "release");
  }
  bool WaitStarted() {
    return WaitUntil([&] { return access((dir_ / "started").c_str(), F_OK) == 0; });
  }
  void Release() { dir_.Write("release", ""); }
  // Releases the held child when a failed assertion leaves the test early,
  // so that waiting for the run cannot hang. Declare it after the run.
  struct ReleaseOnExit {
    ExecutorIsolatedTest* t;
    // Locals are destroyed in reverse order, and the future of std::async blocks in its destructor
    // until the run ends. Declared after that future, this object writes the file first. Writing
    // it a second time after a normal Release changes nothing.
    ~ReleaseOnExit() { t->Release(); }
  };

  std::string Read(std::string_view rel) { return hux::testing::ReadFile(dir_ / rel); }

  EventLog events_;
  // Must stay above ctx_, whose initializer uses it: members are initialized in the order they are
  // declared.
  std::shared_ptr<quillet::StringWriter> out_ = quillet::NewStringWriter();
  Context ctx_ = quillet::ContextWithOutput(Background(), out_);
};

TEST_F(ExecutorIsolatedTest, Outcomes) {
  auto ex = Make();
  struct Case {
    const char* what;
    TimerState state;
    int want_code;
    std::string want_err;  // the error Execute returns; empty: none
    const Error* sentinel;
  };
  // Kept out of the table because a failed spawn has other results: no start event and no
  // completion line.
  TimerState missing = Sh("t", "");
  missing.Config.Command = "/nonexistent/hux-timer-cmd";
  // In the last case the shell kills itself. Its exit code stays 0 and only the error tells that
  // the run failed, so a caller has to look at both.
  const Case cases[] = {
      {"exit 0", Sh("t", "exit 0"), 0, "", nullptr},
      {"exit 3", Sh("t", "exit 3"), 3, "execute timer \"t\" instance 1: non-zero exit: 3",
       &ErrNonZeroExit()},
      {"killed", Sh("t", "kill -KILL $$"), 0,
       "execute timer \"t\" instance 1: killed by signal: killed", &ErrKilledBySignal()},
  };
  for (const Case& c : cases) {
    // The output is shared by the cases; without this a line from an earlier case could satisfy a
    // later check.
    out_->Clear();
    auto [result, err] = ex->Execute(ctx_, c.state, 1, WallTime{}, {}, {});
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->ExitCode, c.want_code) << c.what;
    EXPECT_GT(result->Duration, Duration::zero()) << c.what;
    EXPECT_EQ(err ? err.Text() : "", c.want_err) << c.what;
    // The sentinel must be found both in the returned error and in the one stored in the result.
    // The completion line prints the stored one.
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, *c.sentinel)) << c.what;
      EXPECT_TRUE(Is(result->Err, *c.sentinel)) << c.what;
      EXPECT_THAT(
          out_->Text(),
          HasSubstr(Format("timer \"t\" (instance 1) completed with exit code %d (duration: ",
                           c.want_code)));
      EXPECT_THAT(out_->Text(), HasSubstr(Format(", error: %s)", result->Err.Text())));
    } else {
      EXPECT_FALSE(result->Err);
      EXPECT_THAT(out_->Text(), HasSubstr("timer \"t\" (instance 1) completed with exit code 0 "
                                          "(duration: "));
    }
    EXPECT_THAT(out_->Text(), HasSubstr("starting timer \"t\" (instance 1, PID ")) << c.what;
  }
  // One start event for each of the three cases, failed ones included. The same count is checked
  // again after the failed spawn.
  EXPECT_EQ(events_.Count("timer.started"), 3u);

  // A failed spawn: at once, no event, no completion line.
  out_->Clear();
  // Even without a child there is a result, with exit code -1, and the error matches both the
  // executor's sentinel and the process manager's.
  auto [result, err] = ex->Execute(ctx_, missing, 1, WallTime{}, {}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, -1);
  EXPECT_TRUE(Is(err, ErrStartFailed()));
  EXPECT_TRUE(Is(err, process::ErrSpawnFailed()));
  EXPECT_THAT(err.Text(), StartsWith("failed to start process: "));
  EXPECT_EQ(events_.Count("timer.started"), 3u);
  EXPECT_THAT(out_->Text(), Not(HasSubstr("completed with exit code")));
}

TEST_F(ExecutorIsolatedTest, EnvironmentTokenIdsAndOutput) {
  auto registry = authtoken::NewRegistry();
  auto ex = Make(registry);
  // The script saves its environment and writes one line to stdout and one to stderr before it
  // marks its start, so the file can be read while the child still runs.
  TimerState st = Sh("a", Held(Format("env > %s; echo hello; echo oops >&2;", dir_ / "env")));
  st.Config.EnvAllowSysList = {"SYS_*"};
  const EnvMap sys = {{"SYS_A", "a"}, {"HIDDEN", "h"}};

  // Execute returns only when the child has ended, so it runs on another thread while the test
  // looks at the live process.
  auto run =
      std::async(std::launch::async, [&] { return ex->Execute(ctx_, st, 5, WallTime{}, sys, {}); });
  ReleaseOnExit release_a{this};
  ASSERT_TRUE(WaitStarted());

  // While it runs: its process record (the child may run before the
  // manager has listed it) and a valid token.
  std::vector<process::ProcessPtr> procs;
  ASSERT_TRUE(WaitUntil([&] { return !(procs = mgr_->ListByKind("timer")).empty(); }));
  ASSERT_EQ(procs.size(), 1u);
  // The two numbers differ on purpose: the ID holds the executor's own run counter (1, its first
  // run), the stage holds the instance passed to Execute (5).
  EXPECT_EQ(procs[0]->ID(), "timer:a:run-1");
  EXPECT_EQ(procs[0]->Stage(), "run-5");
  EXPECT_EQ(procs[0]->Name(), "a");
  const std::string env = Read("env");
  EXPECT_THAT(env, HasSubstr("SYS_A=a\n"));
  EXPECT_THAT(env, Not(HasSubstr("HIDDEN")));
  EXPECT_THAT(env, HasSubstr("HUX_TIMER_NAME=a\n"));
  EXPECT_THAT(env, HasSubstr("HUX_TIMER_INSTANCE=5\n"));
  const size_t at = env.find("HUX_TOKEN=");
  ASSERT_NE(at, std::string::npos);
  // "HUX_TOKEN=" is 10 characters long. With the name at 100 and the line end at 150, the token
  // starts at 110 and is 50 - 10 = 40 characters long.
  const std::string token = env.substr(at + 10, env.find('\n', at) - at - 10);
  auto payload = registry->Verify(token);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(*payload, (authtoken::Payload{"timer", "a", ""}));

  Release();
  auto [result, err] = run.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(registry->Verify(token).ok());  // revoked once the child has gone
  EXPECT_THAT(out_->Text(), HasSubstr("[timer:a] hello"));
  EXPECT_THAT(out_->Text(), HasSubstr("[timer:a] oops"));
  // Lines from stdout are logged at INFO and lines from stderr at WARN. The token must not show up
  // in any line, whatever its source.
  for (const std::string& line : out_->Lines()) {
    if (line.find("[timer:a] hello") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("INFO"));
    }
    if (line.find("[timer:a] oops") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("WARN"));
    }
    EXPECT_THAT(line, Not(HasSubstr(token)));
  }
  auto started = events_.OfType("timer.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Data["name"], "a");
  EXPECT_EQ(started[0].Data["instance"], 5);
  // procs still holds the process record after the run has ended, so its PID can be compared here.
  EXPECT_EQ(started[0].Data["pid"], procs[0]->PID());

  // The next run, of another timer: the run counter spans all timers.
  std::remove((dir_ / "started").c_str());
  // Both marks must go before the next run: an old "started" would end the wait at once, and an
  // old "release" would let the child exit before it is looked at.
  std::remove((dir_ / "release").c_str());
  TimerState b = Sh("b", Held());
  auto run_b =
      std::async(std::launch::async, [&] { return ex->Execute(ctx_, b, 1, WallTime{}, {}, {}); });
  ReleaseOnExit release_b{this};
  ASSERT_TRUE(WaitStarted());
  ASSERT_TRUE(WaitUntil([&] { return !(procs = mgr_->ListByKind("timer")).empty(); }));
  ASSERT_EQ(procs.size(), 1u);
  // The second run of this executor, though it is instance 1 of timer b.
  EXPECT_EQ(procs[0]->ID(), "timer:b:run-2");
  EXPECT_EQ(procs[0]->Stage(), "run-1");
  Release();
  run_b.get();
}

TEST_F(ExecutorIsolatedTest, NoRegistryNoToken) {
  auto ex = Make();
  TimerState st = Sh("t", Format("env > %s", dir_ / "env"));
  // No need to hold this child: once Execute has returned, the environment file is complete.
  auto [result, err] = ex->Execute(ctx_, st, 1, WallTime{}, {}, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(Read("env"), Not(HasSubstr("HUX_TOKEN")));
}

// The maximum run time counts from the spawn, so the child's SIGTERM trap may
// come too late on a busy machine; the child marks that it was in place, and
// a run whose trap came after the SIGTERM (no mark) is tried again with a
// longer maximum.
TEST_F(ExecutorIsolatedTest, RuntimeMaxEscalatesToSigkill) {
  auto ex = Make();
  const std::string trapped = dir_ / "trapped";
  bool escalated = false;
  for (Duration runtime_max : {Duration(200ms), Duration(2s), Duration(10s)}) {
    SCOPED_TRACE(FormatDuration(runtime_max));
    // The mark is made after the trap, so its presence proves that SIGTERM was already ignored. An
    // ignored signal stays ignored in the commands the shell starts, so sleep does not end on it
    // either.
    TimerState st = Sh("t", "trap '' TERM; touch " + trapped + "; sleep 30");
    st.Config.RuntimeMax = runtime_max;
    const auto t0 = std::chrono::steady_clock::now();
    auto [result, err] = ex->Execute(ctx_, st, 1, WallTime{}, {}, {});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ExitCode, -1);
    EXPECT_EQ(err.Text(), "execute timer \"t\" instance 1: runtime max exceeded");
    EXPECT_TRUE(Is(err, ErrRuntimeMaxExceeded()));
    // Execute returns only after the killed child has left the manager's list.
    EXPECT_TRUE(mgr_->ListByKind("timer").empty());
    // No mark means that SIGTERM ended the child before the trap was set, so this try says nothing
    // about the escalation.
    if (access(trapped.c_str(), F_OK) != 0) continue;
    escalated = true;
    // For the first try that is at least 200ms + 300ms = 500ms. The longest try needs about 10.3s,
    // still below the 20s limit, while the child by itself would sleep for 30s.
    EXPECT_GE(took, runtime_max + 300ms);  // the maximum run time, then the whole grace
    EXPECT_LT(took, 20s);                  // not the child's own end
    break;
  }
  EXPECT_TRUE(escalated) << "the child never set its trap in time";
}

TEST_F(ExecutorIsolatedTest, ContextEndEndsTheRun) {
  auto ex = Make();
  auto [ctx, cancel] = WithCancel(ctx_);
  // The trap is set before the start mark, so after WaitStarted the SIGTERM sent on cancellation
  // has no effect and only SIGKILL can end the child.
  TimerState st = Sh("t", Held("trap '' TERM;"));
  auto run =
      std::async(std::launch::async, [&] { return ex->Execute(ctx, st, 1, WallTime{}, {}, {}); });
  ReleaseOnExit release{this};
  ASSERT_TRUE(WaitStarted());
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto [result, err] = run.get();
  // The bound lies 50ms below the grace of 300ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // SIGKILL after the grace
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, -1);
  EXPECT_EQ(err.Text(), "execute timer \"t\" instance 1: context canceled: context canceled");
  // The error matches the timer package's sentinel and the general one for cancellation, which is
  // why its text names the cause twice.
  EXPECT_TRUE(Is(err, ErrContextCanceled()));
  EXPECT_TRUE(Is(err, ErrCanceled()));
}

TEST_F(ExecutorIsolatedTest, StopAllKillsWhatIsLeft) {
  auto ex = Make();
  process::SpawnConfig sc;
  // Spawned through the manager directly but with the kind and ID form of a timer run, so StopAll
  // finds a child that no Execute is waiting for.
  sc.ID = "timer:left:run-9";
  sc.Kind = "timer";
  sc.Name = "left";
  sc.Command = "/bin/sh";
  sc.Args = {"-c", "trap '' TERM; sleep 30"};
  auto proc = mgr_->Spawn(Background(), sc);
  ASSERT_TRUE(proc.ok()) << proc.error().Text();

  const auto t0 = std::chrono::steady_clock::now();
  ex->StopAll(ctx_);
  // Well below the 30s the child would sleep, so it was StopAll that ended it. The exit signal
  // below has already fired when StopAll returns.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE((*proc)->ExitCh().Fired());
  EXPECT_TRUE((*proc)->WasSignaled());
  EXPECT_THAT(out_->Text(), HasSubstr("StopAll invoked with 1 timer(s) still running; expected "
                                      "wg.Wait() to complete first"));
}

}  // namespace
}  // namespace hux::timers
