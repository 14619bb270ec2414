// The service manager: the registry of every service the daemon loaded, the
// run-time record of each (ServiceInfo), the read-only queries that the daemon
// core, the state provider, the CI runner and the syslog receiver use, the
// layered environment of a service's child, and the start conditions.
//
// Contract:
// - A registered service is never removed; registering a name again replaces
//   its definition and gives it a fresh record in state "stopped".
// - Queries answer names that are not registered with a neutral value:
//   GetState "stopped", GetInfo and GetNotifyState nothing, GetNotifyType "";
//   BuildServiceEnv and BuildServiceEnvBreakdown fail with the not-found
//   error.
// - Every map and every record is read under the shared and written under the
//   exclusive side of mu_, taken only for as long as a copy or an update
//   takes. mu_ is never held while spawning, waiting, sleeping or killing. It
//   may be held while a notify socket is closed (which joins its reader) and
//   while the published environment's own lock is taken (never the other
//   way round). A watchdog's lock is taken only after mu_ is released.
// - The environment layers never carry a HUX_TOKEN: a run's own token is
//   appended per run by the start path and never shown.
//
// Starting, supervising and stopping (manager_start.cc, manager_supervise.cc):
// - StartService returns once the service is ready ("running") or the attempt
//   has failed and been cleaned up (token revoked, socket removed, process
//   group ended), or at once when the log holds it back (below). The
//   caller's context bounds only the wait for readiness and the wait for an
//   old supervision task; everything that outlives the call
//   (the supervision task, restarts, notify readers, clean-up) runs under the
//   daemon context the manager was made with.
// - One supervision thread per started service, owned by the manager and
//   joined by it; the destructor ends every one of them without touching the
//   processes (the daemon stops services with StopAll before that).
// - Events are delivered on the task doing the step, never under mu_.
// - The log never holds a start's caller: while the output of earlier runs
//   still waits to be written, a start waits for that on the service's
//   supervision task, in the state its last exit left it (a first start:
//   "starting"), and the wait ends with the start's stop, a newer start and
//   the daemon's end. A wait ended so ends as a stop: "stopped", no failure
//   and no restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/deferred_thread.h"
#include "base/error.h"
#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "config/types.h"
#include "events/events.h"
#include "hooks/env.h"
#include "process/manager.h"
#include "services/notify.h"
#include "services/records.h"
#include "services/watchdog.h"

namespace hux::services {

using EnvMap = std::map<std::string, std::string>;

// The state of a service.
enum class State {
  kStopped,    // registered, or ended normally or on request
  kStarting,   // a start or restart is under way
  kRunning,    // ready
  kReloading,  // the service reported RELOADING=1
  kStopping,   // the service reported STOPPING=1
  kFailed,     // a failed start, a non-zero exit, or the CI restart limit
  kKilled,     // ended by a signal that no stop asked for
  kBlocked,    // start conditions not met
};
// "stopped", "starting", "running", "reloading", "stopping", "failed",
// "killed", "blocked".
std::string_view StateText(State s);

// The run-time record of one service, as GetInfo copies it.
struct ServiceInfo {
  std::string Name;
  services::State State = services::State::kStopped;
  int PID = 0;           // the current run's process; 0 when none runs
  int64_t MainPID = 0;   // the run's PID, or the service's own MAINPID; kept after the exit
  WallTime StartTime{};  // set by every start and restart
  WallTime ReadyTime{};  // the last time a run became ready; zero until then
  int ExitCode = 0;      // of the last exit
  Error Err;             // why the service is "failed", "killed" or "blocked"
  int RestartCount = 0;  // restarts since the last StartService
  std::string Status;    // the last non-empty STATUS

