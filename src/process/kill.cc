#include "process/kill.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/select.h"
#include "base/signal_hub.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "process/manager.h"
#include "process/manager_core.h"
#include "process/output.h"
#include "process/pidfd.h"
#include "quillet/logger.h"

namespace hux::process {

namespace internal {

struct KillerState {
  std::mutex mu;
  Timer timer;  // guarded by mu
  int pid = 0;
  int pgid = 0;
  UniqueFd pidfd;  // guarded by mu; closed exactly once
  bool group = true;
  std::string label;
  std::atomic<bool> escalated{false};
  hux::Signal done;
  bool waitable = false;  // set before the Killer is handed out
  Duration grace{0};
  std::shared_ptr<Reaper> reaper;
  Context ctx;  // logging settings

  // REQUIRES: mu held.
  Error SendLocked(int sig) {
    if (group) return SignalGroupProved(pidfd.Get(), pid, pgid, sig, reaper.get());
    if (!pidfd.Valid()) return ErrnoError(ESRCH);
    if (PidfdSendSignal(pidfd.Get(), sig) != 0) return ErrnoError(errno);
    return Error();
  }
};

Error KillGroup(int pgid, int sig) {
  if (pgid <= 1) return Errorf("refusing to signal process group %d", pgid);
  if (::kill(-pgid, sig) != 0) return ErrnoError(errno);
  return Error();
}

Error SignalGroupProved(int pidfd, int pid, int pgid, int sig, Reaper* reaper) {
  if (pidfd < 0) {
    return Errorf("signal process group: process identity unavailable: %w", ErrnoError(ESRCH));
  }
  std::unique_lock<std::mutex> pin;
  if (reaper != nullptr) pin = std::unique_lock<std::mutex>(reaper->reap_mu());
  if (PidfdSendSignal(pidfd, 0) != 0) {
    return Errorf("signal process group: validate process identity: %w", ErrnoError(errno));
  }
  pid_t current = getpgid(pid);
  if (current < 0) {
    return Errorf("signal process group: resolve current process group: %w", ErrnoError(errno));
  }
  if (current != pgid) {
    return Errorf("signal process group: process group changed from %d to %d: %w", pgid,
                  static_cast<int>(current), ErrnoError(ESRCH));
  }
  if (Error err = KillGroup(pgid, sig)) return Errorf("signal process group: %w", err);
  return Error();
}

}  // namespace internal

// ---- Process::Signal ----

void Process::MarkStop(int sig) const {
  if (sig == SIGTERM || sig == SIGKILL) internal::OutputLoop::Stopping(output_);
}

Error Process::Signal(int sig) const {
  MarkStop(sig);
  std::lock_guard<std::mutex> l(pidfd_mu_);
  return internal::SignalGroupProved(pidfd_, pid_, pgid_, sig, reaper_.get());
}

// ---- Killer ----

Killer::Killer() : s_(std::make_shared<internal::KillerState>()) { s_->done.Fire(); }

void Killer::Cancel() const {
  if (!s_->waitable) return;
  bool stopped;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    stopped = s_->timer.Stop();
    if (stopped) {
      s_->pidfd.Reset();
      s_->timer = Timer();
    }
  }
  if (stopped) s_->done.Fire();
}

bool Killer::Escalated() const { return s_->escalated.load(std::memory_order_acquire); }
hux::Signal Killer::Done() const { return s_->done; }
bool Killer::Waitable() const { return s_->waitable; }

