#include "process/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <set>

#include "base/deferred_thread.h"
#include "base/select.h"
#include "base/signal_hub.h"
#include "base/started_groups.h"
#include "process/credential.h"
#include "process/descriptor_reserve.h"
#include "process/manager_core.h"
#include "process/output.h"
#include "process/pidfd.h"
#include "process/spawn.h"
#include "quillet/logger.h"

extern char** environ;

namespace hux::process {

#define HUX_SENTINEL(name, text)           \
  const Error& name() {                    \
    static const Error e = NewError(text); \
    return e;                              \
  }
HUX_SENTINEL(ErrSpawnFailed, "process: spawn failed")
HUX_SENTINEL(ErrInvalidSpawnContext, "process: invalid spawn context")
HUX_SENTINEL(ErrInvalidSpawnConfig, "process: invalid spawn config")
HUX_SENTINEL(ErrManagerNotStarted, "process: manager not started")
HUX_SENTINEL(ErrManagerStopped, "process: manager stopped")
HUX_SENTINEL(ErrDuplicateSpawnID, "process: duplicate spawn id")
HUX_SENTINEL(ErrRegisterFailed, "process: register failed")
HUX_SENTINEL(ErrMissingSpawnReservation, "process: missing spawn reservation")
HUX_SENTINEL(ErrManagerStartFailed, "process: manager start failed")
#undef HUX_SENTINEL

namespace {

constexpr size_t kSigchldQueue = 10;
constexpr size_t kDispatchQueue = 100;

// The first NUL-holding text of a config, as a validation error.
Error CheckNul(const SpawnConfig& cfg) {
  if (HasNul(cfg.Command))
    return Errorf("%w: command contains a NUL byte", ErrInvalidSpawnConfig());
  for (size_t i = 0; i < cfg.Args.size(); ++i) {
    if (HasNul(cfg.Args[i])) {
      return Errorf("%w: argument %d contains a NUL byte", ErrInvalidSpawnConfig(), i + 1);
    }
  }
  if (cfg.Env) {
    for (size_t i = 0; i < cfg.Env->size(); ++i) {
      if (HasNul((*cfg.Env)[i])) {
        return Errorf("%w: environment entry %d contains a NUL byte", ErrInvalidSpawnConfig(), i);
      }
    }
  }
  if (HasNul(cfg.WorkingDir)) {
    return Errorf("%w: working directory contains a NUL byte", ErrInvalidSpawnConfig());
  }
  return Error();
}

std::vector<std::string> DaemonEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

// ---- Process ----

Process::~Process() {
  ForgetStartedGroup();
  ClosePIDFD();
}

void Process::ForgetStartedGroup() const { RemoveStartedGroup(started_group_slot_.exchange(-1)); }

std::pair<int, Error> Process::Wait() const {
  exit_ch_.Wait();
  return {exit_code_.load(std::memory_order_acquire), exit_err_};
}

bool Process::WasSignaled() const {
  return exit_ch_.Fired() && was_signaled_.load(std::memory_order_acquire);
}

int Process::KillSignal() const {
  return exit_ch_.Fired() ? kill_signal_.load(std::memory_order_acquire) : 0;
}

Result<int> Process::DuplicatePIDFD() const {
  std::lock_guard<std::mutex> l(pidfd_mu_);
  if (pidfd_ < 0) return Errorf("duplicate process identity: %w", ErrnoError(ESRCH));
  int fd = fcntl(pidfd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Errorf("duplicate process identity: %w", ErrnoError(errno));
  return fd;
}

void Process::ClosePIDFD() const {
  std::lock_guard<std::mutex> l(pidfd_mu_);
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

// ---- Manager ----

Manager::Manager() : core_(nullptr), reaper_(std::make_shared<internal::Reaper>()) {
  core_ = std::make_unique<internal::ManagerCore>(reaper_);
}

Manager::~Manager() = default;

std::shared_ptr<Manager> NewManager() { return std::shared_ptr<Manager>(new Manager()); }

Error Manager::Start(const Context& ctx) { return core_->Start(ctx); }
Result<ProcessPtr> Manager::Spawn(const Context& ctx, const SpawnConfig& cfg) {
  return core_->Spawn(ctx, cfg);
}
void Manager::AfterOutput(const ProcessPtr& proc, std::function<void()> fn) {
  core_->AfterOutput(proc, std::move(fn));
}
void Manager::EndOutput(const quillet::EndDeadline& end) { core_->EndOutput(end); }
ProcessPtr Manager::GetByPID(int pid) const { return core_->GetByPID(pid); }
ProcessPtr Manager::GetByPIDAfterStarts(const Context& ctx, int pid) const {
  return core_->GetByPIDAfterStarts(ctx, pid);
}
ProcessPtr Manager::GetByID(std::string_view id) const { return core_->GetByID(id); }
std::vector<ProcessPtr> Manager::List() const { return core_->List(); }
std::vector<ProcessPtr> Manager::ListByKind(std::string_view kind) const {
  return core_->ListByKind(kind);
}
Killer Manager::GracefulKill(const Context& ctx, int pid, Duration grace) {
  return core_->GracefulKillTracked(ctx, pid, grace, false);
}
Killer Manager::GracefulKill(const Context& ctx, const ProcessPtr& proc, Duration grace) {
  return core_->GracefulKillProcess(ctx, proc, grace, false);
}
Killer Manager::GracefulKillAfterSignal(const Context& ctx, int pid, Duration grace) {
  return core_->GracefulKillTracked(ctx, pid, grace, true);
}
Killer Manager::GracefulKillAfterSignal(const Context& ctx, const ProcessPtr& proc,
                                        Duration grace) {
  return core_->GracefulKillProcess(ctx, proc, grace, true);
}
void Manager::KillProcessGroupAndSettle(const Context& ctx, int pid, std::string_view reason) {
  core_->Settle(ctx, pid, nullptr, reason);
}
void Manager::KillProcessGroupAndSettle(const Context& ctx, const ProcessPtr& proc,
                                        std::string_view reason) {
  if (!proc) {
    quillet::FromContext(ctx).Warnf("process: suppressing cleanup for untracked pid %d on %s", 0,
                                    reason);
    return;
  }
  core_->Settle(ctx, proc->PID(), proc, reason);
}
void Manager::KillProcessGroupAndSettle(const Context& ctx, const ProcessPtr& proc,
                                        std::string_view reason, const Context& grace) {
  if (!proc) {
    quillet::FromContext(ctx).Warnf("process: suppressing cleanup for untracked pid %d on %s", 0,
                                    reason);
    return;
  }
  core_->Settle(ctx, proc->PID(), proc, reason, grace);
}
Error Manager::Stop(const Context& ctx, Duration timeout) { return core_->Stop(ctx, timeout); }
void Manager::Reap(const Context& ctx) { core_->ReapAndDrain(ctx); }
size_t Manager::RetiredCount() const { return core_->RetiredCount(); }
uint64_t Manager::ExitChecks() const { return core_->ExitChecks(); }
bool Manager::IsRetired(int pid) const { return core_->IsRetired(pid); }

namespace internal {

// ---- ManagerCore: life cycle ----

ManagerCore::~ManagerCore() {
  StopTasks();
  // Joins what has run; a dispatcher that was never wanted never starts.
  sigchld_task_.reset();
  for (std::unique_ptr<DeferredThread>& d : dispatchers_) d.reset();
  // Children still running keep running; their pipes close here, so that
  // every task of the manager has been joined when it is gone.
  output_loop_.Stop();
}

void ManagerCore::StopTasks() {
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    if (!started_ || tasks_stopped_) return;
    tasks_stopped_ = true;
  }
  SignalHub::Instance().Unsubscribe(sigchld_sub_);
  // The queue closes first: an exit handled from here on finds it closed and
  // runs its callbacks in place, while what was queued before is still there
  // for the dispatchers' last drain, which follows either event.
  dispatch_ch_->Close();
  stop_ch_.Fire();
}

Error ManagerCore::Start(const Context& ctx) {
  // Now, while the daemon has few descriptors, they are low ones.
  ReserveStartSlots();
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    if (started_ || stopped_) return Error();
    UniqueFd r(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!r.Valid()) {
      return Errorf("%w: open /dev/null for read: %w", ErrManagerStartFailed(),
                    SysError("open /dev/null", errno));
    }
    UniqueFd w(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!w.Valid()) {
      return Errorf("%w: open /dev/null for write: %w", ErrManagerStartFailed(),
                    SysError("open /dev/null", errno));
    }
    // Without SIGCHLD the manager would collect children only while it
    // spawns or stops: that is a failed start.
    std::shared_ptr<Chan<int>> sigchld = MakeChan<int>(kSigchldQueue);
    int sub = SignalHub::Instance().Subscribe({SIGCHLD}, sigchld);
    if (sub < 0) {
      return Errorf("%w: subscribe SIGCHLD: signal hub unavailable", ErrManagerStartFailed());
    }
    devnull_r_ = std::move(r);
    devnull_w_ = std::move(w);
    started_ = true;
    const char* path = std::getenv("PATH");
    search_path_ = path ? path : "";
    start_ctx_ = ctx;
    sigchld_ch_ = std::move(sigchld);
    sigchld_sub_ = sub;
    dispatch_ch_ = MakeChan<DispatchItem>(kDispatchQueue);
  }
  for (std::unique_ptr<DeferredThread>& d : dispatchers_) {
    d = std::make_unique<DeferredThread>();
    d->Start({dispatch_wanted_}, [this] { DispatchLoop(); });
  }
  sigchld_task_ = std::make_unique<DeferredThread>();
  sigchld_task_->Start({stop_ch_}, {sigchld_ch_->recv_waitable()}, [this] { SigchldLoop(); });
  // Its descriptors are the manager's from here on, not any child's. Should
  // it fail, each capture tries again (and fails its spawn).
  if (Error err = output_loop_.Start(ctx)) {
    quillet::FromContext(ctx).Debugf("process: %v", err);
  }
  // One pass now collects anything that ended before the subscription; it
  // is the SIGCHLD task's work, done here so that the task has no reason to
  // start before the first child ends.
  ReapAndDrain(start_ctx_);
  quillet::FromContext(ctx).Debugf("process: manager started");
  return Error();
}

void ManagerCore::SigchldLoop() {
  try {
    for (;;) {
      std::optional<int> sig;
      int i = Select({OnSignal(stop_ch_), OnRecv(*sigchld_ch_, sig)});
      if (i == 0 || !sig) break;
      ReapAndDrain(start_ctx_);
    }
  } catch (const std::exception& e) {
    quillet::FromContext(start_ctx_).Errorf("process: SIGCHLD task failed: %s", e.what());
  } catch (...) {
  }
  sigchld_done_.Fire();
}

void ManagerCore::RunCallbacks(const Context& ctx, const DispatchItem& item) {
  for (const ExitCallback& cb : item.callbacks) {
    if (!cb) continue;
    try {
      cb(*item.proc);
    } catch (const std::exception& e) {
      quillet::FromContext(ctx).Errorf("process: exit callback panic for %s: %v", item.proc->ID(),
                                       std::string_view(e.what()));
    } catch (...) {
      quillet::FromContext(ctx).Errorf("process: exit callback panic for %s: %v", item.proc->ID(),
                                       "unknown exception");
    }
  }
}

void ManagerCore::DispatchLoop() {
  try {
    for (;;) {
      std::optional<DispatchItem> item;
      int i = Select({OnSignal(stop_ch_), OnRecv(*dispatch_ch_, item)});
      if (i == 0 || !item) break;
      RunCallbacks(start_ctx_, *item);
    }
    // Exit callbacks revoke run tokens: what is still queued at the stop
    // runs too.
    while (std::optional<DispatchItem> item = dispatch_ch_->TryRecv()) {
      RunCallbacks(start_ctx_, *item);
    }
  } catch (...) {
  }
}

// ---- ManagerCore: spawning ----

void ManagerCore::ReleaseReservation(const std::string& id) {
  std::unique_lock<std::shared_mutex> l(proc_mu_);
  if (reserved_ids_.erase(id) > 0 && reserved_ids_.empty()) spawn_done_.Fire();
}

Result<ProcessPtr> ManagerCore::Spawn(const Context& ctx, const SpawnConfig& cfg) {
  // 1-2. Context and config.
  if (!ctx) return Errorf("%w: context is nil: %w", ErrSpawnFailed(), ErrInvalidSpawnContext());
  if (cfg.ID.empty()) {
    return Errorf("%w: validate config: %w", ErrSpawnFailed(),
                  Errorf("%w: id is empty", ErrInvalidSpawnConfig()));
  }
  if (Error err = CheckNul(cfg)) {
    return Errorf("%w: validate config: %w", ErrSpawnFailed(), err);
  }
  auto log = quillet::FromContext(ctx);

  // 3. Reserve the ID.
  int stdin_fd = -1, devnull_w = -1;
  std::string search_path;
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    Error err;
    if (!started_) {
      err = ErrManagerNotStarted();
    } else if (stopped_) {
      err = ErrManagerStopped();
    } else if (by_id_.count(cfg.ID) > 0 || reserved_ids_.count(cfg.ID) > 0) {
      err = Errorf("%w: %s", ErrDuplicateSpawnID(), cfg.ID);
    }
    if (err) return Errorf("%w: reserve process ID: %w", ErrSpawnFailed(), err);
    if (reserved_ids_.empty()) spawn_done_ = hux::Signal();
    reserved_ids_.insert(cfg.ID);
    // 6. The /dev/null handles stay open until Stop, which waits for every
    // reservation to end first.
    stdin_fd = devnull_r_.Get();
    devnull_w = devnull_w_.Get();
    search_path = search_path_;
  }
  struct Reservation {
    ManagerCore* core;
    const std::string& id;
    bool held = true;
    ~Reservation() {
      if (held) core->ReleaseReservation(id);
    }
  } reservation{this, cfg.ID};

  // 4. Credential.
  std::optional<Credential> cred;
  if (!cfg.User.empty() || !cfg.Group.empty()) {
    Result<Credential> c = ResolveCredential(cfg.User, cfg.Group);
    if (!c.ok()) return Errorf("%w: resolve credential: %w", ErrSpawnFailed(), c.error());
    cred = *c;
  }

  // 5. The command.
  Result<std::string> path = LookPath(cfg.Command, search_path);
  if (!path.ok()) return Errorf("%w: start command: %w", ErrSpawnFailed(), path.error());
  ChildSpec spec;
  spec.path = std::move(*path);
  spec.argv.reserve(cfg.Args.size() + 1);
  spec.argv.push_back(cfg.Command);
  spec.argv.insert(spec.argv.end(), cfg.Args.begin(), cfg.Args.end());
  spec.envp = DedupEnv(cfg.Env ? *cfg.Env : DaemonEnvironment());
  spec.dir = cfg.WorkingDir;
  spec.cred = cred;
  spec.new_group = true;
  spec.stdin_fd = stdin_fd;

  // The descriptors this start takes come out of what the daemon's own
  // sockets do not need.
  if (Error err = CheckDescriptorReserve()) {
    return Errorf("%w: start command: %w", ErrSpawnFailed(), err);
  }

  // 7. Output: the owner's pipes, whatever the log; a full pipe slows the
  // child, not the start. The record exists from here on, for the handler.
  ProcessPtr proc(new Process());
  if (cfg.CaptureOutput) {
    OutputHandler handler =
        cfg.OutputHandler ? cfg.OutputHandler : DefaultOutputHandler(ctx, cfg.ID);
    // A handler that only logs is done by the loop itself, a read at a time.
    std::optional<LoggingOutputHandler> logged;
    if (const auto* h = handler.target<LoggingOutputHandler>()) logged = *h;
    // The loop pins the record while it hands over lines, so the raw
    // pointer is valid in every call.
    const Process* raw = proc.get();
    Result<std::shared_ptr<RunOutput>> out = output_loop_.Attach(
        ctx, cfg.OutputOwner.empty() ? cfg.ID : cfg.OutputOwner, cfg.ID,
        [raw, handler = std::move(handler)](std::string_view stream, std::string_view line) {
          handler(*raw, stream, line);
        },
        std::weak_ptr<const void>(proc), kMaxLineBytes, std::move(logged));
    if (!out.ok()) return Errorf("%w: configure output: %w", ErrSpawnFailed(), out.error());
    proc->output_ = std::move(*out);
    spec.stdout_fd = proc->output_->WriteFd(0);
    spec.stderr_fd = proc->output_->WriteFd(1);
  } else {
    spec.stdout_fd = devnull_w;
    spec.stderr_fd = devnull_w;
  }
  // A failed start ends its run's output, as the end of its group does: the
  // pair is free, with nothing of this run in it.
  struct ReleaseOutput {
    OutputLoop& loop;
    const ProcessPtr& proc;
    bool held = true;
    ~ReleaseOutput() {
      if (held) loop.EndRun(proc->output_);
    }
  } release_output{output_loop_, proc};

  // 8. Start and register under the registration lock: no reaping pass can
  // collect the child before it is in the table.
  {
    std::lock_guard<std::mutex> reg(reaper_->registration_lock());
    if (cfg.CancelMode != CancelNone && ctx.Ended()) {
      return Errorf("%w: start command: %w", ErrSpawnFailed(), ctx.Err());
    }
    Result<pid_t> pid = StartChild(spec);
    if (!pid.ok()) return Errorf("%w: start command: %w", ErrSpawnFailed(), pid.error());
    std::shared_ptr<ResultSlot> slot = reaper_->RegisterLocked(*pid);
    // Listed before anything can fail, so that a fatal end from here on
    // takes the group along; a full list only costs that.
    proc->started_group_slot_.store(AddStartedGroup(*pid));

    int pidfd = PidfdOpen(*pid);
    if (pidfd < 0) {
      log.Warnf("process: unable to acquire pidfd for pid %d; group signals will be suppressed: %v",
                *pid, ErrnoError(errno));
    }

    proc->id_ = cfg.ID;
    proc->kind_ = cfg.Kind;
    proc->name_ = cfg.Name;
    proc->stage_ = cfg.Stage;
    proc->pid_ = *pid;
    proc->pgid_ = *pid;
    proc->started_at_ = std::chrono::system_clock::now();
    proc->cmd_ = Command{spec.path, std::move(spec.argv), std::move(spec.envp), spec.dir};
    proc->reaper_ = reaper_;
    proc->pidfd_ = pidfd;
    proc->reaper_ch_ = slot;
    proc->on_exit_ = cfg.OnExit;

    Error setup_err;
    if (!setup_err && cfg.CancelMode != CancelNone) {
      int sig = cfg.CancelMode == CancelKill ? SIGKILL : SIGTERM;
      std::weak_ptr<Process> weak = proc;
      // The group is signalled by its ID alone, so this needs no process
      // handle (pidfd_open may be missing or refused). While the reaper has
      // not collected the child, its PID, and so the group's ID, is its own.
      proc->stop_cancel_watch_ = AfterFunc(ctx, [weak, sig] {
        if (ProcessPtr p = weak.lock()) {
          p->MarkStop(sig);
          std::lock_guard<std::mutex> r(p->reaper_->reap_mu());
          if (p->reaper_->HoldsUncollectedLocked(p->pid_, p->reaper_ch_)) KillGroup(p->pgid_, sig);
        }
      });
    }

    // 8.5 Insert.
    if (!setup_err) {
      std::unique_lock<std::shared_mutex> l(proc_mu_);
      if (admission_closed_) {
        setup_err = ErrManagerStopped();
      } else if (by_id_.count(cfg.ID) > 0) {
        setup_err = Errorf("%w: %w: %s", ErrRegisterFailed(), ErrDuplicateSpawnID(), cfg.ID);
      } else if (reserved_ids_.count(cfg.ID) == 0) {
        setup_err = Errorf("%w: %w: %q", ErrRegisterFailed(), ErrMissingSpawnReservation(), cfg.ID);
      } else {
        procs_[*pid] = proc;
        by_id_[cfg.ID] = proc;
        reserved_ids_.erase(cfg.ID);
        if (reserved_ids_.empty()) spawn_done_.Fire();
        reservation.held = false;
        log.Debugf("process: added %s to process table (total: %d)", cfg.ID, procs_.size());
      }
    }
    if (setup_err) {
      // 8.6 No pass can have collected the child: its identity is certain.
      if (proc->stop_cancel_watch_) proc->stop_cancel_watch_();
      KillGroup(*pid, SIGKILL);
      proc->ForgetStartedGroup();
      proc->ClosePIDFD();
      reaper_->UnregisterLocked(*pid);
      return Errorf("%w: start command: %w", ErrSpawnFailed(), setup_err);
    }
    // From here on the exit ends the run's output.
    release_output.held = false;
    // 8.7 A child that has already exited is collected at once.
    reaper_->CollectLocked(ctx, *pid);
    log.Debugf("reaper: registered managed pid=%d (total managed: %d)", *pid,
               reaper_->ManagedCount());
  }

  // 9-10.
  log.Debugf("process: spawned %s pid=%d pgid=%d kind=%s cancelMode=%d", proc->ID(), proc->PID(),
             proc->PGID(), proc->Kind(), static_cast<int>(cfg.CancelMode));
  Drain(ctx);
  ReleaseEmptyRetired(ctx);
  return proc;
}

void ManagerCore::AfterOutput(const ProcessPtr& proc, std::function<void()> fn) {
  output_loop_.AfterOutput(proc ? proc->output_ : nullptr, std::move(fn));
}

// ---- ManagerCore: exit handling ----

void ManagerCore::Drain(const Context& ctx) {
  // Only the children that the reaper has collected, not every live one: a
  // drain follows every spawn and every SIGCHLD.
  while (std::optional<Reaper::Collected> c = reaper_->TakeCollected()) {
    ProcessPtr p;
    {
      std::shared_lock<std::shared_mutex> l(proc_mu_);
      auto it = procs_.find(c->pid);
      if (it != procs_.end() && it->second->reaper_ch_ == c->slot) p = it->second;
    }
    if (!p) continue;
    exit_checks_.fetch_add(1, std::memory_order_relaxed);
    if (std::optional<WaitResult> r = p->reaper_ch_->TryRecv()) HandleExit(ctx, p, *r);
  }
}

void ManagerCore::ReapAndDrain(const Context& ctx) {
  reaper_->Reap(ctx);
  Drain(ctx);
  ReleaseEmptyRetired(ctx);
}

void ManagerCore::ReleaseEmptyRetired(const Context& ctx) {
  // Read after the pass that collected the last member, so the snapshot
  // below holds every record retired while that member still showed.
  uint64_t reaps = reaper_->UnmanagedReaps();
  if (retired_checked_.exchange(reaps) == reaps) return;
  std::vector<ProcessPtr> retired;
  std::set<int> pgids;
  {
    std::shared_lock<std::shared_mutex> l(proc_mu_);
    for (auto& [pid, p] : retired_) {
      retired.push_back(p);
      pgids.insert(p->PGID());
    }
  }
  if (retired.empty()) return;
  std::set<int> alive = GroupsWithMembers(pgids);
  auto log = quillet::FromContext(ctx);
  std::vector<ProcessPtr> released;
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    for (const ProcessPtr& p : retired) {
      if (alive.count(p->PGID()) > 0) continue;
      auto it = retired_.find(p->PID());
      if (it == retired_.end() || it->second != p) continue;
      retired_.erase(it);
      p->ForgetStartedGroup();
      p->ClosePIDFD();
      ReleaseLocked(p);
      log.Debugf("process: released retired %s pid=%d: process group is empty", p->ID(), p->PID());
    }
  }
}

void ManagerCore::HandleExit(const Context& ctx, const ProcessPtr& p, const WaitResult& r) {
  if (p->exit_once_.exchange(true)) return;
  auto log = quillet::FromContext(ctx);
  if (p->stop_cancel_watch_) p->stop_cancel_watch_();

  // 1. Record the exit.
  if (r.Err) {
    p->exit_err_ = r.Err;
    p->exit_code_.store(-1, std::memory_order_release);
  } else {
    p->exit_code_.store(r.ExitCode, std::memory_order_release);
  }
  p->was_signaled_.store(r.Signaled, std::memory_order_release);
  p->kill_signal_.store(r.Signal, std::memory_order_release);
  p->exited_.store(true, std::memory_order_release);
  log.Debugf("process: reaped %s pid=%d exitCode=%d signaled=%v", p->ID(), p->PID(), p->ExitCode(),
             r.Signaled);

  // 2-3. The run ends where its pipes stand now (a stopping run whose group
  // lives on: where they stand once the group has ended, at its release);
  // what it wrote reaches the log in its turns, and no exit waits for it.
  // Before the ID is free again, so that its next run finds the pair free.
  const bool group_lived = ProcessGroupHasMembers(p->PGID());
  if (group_lived) output_loop_.LeaderExited(p->output_);

  // 5. Leave the table; keep the group while it has members. A group that
  // has ended is released in the same step that frees the ID.
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    auto it = procs_.find(p->PID());
    if (it != procs_.end() && it->second == p) procs_.erase(it);
    auto id = by_id_.find(p->ID());
    if (id != by_id_.end() && id->second == p) by_id_.erase(id);
    if (group_lived && ProcessGroupHasMembers(p->PGID())) {
      retired_[p->PID()] = p;
    } else {
      p->ForgetStartedGroup();
      p->ClosePIDFD();
      ReleaseLocked(p);
    }
  }