  // The manager's own bookkeeping, copied for the CI report and tests.
  bool stopping = false;       // a stop was requested; cleared by a start
  Duration currentBackoff{0};  // the next restart delay before doubling
};

// The fixed errors, each one value carrying the marker the control API maps
// to an HTTP status. The manager wraps them as "<message>: <name>".
const Error& ErrServiceNotFound();          // "service not found", IsNotFound
const Error& ErrServiceAlreadyRunning();    // "service already running", IsAlreadyRunning
const Error& ErrServiceConditionsNotMet();  // "service conditions not met", IsBlocked
// "nil dependency": a required dependency of NewManager is missing.
const Error& ErrNilDependency();

// The fixed errors of the start and stop paths, recognised with Is().
const Error& ErrNotRunningAsRoot();          // "not running as root: cannot switch user/group"
const Error& ErrNotifyRegistryRequired();    // "notify authorization registry required"
const Error& ErrStartTimeout();              // "start timeout"
const Error& ErrWatchdogStartup();           // "watchdog timeout during startup"
const Error& ErrNotifyClosedWhileWaiting();  // "notify socket closed while waiting for ready"
const Error& ErrStoppedWhileWaiting();       // "service stopped while waiting for ready"
// "process exited while waiting for ready": the run ended before READY=1.
const Error& ErrExitedWhileWaiting();
const Error& ErrKilledBySignal();  // "killed by signal"
const Error& ErrCIRestartLimit();  // "exceeded CI restart limit"

// Whether a run that ended on its own (no stop asked for it) is restarted
// under policy: "always" always, "on-failure" after a non-zero exit code or a
// signal, anything else ("never") never.
bool ShouldRestart(std::string_view policy, int exit_code, bool signaled);

// One step of the exponential restart backoff. current is the service's
// running backoff (0 before the first restart of a start). A run that lasted
// at least cfg.RestartDelayReset starts the series again at RestartDelay.
// The delay returned is the current backoff; the backoff then doubles, capped
// at RestartDelayMax.
struct BackoffStep {
  Duration delay{0};
  bool reset = false;  // a stable run restarted the series
};
BackoffStep CalculateNextBackoff(Duration* current, const config::ServiceConfig& cfg,
                                 Duration uptime);

// How the manager starts a child; the process manager's Spawn by default.
using SpawnFunc =
    std::function<Result<process::ProcessPtr>(const Context&, const process::SpawnConfig&)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Applies the defaults to cfg in place, then stores it and a fresh record
  // in state "stopped" (replacing an earlier registration of the name). A
  // null cfg is ignored.
  void RegisterService(std::shared_ptr<config::ServiceConfig> cfg);

  State GetState(std::string_view name) const;
  std::optional<ServiceInfo> GetInfo(std::string_view name) const;
  // In no particular order.
  std::vector<std::string> GetServiceNames() const;
  // The name of the service whose current process has this PID (a live
  // process of kind "service" in the process manager), else "". Takes only
  // the process manager's lock. The syslog receiver names senders with it.
  std::string GetServiceByPID(int pid) const;
  // "none" or "sd-notify"; "" for a name that is not registered.
  std::string GetNotifyType(std::string_view name) const;
  std::optional<NotifyState> GetNotifyState(std::string_view name) const;

  // The service's environment from its layers, NAME=VALUE each, every name
  // once, in no particular order: defaults, then the unit file's Env, then
  // the daemon variables EnvAllowSysList admits, then the published service
  // values EnvAllowHookList admits; later layers win.
  Result<std::vector<std::string>> BuildServiceEnv(std::string_view name) const;
  // The same layers kept apart; Combined is what BuildServiceEnv lists.
  Result<EnvironmentBreakdown> BuildServiceEnvBreakdown(std::string_view name) const;

  // The CI restart limit; 0 or less means none. Values beyond the 32-bit
  // range are clamped to it (never wrapped).
  void SetCIMaxRestarts(int64_t n);
  int32_t CIMaxRestarts() const { return ci_max_restarts_.load(); }
  // Set once any service exceeded the CI restart limit; never cleared.
  bool CIRestartLimitHit() const { return ci_restart_limit_hit_.load(); }

