// Runs real hook scripts through a real process manager. The manager reaps
// with wait4(-1) and signals process groups, so these cases run in a PID
// namespace of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "authtoken/authtoken.h"
#include "hooks/executor.h"
#include "process/manager.h"
#include "quillet/quillet.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hux::hooks {
namespace {

using hux::testing::Eventually;
using hux::testing::Exists;
using hux::testing::ReadFile;
using hux::testing::TempDir;
using namespace std::chrono_literals;

// NAME=VALUE lines of an env(1) dump, each name with all its values in order.
std::map<std::string, std::vector<std::string>> ParseEnv(const std::string& text) {
  // All values of a name are kept, not just the last, so that a test can tell one entry from
  // several.
  std::map<std::string, std::vector<std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // A last line without a newline ends at the end of the text; i then becomes size + 1 and the
    // loop stops.
    if (j == std::string::npos) j = text.size();
    const std::string line = text.substr(i, j - i);
    const size_t eq = line.find('=');
    // Split at the first '=', so "H=a=b" gives H and "a=b". Lines without '=' are dropped.
    if (eq != std::string::npos) out[line.substr(0, eq)].push_back(line.substr(eq + 1));
    i = j + 1;
  }
  return out;
}

// Gives each case its own configuration directory, token registry and running process manager,
// with the log captured in memory. Cases write scripts below conf_, make an executor with
// MakeExecutor and run hooks through it with ctx_.
class ExecutorTest : public ::testing::Test {
 protected:
  // Changes to the daemon's own environment, made before any thread starts.
  virtual void PrepareEnvironment() {}

  // The environment is prepared first: the manager is not yet running, and an executor copies the
  // environment when it is made, so a later change would not reach its hooks.
  void SetUp() override {
    PrepareEnvironment();
    log_ = quillet::NewStringWriter();
    ctx_ = quillet::ContextWithLevel(quillet::ContextWithOutput(Background(), log_),
                                     quillet::Level::kTrace);
    manager_ = process::NewManager();
    // An Error converts to true when it is set, so false means the manager started.
    ASSERT_FALSE(manager_->Start(ctx_));
    registry_ = authtoken::NewRegistry();
  }
  void TearDown() override { (void)manager_->Stop(ctx_, 2s); }

  // The flags leave out optional settings, so a case can show what hooks receive without them. On
  // failure the expectation is recorded and null is returned.
  std::shared_ptr<Executor> MakeExecutor(bool with_registry = true, bool with_paths = true,
                                         bool debug = false) {
    ExecutorConfig config;
    config.ConfigDir = conf_.path();
    config.ProcessMgr = manager_;
    if (with_registry) config.Registry = registry_;
    if (with_paths) {
      config.NotifySocketPath = "/run/test/huxd-notify.sock";
      config.SocketPath = "/run/test/huxd.sock";
      config.CISocketPath = "/run/test/huxd-ci.sock";
    }
    config.DebugHooks = debug;
    Result<std::shared_ptr<Executor>> exec = NewExecutor(config);
    EXPECT_TRUE(exec.ok()) << exec.error().Text();
    return exec.ok() ? *exec : nullptr;
  }

  // Declared first and so destroyed last, after the manager and the registry.
  TempDir conf_;
  std::shared_ptr<quillet::StringWriter> log_;
  Context ctx_;
  std::shared_ptr<process::Manager> manager_;
  std::shared_ptr<authtoken::Registry> registry_;
};

