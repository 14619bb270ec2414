// The process manager: the only component that starts child processes and the
// only reaper in the daemon. Every service start, timer run and hook is
// started through Spawn.
//
// Each child leads a new process group, runs under an optional user and group
// (supplementary groups cleared), gets standard input from /dev/null, its
// output captured line by line or sent to /dev/null, descriptors 0-2 only, an
// empty signal mask and default dispositions.
//
// A child's end, in this order: the exit status is recorded, its run ends
// where its output pipes stand (they belong to its owner and outlive the
// run; nothing waits for them), the record leaves the process table (or is
// kept as retired while its process group still has members), the exit
// channel fires, and the exit callbacks are queued for the two callback
// tasks. The run's lines may still reach the output handler after the exit
// channel has fired (AfterOutput follows them), and a callback may run after
// Wait has returned. Exit callbacks are never dropped: when their queue is
// full they run late, on the task that handled the exit.
//
// Group signals first prove, through a process file descriptor held since the
// start, that the child still exists and still leads its group; process
// groups 0 and 1 are never signalled, and kill(-1) is never called.
//
// Lock order: the reaper's registration lock, then the reaping lock or the
// table lock (proc_mu_); the table lock before a process's handle lock; a
// process's handle lock before the reaping lock (group signals).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "process/kill.h"
#include "process/reaper.h"
#include "quillet/end_deadline.h"

namespace hux::process {

// "service", "timer" or "hook".
using Kind = std::string;
inline constexpr char kKindService[] = "service";
inline constexpr char kKindTimer[] = "timer";
inline constexpr char kKindHook[] = "hook";

// How a child is tied to its spawn context. Any other non-zero value acts as
// CancelTerm.
enum CancelMode : int {
  CancelNone = 0,  // not tied (services)
  CancelTerm = 1,  // SIGTERM to the group when the context ends first (timer runs)
  CancelKill = 2,  // SIGKILL likewise (hooks)
};

// Stream names handed to an OutputHandler.
inline constexpr char kStdout[] = "stdout";
inline constexpr char kStderr[] = "stderr";

// The line cap of captured output.
inline constexpr size_t kMaxLineBytes = 1 << 20;

class Process;
using ProcessPtr = std::shared_ptr<Process>;

// Receives each captured line (without its newline) on the manager's output
// loop, one line at a time, in order. The line's storage is reused after the
// call returns: copy what must be kept. It runs beside the lines of every
// other child, so it must be quick: while a call makes no progress, no
// child's output is read, and the children are slowed by their own writes.
using OutputHandler =
    std::function<void(const Process& proc, std::string_view stream, std::string_view line)>;
// Runs on an exit-callback task after the child's exit has been handled.
using ExitCallback = std::function<void(const Process& proc)>;

// What a caller asks for.
struct SpawnConfig {
  std::string ID;  // required; unique among reserved and live children
  hux::process::Kind Kind;
  std::string Name;
  std::string Stage;
  // Without a "/" it is looked up in the daemon's own PATH (never through an
  // empty or relative PATH entry).
  std::string Command;
  std::vector<std::string> Args;  // argv is Command, unchanged, then Args
  // The whole environment; for a repeated name the last entry wins. Absent:
  // the daemon's own environment.
  std::optional<std::vector<std::string>> Env;
  std::string WorkingDir;  // empty: the daemon's
  std::string User;        // name or decimal ID; both empty: no switch
  std::string Group;
  hux::process::CancelMode CancelMode = CancelNone;
  bool CaptureOutput = false;  // false: stdout and stderr go to /dev/null
  // Whose pipes the run writes into (a service, a timer, a hook file):
  // runs of one owner share them, in order. Empty: the ID.
  std::string OutputOwner;
  hux::process::OutputHandler OutputHandler;  // absent: "[%s] %s" (ID, line) at INFO/WARN
  std::vector<ExitCallback> OnExit;
};

// The started command.
struct Command {
  std::string Path;               // the program as executed (resolved)
  std::vector<std::string> Args;  // the argument vector, program first
  std::vector<std::string> Env;   // the environment the child got
  std::string Dir;                // working directory; empty: the daemon's
};

// Sentinels, recognised with Is().
const Error& ErrSpawnFailed();              // "process: spawn failed"
const Error& ErrInvalidSpawnContext();      // "process: invalid spawn context"
const Error& ErrInvalidSpawnConfig();       // "process: invalid spawn config"
const Error& ErrManagerNotStarted();        // "process: manager not started"
const Error& ErrManagerStopped();           // "process: manager stopped"
const Error& ErrDuplicateSpawnID();         // "process: duplicate spawn id"
const Error& ErrRegisterFailed();           // "process: register failed"
const Error& ErrMissingSpawnReservation();  // "process: missing spawn reservation"
const Error& ErrManagerStartFailed();       // "process: manager start failed"

namespace internal {
class RunOutput;
class ManagerCore;
}  // namespace internal

// The manager's record of one child. All accessors are safe from any thread.
class Process : public std::enable_shared_from_this<Process> {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& ID() const { return id_; }
  const hux::process::Kind& Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const std::string& Stage() const { return stage_; }
  int PID() const { return pid_; }
  int PGID() const { return pgid_; }  // always PID(): the child leads a new group
  WallTime StartedAt() const { return started_at_; }
  const Command& Cmd() const { return cmd_; }