  // Starts one run of the service and waits until it is ready: at once for
  // notify type "none", on READY=1 within StartTimeout for "sd-notify".
  // Errors: the not-found, already-running and conditions-not-met errors
  // wrapped with the name; "service stopped while waiting for ready" when a
  // stop came while the start waited for the old supervision task; the
  // caller's context error (wrapped) when it ended during that wait; else
  // "start service %q: %w" around the attempt's error. The log never
  // holds a start back. cb may be empty.
  Error StartService(const Context& ctx, std::string_view name, events::EventCallback cb);
  // Asks the service to stop: SIGTERM to its group, SIGKILL after its
  // StopTimeout (capped at 8 s with shutdown), and waits for the exit to be
  // recorded and for the clean-up of the group: members still there when the
  // main process exits get the rest of the time-out, then SIGKILL. Returns
  // "stop canceled: %w" when ctx ends before the main process has exited
  // (once it has, an end of ctx leaves the clean-up to finish on its own). A
  // process that outlives SIGKILL by 2 s is given up on with a WARN line: the
  // stop still succeeds, and the supervision task records the exit when it
  // comes.
  // A start that waits for the log ends at once, the service "stopped"; an
  // attempt whose run is not published yet is waited for, within the same
  // bound, so that the state afterwards is the one the stop made.
  Error StopService(const Context& ctx, std::string_view name, events::EventCallback cb,
                    bool shutdown);
  // Stops every active service in parallel; returns when every stop has.
  // At most kStopAllWorkers threads send the signals; the graces and the
  // SIGKILLs run side by side whatever the number of services.
  void StopAll(const Context& ctx, events::EventCallback cb, bool shutdown);
  static constexpr size_t kStopAllWorkers = 8;
  // True once no service is active (running, starting, a pending start or a
  // supervision task); false when the time-out passes first.
  bool WaitAll(Duration timeout);
  // True once no supervision task is left; false when the time-out passes
  // first.
  bool WaitMonitors(Duration timeout);
  // The cap on each service's own stop time-out in a stop for the shutdown
  // (8 s). Set it before the first start; the daemon's tests shorten it.
  void SetShutdownStopCap(Duration cap) { shutdown_stop_cap_ = cap; }

  const std::string& RunDir() const { return run_dir_; }
  const Context& DaemonContext() const { return daemon_ctx_; }

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(Context, std::string,
                                                     std::shared_ptr<hooks::EnvMaps>,
                                                     std::shared_ptr<const EnvMap>,
                                                     std::shared_ptr<process::Manager>,
                                                     std::shared_ptr<authtoken::Registry>);
  friend class ManagerTestPeer;

  // One service's record and the manager's per-start bookkeeping.
  struct Record {
    ServiceInfo info;
    // StartTime on the steady clock, for uptimes.
    SteadyTime startSteady{};
    // The stop signal of the current start. A Signal fires at most once, so
    // it is its own run-once guard.
    Signal stopCh;
    // Ends with stopCh (FireStop) and with the manager's life: bounds the
    // waits for the log of this start's attempts, and their spawns.
    Context stopCtx;
    CancelFunc stopCancel;
    // Fired once the start attempt under way has published its run or has
    // ended; renewed whenever the state becomes "starting". A stop that
    // comes before the run is published waits for it, so that it answers
    // with the state the stop has made.
    Signal attemptDone = FiredSignal();
    // Fired when the service's supervision task ends; absent while none runs.
    std::optional<Signal> monitorDone;
    // Fired once the exit of the current run (processes_) has been recorded:
    // its entry has left processes_ (EraseRunLocked) or been replaced.
    // Renewed whenever a run is published. A stop that has seen the run exit
    // waits on it for the record.
    Signal runRecorded = FiredSignal();
    // A start waits for an old supervision task to end.
    bool startPending = false;
    // A StartService attempt is under way, from the moment it claims the
    // record until its StartServiceInternal has returned. A service may
    // report RELOADING or STOPPING before READY, so the state alone cannot
    // refuse a second start meanwhile.
    bool startInProgress = false;
    // Numbers start attempts (StartService and restarts). An attempt writes
    // the record and the per-run maps only while this still names it.
    uint64_t attempt = 0;
    // The current run's watchdog expiry; absent between runs.
    std::optional<Signal> watchdogTimeoutCh;
    // Counts StopService calls, so that a start waiting for an old
    // supervision task tells a stop made during its wait from an earlier one.
    uint64_t stopRequests = 0;
    // The run whose group has been sent the SIGTERM of a stop. The
    // supervision task, StopService and the clean-up of a failed start may
    // all end one run; only the first sends SIGTERM, the others only arm
    // the SIGKILL (see ClaimStopSigterm). A program may take a second
    // SIGTERM as "stop now, without cleaning up".
    std::weak_ptr<const process::Process> stopSigtermSent;
    // The end of the stop time-out of the run that a stop's graceful kill
    // was armed for (the earliest, when several stops came). What is left
    // of the run's group when its main process has exited gets until then
    // (see StopGraceEnd).
    std::weak_ptr<const process::Process> stopKillRun;
    SteadyTime stopKillAt{};
    // The failure of a first start that found no descriptor free, handed to
    // the supervision task that tries it again.
    Error deferredStartErr;
  };