  // 6. The exit channel.
  p->exit_ch_.Fire();

  // 7. The callbacks. They revoke run tokens, so they are never dropped: with
  // the queue full (or the dispatchers gone) they run here, late.
  if (p->on_exit_.empty()) return;
  DispatchItem item{p, p->on_exit_};
  if (dispatch_ch_ && !dispatch_ch_->Closed()) dispatch_wanted_.Fire();
  if (dispatch_ch_ && dispatch_ch_->TrySend(item)) return;
  if (dispatch_ch_ && !dispatch_ch_->Closed()) {
    log.Warnf("process: dispatch queue full, running exit callbacks for pid=%d late", p->PID());
  }
  RunCallbacks(ctx, item);
}

// ---- ManagerCore: queries ----

ProcessPtr ManagerCore::GetByPID(int pid) const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : it->second;
}

ProcessPtr ManagerCore::GetByPIDAfterStarts(const Context& ctx, int pid) const {
  Signal starts_done;
  {
    std::shared_lock<std::shared_mutex> l(proc_mu_);
    auto it = procs_.find(pid);
    if (it != procs_.end()) return it->second;
    if (reserved_ids_.empty()) return nullptr;
    // A child that exists now was started under a reservation held now, so
    // this signal fires only once that child is in the table.
    starts_done = spawn_done_;
  }
  if (ctx) {
    Select({OnSignal(starts_done), OnDone(ctx)});
  } else {
    starts_done.Wait();
  }
  return GetByPID(pid);
}

ProcessPtr ManagerCore::GetByID(std::string_view id) const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<ProcessPtr> ManagerCore::List() const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  std::vector<ProcessPtr> out;
  out.reserve(procs_.size());
  for (auto& [pid, p] : procs_) out.push_back(p);
  return out;
}

std::vector<ProcessPtr> ManagerCore::ListByKind(std::string_view kind) const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  std::vector<ProcessPtr> out;
  for (auto& [pid, p] : procs_) {
    if (p->Kind() == kind) out.push_back(p);
  }
  return out;
}

size_t ManagerCore::LiveCount() const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  return procs_.size();
}

size_t ManagerCore::RetiredCount() const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  return retired_.size();
}

bool ManagerCore::IsRetired(int pid) const {
  std::shared_lock<std::shared_mutex> l(proc_mu_);
  return retired_.count(pid) > 0;
}

}  // namespace internal
}  // namespace hux::process
