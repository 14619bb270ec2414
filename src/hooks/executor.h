// The hook runner: runs one hook program to its end and reports how it went.
//
// ExecuteHook checks once more that the path is a hook of the named stage,
// lies inside the configuration directory and is reached through no symbolic
// link; gives the hook a fresh run token of kind "hook" and the environment of
// its stage; starts it through the process manager in its own process group
// with its output logged as "[hook:STAGE:NAME] line"; waits for its exit
// (only the end of the caller's context stops a hook: its process group is
// then killed with SIGKILL); revokes the token and records per-stage
// statistics. It never returns an error of its own: every failure is inside
// the HookResult. Which hooks run, and in which order, is the caller's choice.
//
// The hook's environment, later entries winning over earlier ones of the same
// name: the daemon's own environment (read once, when the executor is made),
// LANG=C.UTF-8, the published service values, the published hook values, then
// HUX_HOOK_STAGE, HUX_HOOK_NAME, HUX_NOTIFY_SOCKET, HUX_SOCKET and
// HUX_CI_SOCKET (when their paths are set), HUX_DEBUG_HOOKS=1 (when asked
// for) and HUX_TOKEN (with a token registry). So published values override
// the daemon's, and nothing a hook publishes overrides the HUX_* entries that
// follow them. The environment holds a run token: it is never logged.
//
// One Executor per daemon run, usable from NewExecutor until the process
// ends. ExecuteHook may run on several threads at once; only the statistics
// are shared, under executor_mutex_, and the getters return copies.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "hooks/discovery.h"
#include "hooks/env.h"
#include "process/manager.h"

namespace hux::hooks {

// The hook runner's view of the process manager: Spawn alone.
using process::ProcessSpawner;

// The settings the daemon core fills in.
struct ExecutorConfig {
  std::string ConfigDir;         // the hook stages lie below it
  std::string RunDir;            // kept for the daemon core; not used here
  bool CIMode = false;           // kept for the daemon core; not used here
  bool DebugHooks = false;       // hooks get HUX_DEBUG_HOOKS=1
  std::string NotifySocketPath;  // handed to hooks as HUX_NOTIFY_SOCKET (empty: not handed)
  std::string SocketPath;        // handed to hooks as HUX_SOCKET (empty: not handed)
  std::string CISocketPath;      // handed to hooks as HUX_CI_SOCKET (empty: not handed)
  std::shared_ptr<ProcessSpawner> ProcessMgr;     // required
  std::shared_ptr<authtoken::Registry> Registry;  // optional: without it hooks get no token
};

// The outcome of one hook run. It failed when ExitCode is not 0 or Err is set.
struct HookResult {
  std::string Hook;          // the hook's base name
  int ExitCode = 0;          // -1 when a signal ended it; 0 when it never ran
  hux::Duration Duration{};  // from the call's start to the end of the run or the failing step
  Error Err;                 // why the run failed apart from its exit code
  bool Started = false;      // the program was started: false after a path, token or spawn error

  bool Failed() const { return ExitCode != 0 || static_cast<bool>(Err); }
};

// Counts of hook runs over all stages since the executor was made.
struct HookStats {
  int Total = 0;
  int Passed = 0;
  int Failed = 0;
};

// The same for one stage, made at the stage's first run.
struct HookStageStats {
  hooks::Stage Stage;
  int Total = 0;
  int Passed = 0;
  int Failed = 0;
  hux::Duration Duration{};  // the sum of the runs' durations
  WallTime LastRun{};        // when the last run was recorded
};

// The health monitor's view of the hook runner.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual HookResult ExecuteHook(const Context& ctx, const Stage& stage,
                                 const std::string& hook_path) = 0;
};

// Fixed errors, recognised by identity.
const Error& ErrNilDependency();       // "nil dependency"
const Error& ErrHookKilledBySignal();  // "hook killed by signal"

class Executor : public HookRunner {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The environment that hooks publish, owned by this executor.
  const std::shared_ptr<EnvMaps>& GetEnvMaps() const { return env_maps_; }

  // Runs the hook at hook_path of stage to its end; ctx bounds the run.
  HookResult ExecuteHook(const Context& ctx, const Stage& stage,
                         const std::string& hook_path) override;

  HookStats GetStats() const;
  // Copies of every stage's record, in no particular order.
  std::vector<HookStageStats> GetAllStageStats() const;

 private:
  friend Result<std::shared_ptr<Executor>> NewExecutor(ExecutorConfig config);
  explicit Executor(ExecutorConfig config);

  // The absolute form of hook_path once it is known to be a hook path of
  // stage reached through no symbolic link.
  Result<std::string> ValidateHookPath(const Stage& stage, const std::string& hook_path) const;
  // The hook's environment without its token.
  std::vector<std::string> BuildHookEnv(const Stage& stage, const std::string& hook_name) const;
  void RecordHookResult(const Stage& stage, const HookResult& result);

  const ExecutorConfig config_;
  // The process environment, read once, then LANG=C.UTF-8.
  const std::vector<std::string> base_env_;
  const std::shared_ptr<EnvMaps> env_maps_;

  mutable std::mutex executor_mutex_;
  std::map<Stage, HookStageStats> stage_stats_;  // GUARDED_BY(executor_mutex_)
  HookStats total_stats_;                        // GUARDED_BY(executor_mutex_)
};

// Fails with "nil dependency: config.ProcessMgr must not be nil" without a
// process manager.
Result<std::shared_ptr<Executor>> NewExecutor(ExecutorConfig config);

}  // namespace hux::hooks