  // One supervision task and the signal fired when its body has ended. Its
  // thread is made at the first event the task has to handle (see
  // StartMonitor).
  struct MonitorTask {
    Signal done;
    // What the thread's wake-up watches beyond its signals (a run's message
    // queue); declared before the thread, so that it outlives it.
    std::shared_ptr<void> watched;
    std::unique_ptr<DeferredThread> thread;
  };

  // The outcome of recording a run's exit.
  struct ExitRecord {
    SteadyTime startSteady{};  // the run's start, for uptimes
    Duration uptime{0};
    int pid = 0;
    bool requested = false;
  };

  Manager(Context daemon_ctx, std::string run_dir, std::shared_ptr<hooks::EnvMaps> env_maps,
          std::shared_ptr<const EnvMap> system_env, std::shared_ptr<process::Manager> process_mgr,
          std::shared_ptr<authtoken::Registry> registry);

  // The layers of cfg's environment; breakdown, when given, receives each
  // layer's admitted entries. Returns the combined map.
  EnvMap LayerEnv(const config::ServiceConfig& cfg, EnvironmentBreakdown* breakdown) const;
  std::shared_ptr<const config::ServiceConfig> FindConfig(std::string_view name) const;

  // The start conditions of cfg against the condition environment.
  // REQUIRES: mu_ held exclusively (the start path and the supervision task
  // evaluate conditions and update the record in one step).
  bool ServiceConditionsMetLocked(const config::ServiceConfig& cfg) const;
  // The daemon environment with the published service values over it.
  EnvMap ServiceConditionEnvironment() const;

  // --- Start path (manager_start.cc) ---
  Result<process::ProcessPtr> StartServiceInternal(
      const Context& ctx, const std::string& name,
      const std::shared_ptr<const config::ServiceConfig>& cfg, const events::EventCallback& cb);
  Error WaitForReady(const Context& ctx, const std::string& name, const config::ServiceConfig& cfg,
                     const process::Process& proc, const std::shared_ptr<NotifySocket>& sock,
                     Signal watchdog_sig, uint64_t attempt, const events::EventCallback& cb);
  Error SetServiceRunning(const std::string& name);
  // Records a failed start of this attempt; nothing once another attempt
  // owns the record. exited, when given, is the attempt's process, which has
  // ended: its exit code becomes the record's.
  void SetFailed(const std::string& name, uint64_t attempt, const Error& err,
                 const process::Process* exited = nullptr);
  // The exit code of a failed attempt's process, once it has ended, for as
  // long as the record belongs to that attempt.
  void RecordStartFailureExit(const std::string& name, uint64_t attempt,
                              const process::Process& proc);
  void HandleNotifyMessage(const std::string& name, const events::EventCallback& cb,
                           const NotifyMessage& msg);
  void HandleWatchdogTimeout(const std::string& name, const events::EventCallback& cb,
                             Signal watchdog_sig);
  // REQUIRES: mu_ held exclusively.
  void SetBlockedLocked(const std::string& name, Record& rec);
  bool StopRequested(const std::string& name) const;
  // True for the first caller that is to send proc's run the SIGTERM of a
  // stop, false for every later one (which then arms only the SIGKILL).
  bool ClaimStopSigterm(const std::string& name, const process::ProcessPtr& proc);
  // Records when the stop time-out of proc's run ends (see stopKillAt).
  void ArmStopTimeOutLocked(Record& rec, const process::ProcessPtr& proc, Duration grace);
  // A graceful kill of proc's group for a stop: SIGTERM now unless another
  // path has sent it already, SIGKILL after grace.
  process::Killer StopKill(const std::string& name, const process::ProcessPtr& proc,
                           Duration grace);

  // Fires a start's stop signal and ends its context.
  static void FireStop(Signal stop, const CancelFunc& cancel);

