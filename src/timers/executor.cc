/*
 * Runs a timer's command once and turns the way it ended into an exit code and an error. Execute
 * goes through the conditions, the token, the environment and the spawn in that order, because
 * each step needs the one before, and then leaves the wait to waitWithRuntimeMax, which decides
 * whether the child, the context or the time limit ended the run. Failures wrap the fixed errors
 * defined first, so callers can test for them with Is() while the text keeps the details. StopAll
 * is a separate path that kills the timer processes still tracked by the process manager.
 */
#include "timers/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/select.h"
#include "base/signal_text.h"
#include "helpers/glob.h"
#include "process/kill.h"
#include "process/logging_handler.h"
#include "quillet/quillet.h"

namespace hux::timers {

// Each of these functions keeps its error in a local static, built on first use in a thread-safe
// way, so all callers get the same object and no static initialisation order matters.
const Error& ErrConditionsNotMet() {
  static const Error e = NewError("conditions not met");
  return e;
}
const Error& ErrStartFailed() {
  static const Error e = NewError("failed to start process");
  return e;
}
const Error& ErrRuntimeMaxExceeded() {
  static const Error e = NewError("runtime max exceeded");
  return e;
}
const Error& ErrKilledBySignal() {
  static const Error e = NewError("killed by signal");
  return e;
}
const Error& ErrNonZeroExit() {
  static const Error e = NewError("non-zero exit");
  return e;
}
const Error& ErrContextCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}
const Error& ErrNilDependency() {
  static const Error e = NewError("nil dependency");
  return e;
}

Result<std::unique_ptr<Executor>> NewExecutor(events::EventCallback eventCb,
                                              std::shared_ptr<process::Manager> processMgr,
                                              std::shared_ptr<authtoken::Registry> registry,
                                              ExecutorOptions options) {
  if (!processMgr) {
    return Errorf("%w: process manager must not be nil", ErrNilDependency());
  }
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // reach it.
  std::unique_ptr<Executor> e(new Executor());
  e->event_cb_ = std::move(eventCb);
  e->process_mgr_ = std::move(processMgr);
  e->registry_ = std::move(registry);
  e->options_ = options;
  return e;
}

namespace {

// Uses the steady clock, so setting the system time during a run does not distort its duration.
Duration since(SteadyTime start) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

// A path the system calls can take: one holding a NUL byte would be cut
// short, so it counts as unreadable.
bool usablePath(const std::string& p) { return p.find('\0') == std::string::npos; }

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool pathsExist(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st;
    if (!usablePath(p) || ::stat(p.c_str(), &st) != 0) return false;
  }
  return true;
}