// Three runs over two stages: the exit code decides pass or fail, and each run counts once in the
// total and once in its stage.
TEST_F(ExecutorTest, ExitCodesAndStatistics) {
  auto exec = MakeExecutor();
  const std::string ok = conf_.Script("init.d/10-ok", "exit 0");
  const std::string three = conf_.Script("init.d/20-three", "exit 3");
  // The same base name as the first hook but another stage, so the counts must be kept apart by
  // stage, not by hook.
  const std::string pre = conf_.Script("pre-init.d/10-ok", "exit 0");

  HookResult r = exec->ExecuteHook(ctx_, "init", ok);
  EXPECT_EQ(r.Hook, "10-ok");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_FALSE(r.Failed());
  EXPECT_GT(r.Duration, 0ns);

  r = exec->ExecuteHook(ctx_, "init", three);
  EXPECT_EQ(r.Hook, "20-three");
  EXPECT_EQ(r.ExitCode, 3);
  // A nonzero exit is not an error of the runner: Err stays empty and Failed() goes by the code
  // alone.
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_TRUE(r.Failed());
  EXPECT_TRUE(r.Started);

  r = exec->ExecuteHook(ctx_, "pre-init", pre);
  EXPECT_FALSE(r.Failed());

  const HookStats total = exec->GetStats();
  EXPECT_EQ(total.Total, 3);
  EXPECT_EQ(total.Passed, 2);
  EXPECT_EQ(total.Failed, 1);
  std::map<Stage, HookStageStats> stages;
  // Keyed by stage, because the getter promises no order.
  for (const HookStageStats& s : exec->GetAllStageStats()) stages[s.Stage] = s;
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages["init"].Total, 2);
  EXPECT_EQ(stages["init"].Passed, 1);
  EXPECT_EQ(stages["init"].Failed, 1);
  EXPECT_GT(stages["init"].Duration, 0ns);
  EXPECT_NE(stages["init"].LastRun, WallTime{});
  EXPECT_EQ(stages["pre-init"].Total, 1);
  EXPECT_EQ(stages["pre-init"].Passed, 1);
}

TEST_F(ExecutorTest, HookKilledBySignal) {
  auto exec = MakeExecutor();
  // $$ is the script's own shell. The sleep is reached only if the signal does not end it, and the
  // run would then exit with 0 and fail the checks.
  const std::string hook = conf_.Script("init.d/10-term", "kill -TERM $$\nsleep 5");
  HookResult r = exec->ExecuteHook(ctx_, "init", hook);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(Is(r.Err, ErrHookKilledBySignal()));
  EXPECT_EQ(r.Err.Text(), "hook killed by signal: terminated");
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(exec->GetStats().Failed, 1);
}

// Ending the context must kill the hook's background child as well as its shell, and do so
// promptly.
TEST_F(ExecutorTest, CancelKillsTheHooksProcessGroup) {
  auto exec = MakeExecutor();
  const std::string started = conf_ / "started";
  // The child's PID is written to a temporary file and renamed, so once "started" exists it is
  // complete. The final wait keeps the shell alive until the kill.
  const std::string hook =
      conf_.Script("pre-exec.d/10-sleep", "sleep 30 &\necho $! > " + started + ".tmp && mv " +
                                              started + ".tmp " + started + "\nwait");
  auto [ctx, cancel] = WithCancel(ctx_);
  // ExecuteHook blocks this thread, so the cancel has to come from another. It is sent even if the
  // file never appears, which keeps the case from waiting for the full sleep.
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return Exists(started); });
    cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  HookResult r = exec->ExecuteHook(ctx, "pre-exec", hook);
  canceller.join();
  // Well under the child's 30 seconds, so the run was cut short and did not simply finish.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err.Text(), "hook killed by signal: killed");
  // The hook's background child went with its group.
  const std::string pid = ReadFile(started);
  ASSERT_FALSE(pid.empty());
  const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  // An empty read means the process is gone. Otherwise the state letter follows the command name's
  // closing parenthesis, and Z marks a zombie: dead but not yet reaped. Reaping may lag behind the
  // return, hence the polling.
  EXPECT_TRUE(Eventually([&] {
    const std::string s = ReadFile(stat);
    return s.empty() || s.find(") Z ") != std::string::npos;
  })) << ReadFile(stat);
}