  // --- Supervision and stop (manager_supervise.cc) ---
  void StartMonitor(const std::string& name, process::ProcessPtr proc,
                    std::shared_ptr<const config::ServiceConfig> cfg, events::EventCallback cb,
                    Signal done);
  void MonitorServiceWithRestart(const std::string& name, process::ProcessPtr proc,
                                 std::shared_ptr<const config::ServiceConfig> cfg,
                                 const events::EventCallback& cb);
  void FinishMonitor(const std::string& name, Signal done);
  ExitRecord RecordExitAndCleanup(const std::string& name, const process::Process& proc);
  // True when the limit was hit (and recorded).
  bool CheckCIRestartLimit(const std::string& name, const process::Process& proc, Duration uptime,
                           const events::EventCallback& cb);
  bool CheckCIRestartLimit(const std::string& name, int exit_code, Duration uptime,
                           const events::EventCallback& cb);
  // After a restart attempt failed (manager_retry.cc): the CI limit, the
  // next backoff step and its wait, the conditions, then the next attempt's
  // count, line and event. False when the supervision ends instead.
  bool PrepareRetryAfterFailedAttempt(const std::string& name, const config::ServiceConfig& cfg,
                                      int last_code, const events::EventCallback& cb);
  // The wait of a positive restart delay, with its event and line: -1 when
  // it passed, 0 when stop fired (before it or during it), 1 when the
  // daemon's end came first.
  int WaitRestartDelay(const std::string& name, const config::ServiceConfig& cfg, Duration delay,
                       int attempt, const Signal& stop, const events::EventCallback& cb);
  // The moment a restart begins, after its delay: unless a stop came
  // (logged "stop requested during backoff") or the conditions block it,
  // the count goes up, the state is "starting" and the line and event of
  // the restart follow.
  enum class RestartBegin { kRestart, kStopRequested, kBlocked };
  RestartBegin BeginRestart(const std::string& name, const config::ServiceConfig& cfg,
                            const events::EventCallback& cb);
  void HandleNoRestartCleanup(const std::string& name, const process::ProcessPtr& proc,
                              std::string_view reason, bool requested, SteadyTime start,
                              bool kill_group, const events::EventCallback& cb);
  // SIGKILL to what is left of proc's group and a settle; with kill_at, the
  // group is given until then (or the shutdown's cut) to end on its own.
  void KillGroup(const std::string& name, const process::ProcessPtr& proc, std::string_view reason,
                 std::optional<SteadyTime> kill_at = std::nullopt);
  // The end of the stop time-out of proc's run, when a stop armed one.
  std::optional<SteadyTime> StopGraceEnd(const std::string& name,
                                         const process::ProcessPtr& proc) const;
  // A stop that has signalled its run and waits for the run's end; or,
  // without proc, for the end of an attempt that has not published its run.
  struct PendingStop {
    std::string name;
    process::ProcessPtr proc;
    process::Killer killer;
    std::optional<Signal> attempt;  // only without proc
    SteadyTime deadline;            // the grace, then the margin beyond SIGKILL
    // The supervision task of the run, when it has one: it ends the run with
    // the clean-up of its group, and the stop answers after that.
    std::optional<Signal> monitor;
    // The record's runRecorded of proc's run.
    Signal recorded = FiredSignal();
    bool runEnded = false;  // the run's exit has been recorded
  };
  // StopService up to the signals: an error, or in *pending the run whose
  // end the stop waits for (none when nothing runs).
  Error BeginStop(std::string_view name, const events::EventCallback& cb, bool shutdown,
                  std::optional<PendingStop>* pending);
  PendingStop BeginStopRun(const std::string& name, process::ProcessPtr proc,
                           const config::ServiceConfig& cfg, bool shutdown);
  // The stop time-out of cfg; capped for the shutdown.
  Duration StopGrace(const config::ServiceConfig& cfg, bool shutdown) const;
  // One look at a pending stop: false while it waits. True once it is over:
  // the run has ended and its supervision task has cleaned up its group (or
  // the task has gone with the run's exit unrecorded, as when the manager
  // closes), or the deadline has passed. *err is "stop canceled: %w" when ctx ended
  // before the run did (the SIGKILL is then called off), else nothing.
  bool StopDone(const Context& ctx, PendingStop& stop, Error* err);
  // What a pending stop waits for next, each on its own signal, added to
  // cases: the attempt's end; the run's exit or the record of its exit;
  // then its supervision task's end, which follows that record and the
  // clean-up of its group. Returns when to look again: the stop's
  // deadline, never sooner.
  SteadyTime StopWaits(const PendingStop& stop, std::vector<SelectCase>* cases) const;
  // Whether the run of proc that a stop waits for is over: the service is
  // in an end state, or its exit has been recorded (proc is no longer the
  // service's current process).
  bool RunEnded(const std::string& name, const process::ProcessPtr& proc) const;
  // The service's current run leaves processes_: its exit is recorded
  // (runRecorded fires). REQUIRES: mu_ held exclusively.
  void EraseRunLocked(const std::string& name, Record& rec);
  // A stop gave up on proc: while it is still the service's current
  // process, the service is "stopping" until its exit is recorded.
  void MarkStoppingIfCurrent(const std::string& name, const process::ProcessPtr& proc);
  bool IsActiveLocked(const Record& rec) const;

