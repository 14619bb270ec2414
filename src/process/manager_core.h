// The process manager's state and its internal operations, shared by the
// manager's source files (manager.cc: records, Spawn, exit handling and the
// tasks; kill.cc: group signals, graceful kill, settling and Stop). Not part
// of the package's interface.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/deferred_thread.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/unique_fd.h"
#include "process/manager.h"
#include "process/output_loop.h"
#include "process/reaper.h"

namespace hux::process::internal {

// One queued exit notification.
struct DispatchItem {
  ProcessPtr proc;
  std::vector<ExitCallback> callbacks;
};

// Sends sig to process group pgid. Groups 0 and 1 (and so kill(-1)) are
// refused, whatever a record says.
Error KillGroup(int pgid, int sig);

// The five checks of a group signal with the given handle: the handle is
// open, the child still exists (probe through the handle), its current group
// is pgid, then kill(-pgid, sig). The reaping lock is held from the probe to
// the send, so the child cannot be collected (and its PID, which is also the
// group's ID, cannot be reused) in between.
Error SignalGroupProved(int pidfd, int pid, int pgid, int sig, Reaper* reaper);

class ManagerCore {
 public:
  explicit ManagerCore(std::shared_ptr<Reaper> reaper) : reaper_(std::move(reaper)) {}
  ~ManagerCore();

  Error Start(const Context& ctx);
  Result<ProcessPtr> Spawn(const Context& ctx, const SpawnConfig& cfg);
  void AfterOutput(const ProcessPtr& proc, std::function<void()> fn);
  void EndOutput(const quillet::EndDeadline& end) { output_loop_.End(end); }
  // p's process group has ended: its run's output ends where its pipes
  // stand now (OutputLoop::EndRun), then released() fires; one step, so
  // that no release lets the record go and leaves its output open.
  // REQUIRES: proc_mu_ held for writing.
  void ReleaseLocked(const ProcessPtr& p) {
    output_loop_.EndRun(p->output_);
    p->released_.Fire();
  }
  Error Stop(const Context& ctx, Duration timeout);

  ProcessPtr GetByPID(int pid) const;
  ProcessPtr GetByPIDAfterStarts(const Context& ctx, int pid) const;
  ProcessPtr GetByID(std::string_view id) const;
  std::vector<ProcessPtr> List() const;
  std::vector<ProcessPtr> ListByKind(std::string_view kind) const;
  size_t LiveCount() const;
  size_t RetiredCount() const;
  bool IsRetired(int pid) const;
  uint64_t ExitChecks() const { return exit_checks_.load(std::memory_order_relaxed); }

  Killer GracefulKillTracked(const Context& ctx, int pid, Duration grace, bool skip_term);
  Killer GracefulKillProcess(const Context& ctx, const ProcessPtr& p, Duration grace,
                             bool skip_term);
  // proc null: the record under pid, live first. Otherwise only proc itself.
  // With grace, the group is first given until grace ends to empty on its
  // own.
  void Settle(const Context& ctx, int pid, const ProcessPtr& proc, std::string_view reason,
              const Context& grace = Context());

  // Hands every result that the reaper has put into a live child's slot,
  // and that no other drain has taken, to exit handling, on the calling task.
  // It looks only at the children collected, never at every live one.
  void Drain(const Context& ctx);
  // One reaping pass, then a drain, then ReleaseEmptyRetired.
  void ReapAndDrain(const Context& ctx);
  // Releases every retired record whose process group has no member left.
  // Those members are orphans of the leader, collected by the reaper itself,
  // so only a pass that collected a child the manager did not spawn can have
  // emptied a group; without one this does nothing.
  void ReleaseEmptyRetired(const Context& ctx);
  // Exit handling of one child, at most once per child.
  void HandleExit(const Context& ctx, const ProcessPtr& p, const WaitResult& r);

 private:
  void ReleaseReservation(const std::string& id);
  void SigchldLoop();
  void DispatchLoop();
  static void RunCallbacks(const Context& ctx, const DispatchItem& item);
  void StopTasks();

  const std::shared_ptr<Reaper> reaper_;

  // Lock order: the reaper's registration lock, then proc_mu_, then a
  // process's handle lock, then the reaping lock.
  mutable std::shared_mutex proc_mu_;
  // Guarded by proc_mu_. A process is in procs_ and by_id_ from its
  // registration until its exit has been handled, then in retired_ (its group
  // still has members) or nowhere.
  std::map<int, ProcessPtr> procs_;
  std::map<int, ProcessPtr> retired_;
  std::unordered_map<std::string, ProcessPtr> by_id_;
  std::unordered_set<std::string> reserved_ids_;
  hux::Signal spawn_done_ = hux::FiredSignal();  // fired exactly when reserved_ids_ is empty
  bool started_ = false;
  bool stopped_ = false;  // once set, stays set: no new spawn is admitted
  // Set once Stop no longer waits for spawns in progress: one that
  // registers later kills its child instead.
  bool admission_closed_ = false;
  bool stopping_ = false;
  bool stop_complete_ = false;
  hux::Signal stop_done_;
  Error stop_err_;
  UniqueFd devnull_r_;
  UniqueFd devnull_w_;
  std::string search_path_;  // the daemon's PATH, read once at Start
  Context start_ctx_;        // logging settings of the manager's tasks

  // Made by Start, read-only afterwards.
  std::shared_ptr<Chan<int>> sigchld_ch_;
  std::shared_ptr<Chan<DispatchItem>> dispatch_ch_;
  hux::Signal stop_ch_;
  hux::Signal sigchld_done_;
  int sigchld_sub_ = 0;
  // The tasks get their threads once they have something to do: the SIGCHLD
  // task with its first signal (or the stop), the dispatchers with the first
  // exit whose callbacks they run (dispatch_wanted_).
  hux::Signal dispatch_wanted_;
  std::unique_ptr<DeferredThread> sigchld_task_;
  std::unique_ptr<DeferredThread> dispatchers_[2];
  bool tasks_stopped_ = false;  // guarded by proc_mu_
  // The reaper's count of unmanaged collections when the retired records
  // were last checked.
  std::atomic<uint64_t> retired_checked_{0};
  // How many exit slots drains have looked at, for tests.
  std::atomic<uint64_t> exit_checks_{0};

  // Reads every owner's output pipes; stopped by the destructor's body.
  OutputLoop output_loop_;
};

}  // namespace hux::process::internal