TEST_F(ExecutorTest, LinksInThePathAreRefusedBeforeAnythingRuns) {
  const std::string marker = conf_ / "ran";
  const std::string body = "touch " + marker;
  conf_.Script("elsewhere/10-real", body);
  conf_.Script("elsewhere.d/10-real", body);
  conf_.Script("init.d/10-real", body);
  // Three places for a link: the hook file, a directory inside the stage and the stage directory
  // itself. Each leads to a real script that would create the marker, so only the link check
  // stands between the path and a run.
  conf_.Symlink("10-real", "init.d/20-link");
  conf_.Symlink("../elsewhere.d", "init.d/sub.d");
  conf_.Symlink("elsewhere", "pre-init.d");

  struct Case {
    const char* stage;
    const char* path;     // relative to the configuration directory
    const char* reached;  // where the link was found
  };
  const Case cases[] = {
      {"init", "init.d/20-link", "init.d/20-link"},
      {"init", "init.d/sub.d/10-real", "init.d/sub.d"},
      {"pre-init", "pre-init.d/10-real", "pre-init.d"},
  };
  auto exec = MakeExecutor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HookResult r = exec->ExecuteHook(ctx_, c.stage, conf_ / c.path);
    EXPECT_TRUE(Is(r.Err, ErrHookPathIsSymlink()));
    // The error names the component that is the link, not the whole path: init.d/sub.d/10-real is
    // reported as init.d/sub.d.
    EXPECT_EQ(r.Err.Text(), "hook path is a symbolic link: " + (conf_ / c.reached));
    // ExitCode keeps its initial 0 because nothing ran; the failure shows through Err alone.
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(r.Failed());
    EXPECT_FALSE(r.Started);
  }
  // Has to come before the last run of this case, whose script creates the same marker.
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(exec->GetStats().Failed, 3);
  std::map<Stage, HookStageStats> stages;
  for (const HookStageStats& s : exec->GetAllStageStats()) stages[s.Stage] = s;
  // Refused runs count under the stage they were asked for: two for init, one for pre-init, three
  // in all.
  EXPECT_EQ(stages["init"].Failed, 2);
  EXPECT_EQ(stages["pre-init"].Failed, 1);
  // The real file next to the link runs.
  EXPECT_FALSE(exec->ExecuteHook(ctx_, "init", conf_ / "init.d/10-real").Failed());
  EXPECT_TRUE(Exists(marker));
}