  const Context daemon_ctx_;
  // Ends with the daemon context or when the manager is destroyed; bounds
  // the readiness waits of restarts and the notify readers.
  Context life_ctx_;
  CancelFunc life_cancel_;
  // The daemon context without its end, for kills and settles that must run
  // to completion during the shutdown. Ends only with the manager, so that a
  // supervision task waiting for a stopped run's group leaves then.
  Context kill_ctx_;
  CancelFunc kill_cancel_;
  // Bounds the rest of the stop time-outs that stopped runs' groups still
  // get: cancelled the shutdown's cap after its first stop (a run stopped
  // earlier with a longer time-out may still be in its clean-up). A child
  // of kill_ctx_.
  Context grace_cut_ctx_;
  CancelFunc grace_cut_;
  Timer grace_cut_timer_;  // guarded by mu_; armed once
  // Fired by the destructor: every supervision thread leaves at once.
  Signal closing_;

  // Tunables that tests shorten.
  Duration stop_margin_ = std::chrono::seconds(2);  // beyond SIGKILL
  Duration shutdown_stop_cap_ = std::chrono::seconds(8);
  Duration poll_interval_ = std::chrono::milliseconds(100);
  std::function<unsigned()> real_uid_;
  const std::string run_dir_;
  const std::shared_ptr<hooks::EnvMaps> env_maps_;  // may be null
  const std::shared_ptr<const EnvMap> system_env_;  // may be null
  const std::shared_ptr<process::Manager> process_mgr_;
  const std::shared_ptr<authtoken::Registry> registry_;
  // The registry as the notify sockets see it.
  const std::shared_ptr<TokenVerifier> verifier_;
  // Every start of a service goes through it.
  SpawnFunc spawn_;

  std::atomic<int32_t> ci_max_restarts_{0};
  std::atomic<bool> ci_restart_limit_hit_{false};

  mutable std::shared_mutex mu_;
  // Guarded by mu_: every map below and every Record reachable from them.
  // services_ and configs_ hold one entry per registered name, never
  // removed. The per-run maps hold the current run's entries only.
  std::map<std::string, Record, std::less<>> services_;
  std::map<std::string, std::shared_ptr<const config::ServiceConfig>, std::less<>> configs_;
  std::map<std::string, process::ProcessPtr, std::less<>> processes_;
  std::map<std::string, std::shared_ptr<NotifySocket>, std::less<>> notify_sockets_;
  std::map<std::string, std::shared_ptr<WatchdogState>, std::less<>> watchdogs_;

  std::mutex tasks_mu_;
  // Guarded by tasks_mu_. Each task under a number of its own; a body that
  // has ended adds its number to ended_tasks_, so the next start joins just
  // those threads instead of looking at every task.
  std::map<uint64_t, MonitorTask> tasks_;
  std::vector<uint64_t> ended_tasks_;
  uint64_t next_task_ = 0;
};

// A manager for one daemon run. daemon_ctx bounds everything that outlives a
// single start call; env_maps (the published environment) and system_env (the
// daemon's environment) may be null. process_mgr is required: without it the
// error reads "nil dependency: process manager must not be nil". Without a
// registry the manager makes one of its own.
Result<std::shared_ptr<Manager>> NewManager(Context daemon_ctx, std::string run_dir,
                                            std::shared_ptr<hooks::EnvMaps> env_maps,
                                            std::shared_ptr<const EnvMap> system_env,
                                            std::shared_ptr<process::Manager> process_mgr,
                                            std::shared_ptr<authtoken::Registry> registry);

}  // namespace hux::services
