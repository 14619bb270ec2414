// The timer run executor: carries out one run of one timer for the scheduler.
//
// For each run it checks the timer's path conditions, takes a run token (kind
// "timer"), builds the child's environment, starts the timer's command
// through the process manager in a process group of its own, bound to the
// run's context (SIGTERM to the group when the context ends), waits until the
// command ends or its maximum run time has passed, and hands back the
// outcome. Whatever the outcome, a child that was started has exited before
// Execute returns, and its token has been revoked.
//
// The executor keeps no state per timer; its only state is the counter of
// spawned runs that goes into the process IDs ("timer:NAME:run-N", N counted
// over all timers from 1). Execute may run on many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "config/types.h"
#include "events/events.h"
#include "process/manager.h"
#include "timers/state.h"

namespace hux::timers {

using EnvMap = std::map<std::string, std::string>;

// The outcome of one run.
struct ExecResult {
  // The exit status the child ended with (0 for a child a signal ended); -1
  // when the run was ended by its maximum run time or its context, or failed
  // to start.
  int ExitCode = -1;
  // From the end of the condition check to the end of the wait.
  hux::Duration Duration{0};
  // Why the run failed; absent on success.
  Error Err;
};

// Fixed errors, recognised with Is().
const Error& ErrConditionsNotMet();    // "conditions not met"
const Error& ErrStartFailed();         // "failed to start process"
const Error& ErrRuntimeMaxExceeded();  // "runtime max exceeded"
const Error& ErrKilledBySignal();      // "killed by signal"
const Error& ErrNonZeroExit();         // "non-zero exit"
const Error& ErrContextCanceled();     // "context canceled"
const Error& ErrNilDependency();       // "nil dependency"

struct ExecutorOptions {
  // How long a child may take to leave after SIGTERM before it gets SIGKILL.
  Duration KillGrace = std::chrono::seconds(8);
};

class Executor {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Replaces the callback that receives "timer.started". REQUIRES: no
  // Execute runs yet (the scheduler sets it once, right after creation).
  void SetEventCallback(events::EventCallback cb) { event_cb_ = std::move(cb); }

  // One run. Only Name and Config of state are read; instance is the run's
  // instance number, triggerTime the scheduled time of its trigger; systemEnv
  // and hookEnv are the run's own copies of the daemon's environment and the
  // values hooks published. ctx is the scheduler's run context: the child is
  // bound to it. Returns no result only when the conditions are not met.
  std::pair<std::optional<ExecResult>, Error> Execute(const Context& ctx, const TimerState& state,
                                                      int64_t instance, WallTime triggerTime,
                                                      const EnvMap& systemEnv,
                                                      const EnvMap& hookEnv);

  // Kills every timer process the process manager still tracks, one after
  // the other in ascending PID order: SIGTERM to its group, SIGKILL after the
  // grace period, waiting for each to exit.
  void StopAll(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Executor>> NewExecutor(
      events::EventCallback eventCb, std::shared_ptr<process::Manager> processMgr,
      std::shared_ptr<authtoken::Registry> registry, ExecutorOptions options);
  Executor() = default;

  // Waits for the first of: the end of ctx, the maximum run time (when
  // runtimeMax > 0), the child's exit; kills the child on the first two and
  // returns only once it has exited.
  std::pair<ExecResult, Error> waitWithRuntimeMax(const Context& ctx,
                                                  const process::ProcessPtr& proc,
                                                  Duration runtimeMax);

  std::atomic<int64_t> run_counter_{0};
  events::EventCallback event_cb_;
  std::shared_ptr<process::Manager> process_mgr_;
  std::shared_ptr<authtoken::Registry> registry_;  // may be absent: no tokens
  ExecutorOptions options_;
};

// Without a process manager: "nil dependency: process manager must not be
// nil". The callback and the registry may be absent.
Result<std::unique_ptr<Executor>> NewExecutor(events::EventCallback eventCb,
                                              std::shared_ptr<process::Manager> processMgr,
                                              std::shared_ptr<authtoken::Registry> registry,
                                              ExecutorOptions options = {});

// The child's environment, in this order: the default PATH and LANG, the
// timer's own Env, the entries of systemEnv allowed by EnvAllowSysList, those
// of hookEnv allowed by EnvAllowHookList, then HUX_TIMER_NAME,
// HUX_TIMER_TRIGGER_TIME, HUX_TIMER_ACTUAL_TIME (RFC 3339, whole seconds,
// local zone) and HUX_TIMER_INSTANCE. A later entry of a name wins.
std::vector<std::string> buildEnv(const config::TimerConfig& config, const std::string& name,
                                  int64_t instance, WallTime triggerTime, const EnvMap& systemEnv,
                                  const EnvMap& hookEnv);

// True when all four path lists hold, checked in the order PathExists,
// PathNotExists, FileNotEmpty, DirectoryNotEmpty (an empty list holds).
bool checkConditions(const config::TimerConfig& config);

// The handler that logs a run's captured lines as "[timer:NAME] line":
// standard output at INFO, standard error at WARN, through the logging
// settings of ctx.
process::OutputHandler timerOutputHandler(const Context& ctx, std::string name);

}  // namespace hux::timers