  // Fired once, when the child's exit has been handled.
  hux::Signal ExitCh() const { return exit_ch_; }
  // Blocks until ExitCh() fires; the exit code and, for an undecodable wait
  // status, an error (exit code -1 then). A child ended by a signal has exit
  // code 0: test WasSignaled() first.
  std::pair<int, Error> Wait() const;
  int ExitCode() const { return exit_code_.load(std::memory_order_acquire); }
  // True only once ExitCh() has fired and a signal ended the child.
  bool WasSignaled() const;
  // The signal that ended the child once ExitCh() has fired, else 0.
  int KillSignal() const;

  // Sends sig to the child's process group after proving, through the
  // process handle held since the start, that the child still exists (an
  // ended but not yet collected child passes) and still leads the group it
  // was started in. Errors:
  //   "signal process group: process identity unavailable: no such process"
  //   "signal process group: validate process identity: %w"
  //   "signal process group: resolve current process group: %w"
  //   "signal process group: process group changed from %d to %d: no such process"
  //   "signal process group: %w" (the send itself)
  Error Signal(int sig) const;

 private:
  friend class internal::ManagerCore;
  Process() = default;

  // The one way a run's stop is marked, by each sender of a stop's signal
  // before it sends (Signal, a graceful kill as it begins, the CancelMode
  // watch): from a SIGTERM or SIGKILL on, the run's output is read whatever
  // the log's room until its group has ended and its output up to its end
  // has been read (OutputLoop::Stopping). Other signals leave it as it is.
  void MarkStop(int sig) const;
  // A duplicate of the process handle for a caller that must outlive the
  // record's own ("duplicate process identity: %w").
  Result<int> DuplicatePIDFD() const;
  void ClosePIDFD() const;
  // Takes the group off the fatal exit's list (base/started_groups.h): once
  // the record is let go, the group has ended, or is no longer followed.
  // Calling it twice is harmless.
  void ForgetStartedGroup() const;

  std::string id_;
  hux::process::Kind kind_;
  std::string name_;
  std::string stage_;
  int pid_ = 0;
  int pgid_ = 0;
  WallTime started_at_;
  Command cmd_;
  std::shared_ptr<internal::Reaper> reaper_;  // its reaping lock pins PIDs

  mutable std::mutex pidfd_mu_;
  mutable int pidfd_ = -1;  // guarded by pidfd_mu_; -1 once closed

  std::shared_ptr<internal::RunOutput> output_;  // absent without capture
  std::shared_ptr<internal::ResultSlot> reaper_ch_;
  std::vector<ExitCallback> on_exit_;
  std::function<bool()> stop_cancel_watch_;  // unregisters the CancelMode watch

  std::atomic<bool> exit_once_{false};
  hux::Signal exit_ch_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> was_signaled_{false};
  std::atomic<int> kill_signal_{0};
  std::atomic<bool> exited_{false};
  Error exit_err_;  // written before exit_ch_ fires, read after
  // Fired once the manager has let the record go after the exit: its group
  // was empty then, or its retired group has emptied or been settled. A
  // settle waits on it for the group to empty.
  hux::Signal released_;
  // The group's slot in the fatal exit's list, -1 when not listed.
  mutable std::atomic<int> started_group_slot_{-1};
};

// The hook runner's view of the process manager.
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual Result<ProcessPtr> Spawn(const Context& ctx, const SpawnConfig& cfg) = 0;
};