namespace internal {

namespace {

Killer Suppressed() { return Killer(); }

// Begins a graceful kill with the Killer's own handle fd; expected_pgid 0
// means no expectation. owned: the caller holds the child's own record, so a
// child that has been collected has simply ended (no identity is in doubt)
// and the kill ends quietly.
Killer BeginGracefulKill(const Context& ctx, int pid, Duration grace, bool skip_term, UniqueFd fd,
                         std::string label, int expected_pgid, std::shared_ptr<Reaper> reaper,
                         bool owned = false) {
  auto log = quillet::FromContext(ctx);
  auto s = std::make_shared<KillerState>();
  s->pid = pid;
  s->group = true;
  s->label = std::move(label);
  s->grace = grace;
  s->reaper = std::move(reaper);
  s->ctx = ctx;
  if (!fd.Valid()) {
    log.Warnf("%s: unable to acquire pidfd for pid %d, suppressing termination: %v", s->label, pid,
              ErrnoError(EBADF));
    return Suppressed();
  }
  // For an owned child no collection may slip between the probe and the
  // group lookup: a failed probe then means it was collected.
  std::unique_lock<std::mutex> pin;
  if (owned && s->reaper) pin = std::unique_lock<std::mutex>(s->reaper->reap_mu());
  if (PidfdSendSignal(fd.Get(), 0) != 0) {
    const int err = errno;
    if (owned && err == ESRCH) {
      log.Debugf("%s: pid %d has already exited, nothing to terminate", s->label, pid);
      return Suppressed();
    }
    log.Warnf("%s: original pid %d is no longer live, suppressing termination: %v", s->label, pid,
              ErrnoError(err));
    return Suppressed();
  }
  pid_t current = getpgid(pid);
  if (pin) pin.unlock();
  if (current < 0) {
    log.Warnf("%s: unable to validate process group for pid %d, suppressing termination: %v",
              s->label, pid, ErrnoError(errno));
    return Suppressed();
  }
  if (expected_pgid != 0 && current != expected_pgid) {
    log.Warnf("%s: pid %d changed process group from %d to %d, suppressing termination", s->label,
              pid, expected_pgid, static_cast<int>(current));
    return Suppressed();
  }
  s->pgid = static_cast<int>(current);
  s->pidfd = std::move(fd);

  if (grace <= Duration::zero()) {
    std::lock_guard<std::mutex> l(s->mu);
    s->escalated.store(true, std::memory_order_release);
    s->SendLocked(SIGKILL);
    s->pidfd.Reset();
    log.Debugf("%s: sent SIGKILL to pid %d (zero grace period)", s->label, pid);
    s->done.Fire();
    return Killer(s);
  }

  std::lock_guard<std::mutex> l(s->mu);
  if (!skip_term) {
    s->SendLocked(SIGTERM);
    log.Debugf("%s: sent SIGTERM to process group %d (pid %d)", s->label, s->pgid, pid);
  } else {
    log.Debugf("%s: skipping SIGTERM to pid %d", s->label, pid);
  }
  s->waitable = true;
  // The timer holds the state until it has fired or been stopped, so the
  // escalation happens even when the caller drops every Killer handle; each
  // way out drops the state's own timer handle to break the cycle.
  s->timer = Timer::AfterFunc(grace, [s] {
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->escalated.store(true, std::memory_order_release);
      s->SendLocked(SIGKILL);
      quillet::FromContext(s->ctx).Warnf("%s: escalating to SIGKILL after %s", s->label,
                                         FormatDuration(s->grace));
      s->pidfd.Reset();
      s->timer = Timer();
    }
    s->done.Fire();
  });
  return Killer(s);
}

}  // namespace

Killer ManagerCore::GracefulKillTracked(const Context& ctx, int pid, Duration grace,
                                        bool skip_term) {
  auto log = quillet::FromContext(ctx);
  ProcessPtr p = GetByPID(pid);
  if (!p) {
    log.Warnf("%s: tracked process identity unavailable, suppressing termination",
              Format("pid %d", pid));
    return Suppressed();
  }
  // Its SIGTERM now, or from another path a moment ago; its SIGKILL later.
  p->MarkStop(SIGTERM);
  std::string label = Format("%s %s", p->Kind(), p->ID());
  Result<int> dup = p->DuplicatePIDFD();
  if (!dup.ok()) {
    log.Warnf("%s: unable to retain process identity, suppressing termination: %v", label,
              dup.error());
    return Suppressed();
  }
  return BeginGracefulKill(ctx, pid, grace, skip_term, UniqueFd(*dup), std::move(label), p->PGID(),
                           reaper_);
}