TEST_F(ExecutorTest, PathsOutsideTheStageDirectoryAreRefused) {
  const std::string marker = conf_ / "ran";
  // A valid hook of init, so its refusal under pre-init below can only be due to the stage.
  const std::string init_hook = conf_.Script("init.d/10-init", "touch " + marker);
  conf_.Script("outside/10-x", "touch " + marker);
  auto exec = MakeExecutor();
  struct Case {
    const char* stage;
    std::string path;
    std::string absolute;
  };
  // The ".." path is reported in resolved form. init.d.evil begins with the text "init.d" but is a
  // different directory, so a plain prefix comparison would let it through. It does not exist
  // either, yet the error is about the root: containment is decided before the file system is
  // consulted.
  const Case cases[] = {
      {"pre-init", init_hook, init_hook},  // a hook of another stage
      {"init", conf_ / "init.d/../outside/10-x", conf_ / "outside/10-x"},
      {"init", "/bin/true", "/bin/true"},
      {"init", conf_ / "init.d.evil/10-x", conf_ / "init.d.evil/10-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HookResult r = exec->ExecuteHook(ctx_, c.stage, c.path);
    EXPECT_TRUE(Is(r.Err, ErrHookPathOutsideRoot()));
    EXPECT_EQ(r.Err.Text(), "hook path outside configured root: " + c.absolute);
    EXPECT_EQ(r.ExitCode, 0);
  }
  // A stage name that is not one of the seven.
  HookResult r = exec->ExecuteHook(ctx_, "Init", init_hook);
  // "Init" differs from a real stage only in its capital letter: names are matched exactly.
  EXPECT_TRUE(Is(r.Err, ErrInvalidHookStage()));
  EXPECT_EQ(r.Err.Text(), "invalid hook stage: \"Init\"");
  // A path that does not exist.
  r = exec->ExecuteHook(ctx_, "init", conf_ / "init.d/missing");
  // Only the start is compared; the rest is the system's own error text.
  EXPECT_TRUE(r.Err.Text().starts_with("lstat hook path " + (conf_ / "init.d/missing") + ": "))
      << r.Err.Text();
  EXPECT_FALSE(Exists(marker));
  // Four cases from the table, the unknown stage and the missing file: a run refused at the very
  // first check is still counted.
  EXPECT_EQ(exec->GetStats().Failed, 6);
}

// Gives the daemon's environment values that the later layers have to replace, and one,
// HUX_T_DAEMON_ONLY, that has to come through unchanged.
class EnvironmentTest : public ExecutorTest {
 protected:
  void PrepareEnvironment() override {
    setenv("HUX_T_DAEMON_ONLY", "daemon", 1);
    setenv("HUX_T_OVERRIDDEN", "daemon", 1);
    setenv("LANG", "fr_FR.UTF-8", 1);
    setenv("HUX_SOCKET", "/daemon/own.sock", 1);
    setenv("HUX_CI_SOCKET", "relative/ci.sock", 1);
    setenv("HUX_TOKEN", "daemon-token", 1);
  }
};

// Sets the same names in several layers at once and reads from inside a real hook which value won.
TEST_F(EnvironmentTest, Precedence) {
  auto exec = MakeExecutor(/*with_registry=*/true, /*with_paths=*/true, /*debug=*/true);
  const std::string bin = conf_ / "bin";
  conf_.Script("bin/only-here", "echo found-in-published-path");

  EnvMaps& env = *exec->GetEnvMaps();
  // The script directory comes first, and the system directories stay so that ordinary commands
  // are still found.
  env.SetServiceEnv("PATH", bin + ":/usr/bin:/bin");
  env.SetServiceEnv("HUX_T_OVERRIDDEN", "service");
  env.SetServiceEnv("HUX_T_SERVICE", "service");
  env.SetServiceEnv("HUX_T_BOTH", "service");
  // Must follow the service call for this name: SetServiceEnv writes the hook map too and would
  // replace "hook" if it came second.
  env.SetHookEnv("HUX_T_BOTH", "hook");
  env.SetHookEnv("HUX_T_HOOK", "hook");
  for (const char* name : {"HUX_HOOK_STAGE", "HUX_HOOK_NAME", "HUX_NOTIFY_SOCKET", "HUX_SOCKET",
                           "HUX_CI_SOCKET", "HUX_DEBUG_HOOKS", "HUX_TOKEN"}) {
    // Published in both maps, so the executor's own entries have two published values to beat as
    // well as any from the daemon.
    env.SetServiceEnv(name, "published");
    env.SetHookEnv(name, "published");
  }

  const std::string dump = conf_ / "env.txt";
  // env is called by its full path, so the dump works whatever PATH holds. only-here has no path
  // and is found only if the published PATH took effect.
  const std::string hook =
      conf_.Script("init.d/10-env", "/usr/bin/env > " + dump + "\nonly-here > " + dump + ".path");
  HookResult r = exec->ExecuteHook(ctx_, "init", hook);
  ASSERT_FALSE(r.Failed()) << r.ExitCode << " " << r.Err.Text();
  std::map<std::string, std::vector<std::string>> got = ParseEnv(ReadFile(dump));

  struct Row {
    const char* name;
    std::string want;
  };
  const Row rows[] = {
      {"HUX_T_DAEMON_ONLY", "daemon"},   // the daemon's environment passes through
      {"LANG", "C.UTF-8"},               // over the daemon's
      {"HUX_T_OVERRIDDEN", "service"},   // published over the daemon's
      {"PATH", bin + ":/usr/bin:/bin"},  // published over the daemon's
      {"HUX_T_SERVICE", "service"},
      {"HUX_T_HOOK", "hook"},
      {"HUX_T_BOTH", "hook"},      // hook values over service values
      {"HUX_HOOK_STAGE", "init"},  // never overridable
      {"HUX_HOOK_NAME", "10-env"},
      {"HUX_NOTIFY_SOCKET", "/run/test/huxd-notify.sock"},
      {"HUX_SOCKET", "/run/test/huxd.sock"},
      {"HUX_CI_SOCKET", "/run/test/huxd-ci.sock"},  // over the daemon's and the published one
      {"HUX_DEBUG_HOOKS", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // HUX_SOCKET stands four times in the list the executor builds: from the daemon, the service
    // values, the hook values and the executor itself. By the time env prints, one must be left,
    // and it must be the last.
    ASSERT_EQ(got[row.name].size(), 1u);  // one entry per name reaches the hook
    EXPECT_EQ(got[row.name][0], row.want);
  }
  ASSERT_EQ(got["HUX_TOKEN"].size(), 1u);
  const std::string token = got["HUX_TOKEN"][0];
  // The length alone rules out the other layers: "daemon-token" has 12 characters and "published"
  // has 9.
  EXPECT_EQ(token.size(), 43u);  // issued here, over the daemon's and the published one
  // The published PATH also found the command.
  EXPECT_EQ(ReadFile(dump + ".path"), "found-in-published-path\n");
  // Revoked once the run is over, and never logged.
  EXPECT_FALSE(registry_->Verify(token).ok());
  // The log is kept at trace level, so the most detailed messages are searched as well.
  EXPECT_EQ(log_->Text().find(token), std::string::npos);
}

// Removes the names from the process environment, since the executor copies that into every hook
// and an inherited value would look like one it had added.
class BareEnvironmentTest : public ExecutorTest {
 protected:
  void PrepareEnvironment() override {
    for (const char* name :
         {"HUX_TOKEN", "HUX_SOCKET", "HUX_NOTIFY_SOCKET", "HUX_CI_SOCKET", "HUX_DEBUG_HOOKS"}) {
      unsetenv(name);
    }
  }
};

TEST_F(BareEnvironmentTest, WithoutRegistryOrSocketPaths) {
  auto exec = MakeExecutor(/*with_registry=*/false, /*with_paths=*/false);
  const std::string dump = conf_ / "env.txt";
  const std::string hook = conf_.Script("healthcheck.d/10-env", "/usr/bin/env > " + dump);
  HookResult r = exec->ExecuteHook(ctx_, "healthcheck", hook);
  ASSERT_FALSE(r.Failed()) << r.Err.Text();
  std::map<std::string, std::vector<std::string>> got = ParseEnv(ReadFile(dump));
  // With no registry, no socket paths and debugging off, the executor adds none of these; the
  // stage entry checked below is added regardless.
  for (const char* absent :
       {"HUX_TOKEN", "HUX_SOCKET", "HUX_NOTIFY_SOCKET", "HUX_CI_SOCKET", "HUX_DEBUG_HOOKS"}) {
    EXPECT_EQ(got.count(absent), 0u) << absent;
  }
  EXPECT_EQ(got["HUX_HOOK_STAGE"], std::vector<std::string>{"healthcheck"});
}

// The token has to verify while the hook runs and stop doing so once ExecuteHook has returned. The
// two sides meet through files: the hook publishes its token, then waits for "go".
TEST_F(ExecutorTest, TokenStandsForTheHookWhileItRuns) {
  auto exec = MakeExecutor();
  const std::string token_file = conf_ / "token";
  const std::string go = conf_ / "go";
  // The rename keeps the test from reading a half-written token. The wait is limited to 500 rounds
  // of 0.01 seconds, about five seconds, so the hook ends even if "go" never comes.
  const std::string hook = conf_.Script(
      "tests.d/sub.d/10-wait", "echo \"$HUX_TOKEN\" > " + token_file + ".tmp && mv " + token_file +
                                   ".tmp " + token_file + "\ni=0; while [ ! -e " + go +
                                   " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done");
  HookResult r;
  std::thread runner([&] { r = exec->ExecuteHook(ctx_, "tests", hook); });
  ASSERT_TRUE(Eventually([&] { return Exists(token_file); }));
  std::string token = ReadFile(token_file);
  token = token.substr(0, token.find('\n'));
  // Looked up before "go" is written, while the hook is still waiting; after the run the token
  // would already be revoked.
  Result<authtoken::Payload> payload = registry_->Verify(token);
  conf_.Write("go", "", 0644);
  // r is written by the runner thread, so it may be read only after this join.
  runner.join();
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  // The name is the base name alone; sub.d does not appear in it.
  EXPECT_EQ(*payload, (authtoken::Payload{"hook", "10-wait", "tests"}));
  EXPECT_FALSE(r.Failed()) << r.Err.Text();
  EXPECT_FALSE(registry_->Verify(token).ok());
}

TEST_F(ExecutorTest, OutputIsLoggedWithTheHooksID) {
  auto exec = MakeExecutor();
  // One line on each stream: standard error has to be captured under the same prefix as standard
  // output.
  const std::string hook = conf_.Script("init.d/10-echo", "echo hello from hook\necho oops >&2");
  ASSERT_FALSE(exec->ExecuteHook(ctx_, "init", hook).Failed());
  // Lines may reach the handler shortly after the exit.
  EXPECT_TRUE(Eventually([&] {
    const std::string text = log_->Text();
    return text.find("[hook:init:10-echo] hello from hook") != std::string::npos &&
           text.find("[hook:init:10-echo] oops") != std::string::npos;
  })) << log_->Text();
}

TEST_F(ExecutorTest, SpawnFailureIsReported) {
  auto exec = MakeExecutor();
  // Discovery would skip it, but the path check does not look at modes.
  const std::string hook = conf_.Write("init.d/10-not-executable", "#!/bin/sh\n", 0644);
  HookResult r = exec->ExecuteHook(ctx_, "init", hook);
  // The cause is found through the "start hook" text wrapped around it.
  EXPECT_TRUE(Is(r.Err, process::ErrSpawnFailed()));
  EXPECT_TRUE(r.Err.Text().starts_with("start hook: process: spawn failed")) << r.Err.Text();
  // A code of 0 here does not mean success: Started tells this case from a program that ran and
  // exited with 0.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(exec->GetStats().Failed, 1);
}

TEST_F(ExecutorTest, RelativeHookPathRunsTheCheckedFile) {
  // An exit code of 7 is unlikely to come from anything else, so it shows that this very script
  // ran.
  conf_.Script("conf/init.d/10-rel", "exit 7");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(conf_.path().c_str()), 0);
  ExecutorConfig config;
  // Relative as well, so the root and the hook path are both resolved against the directory
  // entered above.
  config.ConfigDir = "conf";
  config.ProcessMgr = manager_;
  auto exec = NewExecutor(config);
  ASSERT_TRUE(exec.ok());
  // The hook's working directory is its own, so an unresolved command would be looked up as
  // conf/init.d/conf/init.d/10-rel and not be found.
  HookResult r = (*exec)->ExecuteHook(ctx_, "init", "conf/init.d/10-rel");
  // Restored as soon as the run is over, because the working directory belongs to the whole
  // process.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(r.ExitCode, 7) << r.Err.Text();
  EXPECT_FALSE(r.Err) << r.Err.Text();
}

TEST_F(ExecutorTest, ConcurrentRunsShareTheStatistics) {
  auto exec = MakeExecutor();
  // One hook per thread: two runs of one hook at once would share a process ID.
  std::vector<std::string> hooks;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 pass in healthcheck, 1 and 3 fail in init, so each stage record is updated
    // by two threads and the totals by all four.
    hooks.push_back(t % 2 == 0 ? conf_.Script(Format("healthcheck.d/%d-ok", t), "exit 0")
                               : conf_.Script(Format("init.d/%d-fail", t), "exit 1"));
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread also reads the stage records between its runs, so getters and recording
      // overlap.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          (void)exec->GetAllStageStats();
          if (t % 2 == 0) {
            EXPECT_FALSE(exec->ExecuteHook(ctx_, "healthcheck", hooks[t]).Failed());
          } else {
            EXPECT_TRUE(exec->ExecuteHook(ctx_, "init", hooks[t]).Failed());
          }
        }
      });
    }
  }
  // The threads were joined at the end of the block above, so the counts are final: 4 threads x 3
  // runs make 12, half of them failures.
  const HookStats s = exec->GetStats();
  EXPECT_EQ(s.Total, 12);
  EXPECT_EQ(s.Passed, 6);
  EXPECT_EQ(s.Failed, 6);
}

}  // namespace
}  // namespace hux::hooks
