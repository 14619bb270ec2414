/*
 * Carries a hook from its path to a recorded result. ExecuteHook checks the path, builds the
 * environment, obtains a token, spawns the program and waits, and leaves through one closure that
 * sets the duration and counts the run, so failed steps are counted as well. Settings and base
 * environment are fixed at construction and read without a lock. The statistics mutex is taken
 * only after a run has ended, so a long hook holds up no getter.
 */
#include "hooks/executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "authtoken/token_env.h"
#include "base/paths.h"
#include "base/signal_text.h"

extern char** environ;

namespace hux::hooks {

// The function-local static gives one object for the whole process, built on first use even when
// threads race, so errors wrapped around it can be recognised by identity.
const Error& ErrNilDependency() {
  static const Error kErr = NewError("nil dependency");
  return kErr;
}

const Error& ErrHookKilledBySignal() {
  static const Error kErr = NewError("hook killed by signal");
  return kErr;
}

namespace {

// The daemon's environment as the system holds it, then LANG=C.UTF-8: the
// first two layers of every hook's environment.
std::vector<std::string> ReadBaseEnv() {
  std::vector<std::string> env;
  // environ itself may be null, for instance after clearenv(), hence the test before the first
  // dereference. The strings are copied, so later setenv calls do not reach hooks.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("LANG=C.UTF-8");
  return env;
}

std::string Entry(std::string_view name, std::string_view value) {
  std::string e;
  e.reserve(name.size() + 1 + value.size());
  e.append(name).append(1, '=').append(value);
  return e;
}

}  // namespace

Executor::Executor(ExecutorConfig config)
    : config_(std::move(config)), base_env_(ReadBaseEnv()), env_maps_(NewEnvMaps()) {}

Result<std::shared_ptr<Executor>> NewExecutor(ExecutorConfig config) {
  if (!config.ProcessMgr) {
    return Errorf("%w: config.ProcessMgr must not be nil", ErrNilDependency());
  }
  // The constructor is private and std::make_shared could not call it; this friend function can.
  return std::shared_ptr<Executor>(new Executor(std::move(config)));
}

Result<std::string> Executor::ValidateHookPath(const Stage& stage,
                                               const std::string& hook_path) const {
  // The stage is checked first because StageDir below turns it into the directory that bounds the
  // hook.
  if (!internal::IsValidStage(stage)) return Errorf("%w: %q", ErrInvalidHookStage(), stage);
  Result<std::string> root = AbsPath(config_.ConfigDir);
  if (!root.ok()) return Errorf("resolve hook root %s: %w", config_.ConfigDir, root.error());
  const std::string stage_dir = StageDir(*root, stage);
  Result<std::string> abs = AbsPath(hook_path);
  if (!abs.ok()) return Errorf("resolve hook path %s: %w", hook_path, abs.error());
  // The absolute form is compared, with ".." already resolved: init.d/../outside/10-x is judged as
  // outside/10-x and refused.
  if (!internal::IsContainedPath(stage_dir, *abs)) {
    return Errorf("%w: %s", ErrHookPathOutsideRoot(), *abs);
  }
  // Taken relative to the root, not the stage directory, so that the stage directory itself is
  // among the components examined.
  std::optional<std::vector<std::string>> rel = internal::RelComponents(*root, *abs);
  if (!rel) {
    // Unreachable while the stage directory lies below the root.
    return Errorf("find hook path relative to root: %w", Errorf("%s is not below %s", *abs, *root));
  }
  // Every component from the stage directory down to the hook, examined
  // without following links. The root and what lies above it are the
  // administrator's and are not examined.
  std::string reached = *root;
  // For init.d/sub.d/10-x this looks at init.d, then init.d/sub.d, then the file. Looking at the
  // last path alone would miss a link among its parents, which lstat follows.
  for (const std::string& component : *rel) {
    reached = JoinPath(reached, component);
    struct stat st;
    if (lstat(reached.c_str(), &st) != 0) {
      return Errorf("lstat hook path %s: %w", reached, SysError("lstat " + reached, errno));
    }
    if (S_ISLNK(st.st_mode)) return Errorf("%w: %s", ErrHookPathIsSymlink(), reached);
  }
  return abs;
}

std::vector<std::string> Executor::BuildHookEnv(const Stage& stage,
                                                const std::string& hook_name) const {
  std::vector<std::string> env = env_maps_->BuildHookEnv(base_env_);
  // Up to six entries are added here and ExecuteHook may append the token, so the vector need not
  // grow again.
  env.reserve(env.size() + 8);
  env.push_back(Entry("HUX_HOOK_STAGE", stage));
  env.push_back(Entry("HUX_HOOK_NAME", hook_name));
  // An empty path adds no entry, so a value of this name from an earlier layer stays in effect.
  if (!config_.NotifySocketPath.empty()) {
    env.push_back(Entry("HUX_NOTIFY_SOCKET", config_.NotifySocketPath));
  }
  if (!config_.SocketPath.empty()) env.push_back(Entry("HUX_SOCKET", config_.SocketPath));
  if (!config_.CISocketPath.empty()) env.push_back(Entry("HUX_CI_SOCKET", config_.CISocketPath));
  if (config_.DebugHooks) env.emplace_back("HUX_DEBUG_HOOKS=1");
  return env;
}

HookResult Executor::ExecuteHook(const Context& ctx, const Stage& stage,
                                 const std::string& hook_path) {
  const auto start = std::chrono::steady_clock::now();
  HookResult result;
  result.Hook = BasePath(hook_path);
  // Every return below goes through here exactly once; a second call would count the run twice.
  // The duration is set first because recording adds it to the stage's sum.
  auto finish = [&]() -> HookResult {
    result.Duration = std::chrono::steady_clock::now() - start;
    RecordHookResult(stage, result);
    return result;
  };

  Result<std::string> abs = ValidateHookPath(stage, hook_path);
  if (!abs.ok()) {
    result.Err = abs.error();
    return finish();
  }

  std::vector<std::string> env = BuildHookEnv(stage, result.Hook);
  std::string token;
  if (config_.Registry) {
    // Issued only once the path has passed, so a refused hook leaves no token behind to revoke.
    Result<std::string> issued = config_.Registry->Issue("hook", result.Hook, stage);
    if (!issued.ok()) {
      result.Err = Errorf("issue auth token: %w", issued.error());
      return finish();
    }
    token = std::move(*issued);
    env.push_back(Entry(authtoken::kTokenEnvVar, token));
  }

  process::SpawnConfig spawn;
  // Built from the base name, so init.d/10-x and init.d/sub.d/10-x share the ID hook:init:10-x.
  spawn.ID = Format("hook:%s:%s", stage, result.Hook);
  spawn.Kind = process::kKindHook;
  spawn.Name = result.Hook;
  spawn.Stage = stage;
  // The path that was checked is the path that runs: a relative path is
  // started by its absolute form, since the child's working directory is the
  // hook's own directory and a relative program path would be looked up from
  // there.
  spawn.Command = IsAbsPath(hook_path) ? hook_path : *abs;
  spawn.Env = std::move(env);
  spawn.WorkingDir = DirPath(spawn.Command);
  spawn.CancelMode = process::CancelKill;
  spawn.CaptureOutput = true;  // the manager's default handler logs "[hook:STAGE:NAME] line"
  if (!token.empty()) {
    // The callback owns copies of the registry pointer and the token and so does not depend on
    // this call's locals. Since the token is also revoked after Wait, Revoke has to accept one
    // that is already gone.
    spawn.OnExit.push_back(
        [registry = config_.Registry, token](const process::Process&) { registry->Revoke(token); });
  }

  Result<process::ProcessPtr> proc = config_.ProcessMgr->Spawn(ctx, spawn);
  if (!proc.ok()) {
    if (!token.empty()) config_.Registry->Revoke(token);
    result.Err = Errorf("start hook: %w", proc.error());
    return finish();
  }

  result.Started = true;
  auto [exit_code, wait_err] = (*proc)->Wait();
  if (wait_err) result.Err = Errorf("hook wait failed: %w", wait_err);
  if (!token.empty()) config_.Registry->Revoke(token);
  result.ExitCode = exit_code;
  // A death by signal takes precedence over what Wait reported: both Err and ExitCode are
  // replaced. A hook ended by SIGTERM gives -1 and "hook killed by signal: terminated".
  if ((*proc)->WasSignaled()) {
    result.Err =
        Errorf("%w: %s", ErrHookKilledBySignal(), SignalDescription((*proc)->KillSignal()));
    result.ExitCode = -1;
  }
  return finish();
}

void Executor::RecordHookResult(const Stage& stage, const HookResult& result) {
  std::lock_guard lock(executor_mutex_);
  // The first run of a stage inserts a zeroed record, which then needs its name; later runs find
  // it and add to it.
  auto [it, inserted] = stage_stats_.try_emplace(stage);
  HookStageStats& s = it->second;
  if (inserted) s.Stage = stage;
  ++s.Total;
  ++total_stats_.Total;
  s.Duration += result.Duration;
  s.LastRun = std::chrono::system_clock::now();
  // One branch or the other is taken, so Total equals Passed plus Failed in both records. Exits 0
  // and 3 give 2, 1 and 1.
  if (result.Failed()) {
    ++s.Failed;
    ++total_stats_.Failed;
  } else {
    ++s.Passed;
    ++total_stats_.Passed;
  }
}

HookStats Executor::GetStats() const {
  std::lock_guard lock(executor_mutex_);
  return total_stats_;
}

std::vector<HookStageStats> Executor::GetAllStageStats() const {
  // The copies belong to one moment, but GetStats locks separately, so a run recorded between the
  // two calls shows in only one of them.
  std::lock_guard lock(executor_mutex_);
  std::vector<HookStageStats> out;
  out.reserve(stage_stats_.size());
  for (const auto& [stage, s] : stage_stats_) out.push_back(s);
  return out;
}

}  // namespace hux::hooks