Killer ManagerCore::GracefulKillProcess(const Context& ctx, const ProcessPtr& p, Duration grace,
                                        bool skip_term) {
  auto log = quillet::FromContext(ctx);
  if (!p) {
    log.Warnf("%s: tracked process identity unavailable, suppressing termination", "pid 0");
    return Suppressed();
  }
  p->MarkStop(SIGTERM);
  std::string label = Format("%s %s", p->Kind(), p->ID());
  if (p->exited_.load(std::memory_order_acquire)) {
    log.Debugf("%s: pid %d has already exited, nothing to terminate", label, p->PID());
    return Suppressed();
  }
  Result<int> dup = p->DuplicatePIDFD();
  if (!dup.ok()) {
    if (p->exited_.load(std::memory_order_acquire)) {
      log.Debugf("%s: pid %d has already exited, nothing to terminate", label, p->PID());
    } else {
      log.Warnf("%s: unable to retain process identity, suppressing termination: %v", label,
                dup.error());
    }
    return Suppressed();
  }
  return BeginGracefulKill(ctx, p->PID(), grace, skip_term, UniqueFd(*dup), std::move(label),
                           p->PGID(), reaper_, /*owned=*/true);
}

// ---- settling ----

namespace {

std::string MemberText(const std::vector<GroupMember>& members) {
  std::string out;
  for (const GroupMember& m : members) {
    if (!out.empty()) out += ", ";
    out += Format("pid=%d state=%s comm=%s", m.PID, m.State, m.Comm);
  }
  return out;
}

// The members of pgid that are still alive. A zombie has ended already and
// waits only for its parent's wait (the daemon's SIGCHLD task, or some other
// process's): it is neither cleaned up nor reported as left over.
std::vector<GroupMember> LivingMembers(const Context& ctx, int pgid) {
  std::vector<GroupMember> members = ListProcessGroupMembers(ctx, pgid);
  std::erase_if(members, [](const GroupMember& m) { return m.State == "Z"; });
  return members;
}

// How long a settle waits for the group to empty after its SIGKILL.
constexpr Duration kSettleWait = std::chrono::seconds(2);

Duration Millis(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

void ManagerCore::Settle(const Context& ctx, int pid, const ProcessPtr& want,
                         std::string_view reason, const Context& grace) {
  auto log = quillet::FromContext(ctx);
  ProcessPtr proc;
  bool retired = false;
  {
    std::shared_lock<std::shared_mutex> l(proc_mu_);
    auto live = procs_.find(pid);
    auto old = retired_.find(pid);
    if (live != procs_.end() && (!want || live->second == want)) {
      proc = live->second;
    } else if (old != retired_.end() && (!want || old->second == want)) {
      proc = old->second;
      retired = true;
    }
  }
  if (!proc) {
    // The caller's own record, collected and let go: its group emptied with
    // it (or was settled already), so there is nothing left to clean up.
    if (want && want->exited_.load(std::memory_order_acquire)) {
      log.Debugf("process: nothing to clean up for pid %d on %s: its process group is gone", pid,
                 reason);
      return;
    }
    log.Warnf("process: suppressing cleanup for untracked pid %d on %s", pid, reason);
    return;
  }
  // Every way out releases the record while retired_ holds this very one,
  // also when a live process was retired by its exit during the settle;
  // except a wait cut short by ctx, which leaves the group to a later settle.
  struct Release {
    ManagerCore* core;
    const ProcessPtr& proc;
    bool keep = false;
    ~Release() {
      if (keep) return;
      {
        std::unique_lock<std::shared_mutex> l(core->proc_mu_);
        auto it = core->retired_.find(proc->PID());
        if (it != core->retired_.end() && it->second == proc) {
          core->retired_.erase(it);
          proc->ForgetStartedGroup();
          proc->ClosePIDFD();
          core->ReleaseLocked(proc);
        }
      }
    }
  } release{this, proc};

  int pgid = proc->PGID();
  // A retired leader has been collected. Its PID could be given to a new
  // process only once no process was left in its group, so a live process
  // under that PID means the group is gone and its ID is someone else's now.
  auto reused = [&] {
    if (!retired || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    log.Warnf(
        "process: process group %d of retired pid %d is gone (pid reused), suppressing "
        "cleanup on %s",
        pgid, pid, reason);
    return true;
  };
  if (reused()) return;
  // The rest of a stop's time-out. The members end on their own, and the
  // collection of the last one releases the record; or the time-out ends.
  Duration waited{0};
  if (grace && ProcessGroupHasMembers(pgid)) {
    const SteadyTime begin = std::chrono::steady_clock::now();
    if (!grace.Ended() && !ctx.Ended()) {
      if (std::optional<SteadyTime> end = grace.Deadline()) {
        log.Debugf("process: giving process group %d up to %v to end on its own on %s", pgid,
                   Millis(*end - begin), reason);
      }
      (void)Select({OnSignal(proc->released_), OnDone(ctx), OnDone(grace)});
      waited = std::chrono::steady_clock::now() - begin;
    }
    if (proc->released_.Fired()) {
      log.Debugf("process: process group %d ended on its own on %s after %v", pgid, reason,
                 Millis(waited));
      return;
    }
    if (ctx.Ended()) {
      release.keep = true;
      return;
    }
    // The leader may have been collected meanwhile, and the group may have
    // emptied unseen (members the daemon does not collect) long enough ago
    // for its ID to be reused.
    {
      std::shared_lock<std::shared_mutex> l(proc_mu_);
      auto old = retired_.find(pid);
      retired = old != retired_.end() && old->second == proc;
    }
    if (reused()) return;
  }
  std::vector<GroupMember> members = LivingMembers(ctx, pgid);
  if (members.empty()) return;
  if (waited > Duration::zero()) {
    log.Infof("process: cleaning up process group %d on %s (%d member(s) left after %v: %s)", pgid,
              reason, members.size(), Millis(waited), MemberText(members));
  } else {
    log.Infof("process: cleaning up process group %d on %s (%d member(s): %s)", pgid, reason,
              members.size(), MemberText(members));
  }
  // A retired leader no longer exists and cannot be probed; the listing has
  // just shown that its group still does.
  Error err = retired ? KillGroup(pgid, SIGKILL) : proc->Signal(SIGKILL);
  if (err && !IsErrno(err, ESRCH)) {
    log.Warnf("process: failed to kill process group %d on %s: %v", pgid, reason, err);
  }
  // The killed members are collected by the SIGCHLD task, which releases
  // the record once the last one is gone.
  const SteadyTime killed = std::chrono::steady_clock::now();
  const int r = SelectFor({OnSignal(proc->released_), OnDone(ctx)}, kSettleWait);
  if (proc->released_.Fired()) {
    log.Debugf("process: process group %d on %s is empty %v after SIGKILL", pgid, reason,
               Millis(std::chrono::steady_clock::now() - killed));
    return;
  }
  if (r == 1) return;
  // Members that the daemon does not collect itself (it is neither PID 1
  // nor their subreaper) leave no event: /proc tells.
  members = LivingMembers(ctx, pgid);
  if (members.empty()) return;
  log.Warnf("process: process group %d still has %d member(s) after SIGKILL on %s: %s", pgid,
            members.size(), reason, MemberText(members));
}

// ---- Stop ----

namespace {
constexpr Duration kStopPollInterval = std::chrono::milliseconds(100);
constexpr Duration kCleanupExtra = std::chrono::seconds(3);
// How long Stop waits for spawns in progress to register or fail.
constexpr Duration kAdmissionWait = std::chrono::seconds(2);
}  // namespace

Error ManagerCore::Stop(const Context& caller, Duration timeout) {
  Context ctx = caller ? caller : Background();
  auto log = quillet::FromContext(ctx);

  // 1-2. One attempt at a time.
  hux::Signal admission;
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    if (!started_ || stop_complete_) return Error();
    if (stopping_) {
      hux::Signal running = stop_done_;
      l.unlock();
      if (Select({OnDone(ctx), OnSignal(running)}) == 0 && !running.Fired()) {
        return Errorf("process: wait for concurrent shutdown: %w", ctx.Err());
      }
      std::shared_lock<std::shared_mutex> r(proc_mu_);
      return stop_err_;
    }
    stopped_ = true;
    stopping_ = true;
    stop_done_ = hux::Signal();
    admission = spawn_done_;
  }
  auto finish = [&](Error result, bool complete) {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    stopping_ = false;
    stop_complete_ = complete;
    stop_err_ = result;
    stop_done_.Fire();
    return result;
  };

  // 3. Spawns in progress register or fail first. None waits for the log,
  // so this is short; still, it is bounded: a
  // spawn that registers after it has given up kills its child itself.
  if (!admission.Fired()) {
    const int i = SelectFor({OnSignal(admission), OnDone(ctx)}, kAdmissionWait);
    if (i == 1 && !admission.Fired()) {
      return finish(Errorf("process: wait for spawn admission: %w",
                           Errorf("caller cancellation: %w", ctx.Err())),
                    false);
    }
  }
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    admission_closed_ = true;
  }

  // 4. The clean-up context outlives the caller's cancellation.
  std::vector<ProcessPtr> snapshot = List();
  Duration bound =
      timeout > Duration::max() - kCleanupExtra ? Duration::max() : timeout + kCleanupExtra;
  if (bound < kCleanupExtra) bound = kCleanupExtra;
  auto [clean, cancel] = WithTimeout(WithoutCancel(ctx), bound);

  // 5. SIGTERM to every tracked group.
  log.Debugf("process: manager stopping with %d tracked process(es)", snapshot.size());
  for (const ProcessPtr& p : snapshot) p->Signal(SIGTERM);

  // 6. The grace period.
  if (timeout > Duration::zero()) {
    SteadyTime deadline = DeadlineAfter(timeout);
    for (int poll = 1;; ++poll) {
      size_t left = LiveCount();
      if (left == 0) break;
      if (poll % 10 == 0) log.Debugf("process: stop poll: %d process(es) remaining", left);
      ReapAndDrain(clean);
      if (LiveCount() == 0) break;
      SteadyTime now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      SteadyTime wake = std::min(deadline, now + kStopPollInterval);
      if (SelectUntil({OnDone(clean)}, wake) == 0) break;
    }
  }

  // 7. Survivors are killed and settled.
  if (size_t left = LiveCount(); left > 0) {
    log.Warnf("process: %d process(es) survived grace timeout, sending SIGKILL", left);
    for (const ProcessPtr& p : List()) Settle(clean, p->PID(), p, "grace-timeout-exceeded");
    ReapAndDrain(clean);
    while (LiveCount() > 0) {
      if (SelectFor({OnDone(clean)}, kStopPollInterval) == 0) break;
      ReapAndDrain(clean);
    }
  }

  // 8. What is left of retired groups.
  std::vector<ProcessPtr> retired;
  {
    std::shared_lock<std::shared_mutex> l(proc_mu_);
    for (auto& [pid, p] : retired_) retired.push_back(p);
  }
  for (const ProcessPtr& p : retired) Settle(clean, p->PID(), p, "manager-shutdown");

  // 9. The manager's tasks end.
  StopTasks();
  if (Select({OnSignal(sigchld_done_), OnDone(clean)}) == 0 || sigchld_done_.Fired()) {
    sigchld_task_.reset();
  }

  // 10.
  {
    std::unique_lock<std::shared_mutex> l(proc_mu_);
    devnull_r_.Reset();
    devnull_w_.Reset();
  }
  log.Debugf("process: manager stopped");

  // 11-12.
  Error result;
  if (clean.Ended()) {
    result = Errorf("process: bounded shutdown cleanup: %w", clean.Err());
  } else if (ctx.Ended()) {
    result = Errorf("process: shutdown completed after caller cancellation: %w", ctx.Err());
  }
  cancel();
  return finish(result, true);
}

}  // namespace internal
}  // namespace hux::process