// Only "does not exist" passes; a path that exists, or whose status cannot
// be read for any other reason, fails the list.
bool pathsDoNotExist(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st;
    if (!usablePath(p)) return false;
    // errno is looked at only after stat has failed, which the order of the two tests ensures. A
    // dangling link gives ENOENT and passes, while a path that runs through a regular file gives
    // ENOTDIR and fails the list.
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

bool filesAreNotEmpty(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st;
    if (!usablePath(p) || ::stat(p.c_str(), &st) != 0) return false;
    // The type test is needed besides the size, since a directory can report a size above zero.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  }
  return true;
}

// True when the directory holds, directly inside it, an entry that is itself
// a regular file (a symbolic link is not followed). An entry whose type
// cannot be read does not count.
bool containsRegularFile(const std::string& path) {
  // O_DIRECTORY makes the open fail for anything but a directory, and O_CLOEXEC keeps the
  // descriptor out of children that other threads may be starting at this moment.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  // The descriptor passes to the DIR only on success; after a failure it is still ours to close.
  // Otherwise closedir closes both.
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool found = false;
  // readdir returns null at the end and also on a read error, so a directory that stops being
  // readable counts as holding no file.
  while (struct dirent* ent = ::readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if (ent->d_type == DT_REG) {
      found = true;
      break;
    }
    // Some file systems do not fill in the entry type, so it has to be asked for. Not following
    // links keeps the answer the same as for entries that arrive with a type.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        found = true;
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

bool directoriesAreNotEmpty(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (!usablePath(p) || !containsRegularFile(p)) return false;
  }
  return true;
}

void logTimerCompletion(const Context& ctx, const std::string& name, int64_t instance,
                        const ExecResult& result, const Error& err) {
  if (err) {
    quillet::FromContext(ctx).Errorf(
        "timer %q (instance %d) completed with exit code %d (duration: %v, error: %v)", name,
        instance, result.ExitCode, result.Duration, err);
  } else {
    quillet::FromContext(ctx).Infof(
        "timer %q (instance %d) completed with exit code %d (duration: %v)", name, instance,
        result.ExitCode, result.Duration);
  }
}

}  // namespace

bool checkConditions(const config::TimerConfig& config) {
  return pathsExist(config.PathExists) && pathsDoNotExist(config.PathNotExists) &&
         filesAreNotEmpty(config.FileNotEmpty) && directoriesAreNotEmpty(config.DirectoryNotEmpty);
}

std::vector<std::string> buildEnv(const config::TimerConfig& config, const std::string& name,
                                  int64_t instance, WallTime triggerTime, const EnvMap& systemEnv,
                                  const EnvMap& hookEnv) {
  // Order decides between equal names, as the later entry wins: a PATH in the timer's Env replaces
  // the default one, and a hook value named HUX_TIMER_NAME loses to the real name appended at the
  // end.
  std::vector<std::string> env = config::DefaultEnvSlice();
  // The 4 covers the HUX_TIMER_ entries; allowed system and hook entries are not counted and may
  // make the vector grow.
  env.reserve(env.size() + config.Env.size() + 4);
  for (const auto& [k, v] : config.Env) env.push_back(k + "=" + v);
  for (const auto& [k, v] : systemEnv) {
    if (helpers::MatchGlobAny(config.EnvAllowSysList, k)) env.push_back(k + "=" + v);
  }
  for (const auto& [k, v] : hookEnv) {
    if (helpers::MatchGlobAny(config.EnvAllowHookList, k)) env.push_back(k + "=" + v);
  }
  env.push_back("HUX_TIMER_NAME=" + name);
  env.push_back("HUX_TIMER_TRIGGER_TIME=" + FormatRFC3339(triggerTime));
  env.push_back("HUX_TIMER_ACTUAL_TIME=" + FormatRFC3339(std::chrono::system_clock::now()));
  env.push_back(Format("HUX_TIMER_INSTANCE=%d", instance));
  return env;
}

process::OutputHandler timerOutputHandler(const Context& ctx, std::string name) {
  // One entry for the run: it carries the context's settings and never
  // changes, so each line costs only its own formatting.
  return process::MakeLoggingOutputHandler(quillet::FromContext(ctx), "[timer:" + name + "] ");
}

std::pair<std::optional<ExecResult>, Error> Executor::Execute(
    const Context& ctx, const TimerState& state, int64_t instance, WallTime triggerTime,
    const EnvMap& systemEnv, const EnvMap& hookEnv) {
  const config::TimerConfig& cfg = state.Config;
  const std::string& name = state.Name;

  // Returning no result sets a skipped run apart from a failed one. It comes before a token is
  // issued or a run number is used up.
  if (!checkConditions(cfg)) return {std::nullopt, ErrConditionsNotMet()};
  const SteadyTime start = std::chrono::steady_clock::now();

  std::optional<std::string> token;
  if (registry_) {
    Result<std::string> t = registry_->Issue(process::kKindTimer, name, "");
    if (!t.ok()) {
      Error err = Errorf("issue auth token: %w", t.error());
      return {ExecResult{-1, since(start), err}, err};
    }
    token = std::move(*t);
  }

  std::vector<std::string> env = buildEnv(cfg, name, instance, triggerTime, systemEnv, hookEnv);
  // Appended last, so it also wins over an HUX_TOKEN from any of the other sources.
  if (token) env.push_back("HUX_TOKEN=" + *token);

  // fetch_add returns the old value, hence the + 1 to start at 1. Relaxed order is enough because
  // the number only has to be unique. It is used up even if the spawn fails, and it differs from
  // instance, which the caller supplies and Stage shows.
  const int64_t run = run_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  process::SpawnConfig sc;
  sc.ID = Format("timer:%s:run-%d", name, run);
  sc.Kind = process::kKindTimer;
  sc.Name = name;
  sc.Stage = Format("run-%d", instance);
  sc.Command = cfg.Command;
  sc.Args = cfg.Args;
  sc.WorkingDir = cfg.WorkingDir;
  sc.User = cfg.User;
  sc.Group = cfg.Group;
  sc.Env = std::move(env);
  sc.CancelMode = process::CancelTerm;
  sc.CaptureOutput = cfg.CaptureOutput;
  sc.OutputHandler = timerOutputHandler(ctx, name);
  // The timer's runs share its pipes, so they reach the log in order.
  sc.OutputOwner = "timer:" + name;
  if (token) {
    // Captures its own copies of the registry pointer and the token, so it stays valid if it runs
    // after Execute has returned.
    sc.OnExit.push_back(
        [registry = registry_, tok = *token](const process::Process&) { registry->Revoke(tok); });
  }

  Result<process::ProcessPtr> spawned = process_mgr_->Spawn(ctx, sc);
  if (!spawned.ok()) {
    // Without a running child there is no exit to wait for, so the token is withdrawn here.
    if (token) registry_->Revoke(*token);
    // Wrapping both errors lets Is() find the general failure as well as its cause.
    Error err = Errorf("%w: %w", ErrStartFailed(), spawned.error());
    return {ExecResult{-1, since(start), err}, err};
  }
  const process::ProcessPtr& proc = *spawned;

  quillet::FromContext(ctx).Infof("starting timer %q (instance %d, PID %d)", name, instance,
                                  proc->PID());
  if (event_cb_) {
    nlohmann::ordered_json data = {{"name", name}, {"pid", proc->PID()}, {"instance", instance}};
    events::EmitEvent(event_cb_, events::NewEvent("timer.started", events::kPhaseTimers, data));
  }

  auto [result, err] = waitWithRuntimeMax(ctx, proc, cfg.RuntimeMax);
  // The wait leaves the duration at zero, and it is filled in here. It includes the time spent
  // killing: with a limit of 10 s and a grace of 8 s, a child that ignores SIGTERM shows about 18
  // s.
  result.Duration = since(start);
  // The exit callback revokes it too; this covers a callback that runs late.
  if (token) registry_->Revoke(*token);
  logTimerCompletion(ctx, name, instance, result, err);
  if (!err) return {result, Error()};
  // Only the returned error names the timer and instance; result.Err and the log entry keep the
  // plain one.
  return {result, Errorf("execute timer %q instance %d: %w", name, instance, err)};
}

std::pair<ExecResult, Error> Executor::waitWithRuntimeMax(const Context& ctx,
                                                          const process::ProcessPtr& proc,
                                                          Duration runtimeMax) {
  Signal exited = proc->ExitCh();
  // Zero or a negative limit means no limit. What woke the select is not used: the state is read
  // again below, as more than one event may have happened by then.
  if (runtimeMax > Duration::zero()) {
    SelectFor({OnDone(ctx), OnSignal(exited)}, runtimeMax);
  } else {
    Select({OnDone(ctx), OnSignal(exited)});
  }
  // The escalation must survive the end of the run's context.
  const Context kill_ctx = WithoutCancel(ctx);

  // A child that ended by itself reports its own exit. One that a signal
  // ended after the context had ended counts as ended by the context (the
  // process manager sent that SIGTERM).
  if (exited.Fired() && !(ctx.Ended() && proc->WasSignaled())) {
    auto [code, wait_err] = proc->Wait();
    (void)wait_err;  // an undecodable status reads as exit code -1
    ExecResult r;
    r.ExitCode = code;
    // Must come before the exit code test, because a child ended by a signal has code 0 and would
    // pass for a success.
    if (proc->WasSignaled()) {
      r.Err = Errorf("%w: %s", ErrKilledBySignal(), SignalDescription(proc->KillSignal()));
    } else if (code != 0) {
      r.Err = Errorf("%w: %d", ErrNonZeroExit(), code);
    }
    return {r, r.Err};
  }

  // Reached with the child still running or already ended by a signal. A child that caught SIGTERM
  // and exited by itself was handled above, so exit code 0 still counts as success even though the
  // context had ended.
  if (ctx.Ended()) {
    // The process manager has sent SIGTERM to the group on the context's
    // end; only the escalation is armed here.
    if (!exited.Fired()) {
      process::Killer killer =
          process_mgr_->GracefulKillAfterSignal(kill_ctx, proc->PID(), options_.KillGrace);
      // Wait first, cancel second: cancelling earlier would drop the pending SIGKILL, and a child
      // that ignores SIGTERM would block this wait.
      exited.Wait();
      killer.Cancel();
    }
    Error err = Errorf("%w: %w", ErrContextCanceled(), ctx.Err());
    return {ExecResult{-1, Duration::zero(), err}, err};
  }

  // Only the time limit is left as the cause. The outcome is fixed from here on: a child that
  // exits with 0 during the grace period is still reported as -1 with the runtime error.
  process::Killer killer = process_mgr_->GracefulKill(kill_ctx, proc, options_.KillGrace);
  exited.Wait();
  killer.Cancel();
  return {ExecResult{-1, Duration::zero(), ErrRuntimeMaxExceeded()}, ErrRuntimeMaxExceeded()};
}

void Executor::StopAll(const Context& ctx) {
  std::vector<process::ProcessPtr> procs = process_mgr_->ListByKind(process::kKindTimer);
  if (procs.empty()) return;
  quillet::FromContext(ctx).Warnf(
      "StopAll invoked with %d timer(s) still running; expected wg.Wait() to complete first",
      procs.size());
  // Detached from ctx, which may already have ended at shutdown, so that the step up to SIGKILL
  // still happens.
  const Context kill_ctx = WithoutCancel(ctx);
  // The waits add up, since each child must exit before the next is signalled: three that ignore
  // SIGTERM take about 24 s at the default grace of 8 s.
  for (const process::ProcessPtr& p : procs) {
    process::Killer killer = process_mgr_->GracefulKill(kill_ctx, p, options_.KillGrace);
    p->ExitCh().Wait();
    killer.Cancel();
  }
}

}  // namespace hux::timers