class Manager : public ProcessSpawner {
 public:
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens /dev/null, subscribes SIGCHLD (which must be blocked in every
  // thread: BlockProcessSignals), starts the SIGCHLD task and the two
  // exit-callback tasks. Idempotent; does nothing after Stop. ctx only
  // carries logging settings for those tasks: its end does not stop them.
  // Fails with "process: manager start failed: open /dev/null for read: %w"
  // (or "for write"), or "process: manager start failed: subscribe SIGCHLD:
  // signal hub unavailable"; the manager is then not started.
  Error Start(const Context& ctx);

  // Starts a child. Every error wraps ErrSpawnFailed(). A returned Process
  // has been registered (a child that exited at once may have left the table
  // again); a failed Spawn leaves no record, no reservation and no child.
  Result<ProcessPtr> Spawn(const Context& ctx, const SpawnConfig& cfg) override;

  // Runs fn once what proc's run wrote has all been handed to the log: at
  // once (on the caller's thread) when it has, or when proc has no capture,
  // else right after its last line, so that what fn logs (the run's stop
  // line) follows it in the log. fn must not block.
  void AfterOutput(const ProcessPtr& proc, std::function<void()> fn);

  // The end of a run, once the children have ended (after Stop): the
  // children's output goes on to the log's writer as the log takes it,
  // until every pipe is empty or only the writer's share of end is left;
  // what is left then is given up on, counted per stream. Returns by end's
  // deadline.
  void EndOutput(const quillet::EndDeadline& end);

  // Live processes only (retired ones are not returned).
  ProcessPtr GetByPID(int pid) const;
  // As GetByPID, for a PID that a live peer asks about: a child runs before
  // its start has put it in the table, so one that calls back at once (a
  // hook's `huxctl set-env`) could find no record. When the PID is not in
  // the table and starts are under way, waits for them (or for ctx) and
  // looks again.
  ProcessPtr GetByPIDAfterStarts(const Context& ctx, int pid) const;
  ProcessPtr GetByID(std::string_view id) const;
  // Snapshots sorted by PID ascending.
  std::vector<ProcessPtr> List() const;
  std::vector<ProcessPtr> ListByKind(std::string_view kind) const;

  // SIGTERM to the process group of the live process pid now, SIGKILL after
  // grace unless the Killer is cancelled (grace <= 0: SIGKILL at once).
  Killer GracefulKill(const Context& ctx, int pid, Duration grace);
  // The same for the caller's own record of the child, never for whatever
  // now has its PID. A child that has already ended (collected) leaves
  // nothing to terminate: the Killer is inert and only a DEBUG line says so.
  Killer GracefulKill(const Context& ctx, const ProcessPtr& proc, Duration grace);
  // The same without the SIGTERM: the caller has signalled the group already.
  Killer GracefulKillAfterSignal(const Context& ctx, int pid, Duration grace);
  Killer GracefulKillAfterSignal(const Context& ctx, const ProcessPtr& proc, Duration grace);

  // SIGKILL to what is left of the process group of a live or retired
  // process, then a wait of up to 2 s for the group to empty, which ends as
  // soon as its last member has been collected. A retired record is
  // released. reason appears in log lines only. The wait ends early only when
  // the daemon collects what it kills (PID 1 or child subreaper).
  // This form acts on the record found under pid (live first).
  void KillProcessGroupAndSettle(const Context& ctx, int pid, std::string_view reason);
  // This form acts only if proc is still the record the manager keeps under
  // its PID (live or retired), so a newer child that reused a retired
  // leader's PID is never hit. A proc that has exited and is no longer kept
  // (its group emptied) is a DEBUG line, not the WARN of an unknown PID.
  void KillProcessGroupAndSettle(const Context& ctx, const ProcessPtr& proc,
                                 std::string_view reason);
  // The same at the end of a stop: the group's members had the stop's
  // SIGTERM with their leader, so they are given until grace ends (its
  // deadline, or a cancel that cuts it short) to end on their own. That wait
  // ends as soon as the group is empty (the collection of its last member,
  // not a look at /proc), or when ctx ends (then nothing is killed and a
  // retired record is kept); only the members still there when grace ends
  // get the SIGKILL, and the clean-up line counts them. An ended grace: at
  // once.
  void KillProcessGroupAndSettle(const Context& ctx, const ProcessPtr& proc,
                                 std::string_view reason, const Context& grace);

  // Bounded shutdown: refuses new spawns, waits for spawns in progress,
  // SIGTERM to every tracked group, waits up to timeout, then settles the
  // survivors and every retired group with SIGKILL, and stops the tasks.
  // Takes at most timeout + 3 s (3 s at least) once the spawns in progress
  // have finished. A concurrent call waits for the running one and returns
  // its result; a call after a completed stop returns nothing at once.
  Error Stop(const Context& ctx, Duration timeout);

  // One reaping pass followed by exit handling of what it collected.
  void Reap(const Context& ctx);

  // For tests and the state provider.
  size_t RetiredCount() const;
  bool IsRetired(int pid) const;
  // How many children's exit slots exit handling has looked at: one per
  // collected child, never one per live child.
  uint64_t ExitChecks() const;
  internal::Reaper& reaper() { return *reaper_; }

 private:
  friend std::shared_ptr<Manager> NewManager();
  friend class internal::ManagerCore;
  Manager();

  std::unique_ptr<internal::ManagerCore> core_;
  std::shared_ptr<internal::Reaper> reaper_;
};

// A manager with empty tables; nothing is opened or started.
std::shared_ptr<Manager> NewManager();

}  // namespace hux::process
