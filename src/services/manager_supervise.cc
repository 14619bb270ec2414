// The supervision side of the service manager: one supervision task per
// started service (exit recording, the CI restart limit, the restart policy
// with its backoff, notify messages and watchdog expiries after readiness),
// whose thread is made at its first event, and the stop path (StopService,
// StopAll, WaitAll, WaitMonitors).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/select.h"
#include "base/signal_text.h"
#include "base/thread_start.h"
#include "quillet/quillet.h"
#include "services/manager.h"

namespace hux::services {

namespace {

using Json = nlohmann::ordered_json;

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void Emit(const events::EventCallback& cb, const char* type, Json data) {
  if (!cb) return;
  events::EmitEvent(cb, events::NewEvent(type, events::kPhaseServices, std::move(data)));
}

bool IsEndState(State s) {
  return s == State::kStopped || s == State::kFailed || s == State::kKilled;
}

}  // namespace

const Error& ErrKilledBySignal() {
  static const Error e = NewError("killed by signal");
  return e;
}
const Error& ErrCIRestartLimit() {
  static const Error e = NewError("exceeded CI restart limit");
  return e;
}

bool ShouldRestart(std::string_view policy, int exit_code, bool signaled) {
  if (policy == "always") return true;
  if (policy == "on-failure") return signaled || exit_code != 0;
  return false;
}

BackoffStep CalculateNextBackoff(Duration* current, const config::ServiceConfig& cfg,
                                 Duration uptime) {
  BackoffStep step;
  if (*current <= Duration(0)) *current = cfg.RestartDelay;
  if (uptime >= cfg.RestartDelayReset) {
    *current = cfg.RestartDelay;
    step.reset = true;
  }
  step.delay = *current;
  const Duration doubled = step.delay > Duration::max() / 2 ? Duration::max() : step.delay * 2;
  *current = std::min(cfg.RestartDelayMax, doubled);
  return step;
}

void Manager::StartMonitor(const std::string& name, process::ProcessPtr proc,
                           std::shared_ptr<const config::ServiceConfig> cfg,
                           events::EventCallback cb, Signal done) {
  // Until one of these fires, or a notify message comes, the supervision
  // loop would only wait: its thread is made then.
  std::vector<Signal> wakers;
  std::shared_ptr<Chan<NotifyMessage>> queue;
  if (!proc) {
    // A start left to the task: it has work at once.
    wakers = {FiredSignal()};
  } else {
    std::shared_lock<std::shared_mutex> l(mu_);
    const Record& rec = services_.find(name)->second;
    wakers = {rec.stopCh, proc->ExitCh(), closing_};
    if (rec.watchdogTimeoutCh) wakers.push_back(*rec.watchdogTimeoutCh);
    if (auto sock = notify_sockets_.find(name); sock != notify_sockets_.end() && sock->second) {
      queue = sock->second->Messages();
    }
  }
  std::vector<hux::internal::Waitable*> sources;
  if (queue) sources.push_back(queue->recv_waitable());
  std::lock_guard<std::mutex> l(tasks_mu_);
  // Join the threads whose bodies have ended.
  for (uint64_t ended : ended_tasks_) tasks_.erase(ended);
  ended_tasks_.clear();
  const uint64_t id = next_task_++;
  MonitorTask task;
  task.done = done;
  task.watched = queue;
  task.thread = std::make_unique<DeferredThread>();
  task.thread->Start(
      std::move(wakers), std::move(sources),
      [this, id, name, proc = std::move(proc), cfg = std::move(cfg), cb = std::move(cb), done] {
        try {
          MonitorServiceWithRestart(name, proc, cfg, cb);
        } catch (const std::exception& e) {
          quillet::FromContext(daemon_ctx_)
              .Errorf("service %q: supervision failed: %s", name, e.what());
        } catch (...) {
          quillet::FromContext(daemon_ctx_).Errorf("service %q: supervision failed", name);
        }
        FinishMonitor(name, done);
        std::lock_guard<std::mutex> g(tasks_mu_);
        ended_tasks_.push_back(id);
      });
  tasks_.emplace(id, std::move(task));
}

void Manager::FinishMonitor(const std::string& name, Signal done) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = services_.find(name);
    if (it != services_.end() && it->second.monitorDone && *it->second.monitorDone == done) {
      it->second.monitorDone.reset();
      // No attempt of this start is under way any more.
      it->second.attemptDone.Fire();
    }
  }
  done.Fire();
}

void Manager::MonitorServiceWithRestart(const std::string& name, process::ProcessPtr proc,
                                        std::shared_ptr<const config::ServiceConfig> cfg,
                                        const events::EventCallback& cb) {
  auto log = quillet::FromContext(daemon_ctx_);
  // Logs an attempt that failed with no stop and no daemon's end asked for,
  // as a failed first start is; false when a stop or the end explains it.
  auto log_failed_start = [&](const Error& err) {
    if (StopRequested(name) || GetState(name) == State::kStopped) return false;
    log.Errorf("Failed to start service %s: %v", name, Errorf("start service %q: %w", name, err));
    return true;
  };
  // A failed attempt counts as a failed run: tried again after the next
  // backoff step, until a stop, the daemon's end or the CI limit. The
  // started run, or none when it is given up.
  auto retry = [&](Result<process::ProcessPtr> next, int code,
                   Duration uptime) -> process::ProcessPtr {
    while (!next.ok()) {
      // So that a service that cannot be started again does not just fall
      // silent.
      if (!log_failed_start(next.error())) return nullptr;
      Emit(cb, "service.failed",
           Json{{"name", name},
                {"error", next.error().Text()},
                {"exit_code", code},
                {"uptime_ms", Millis(uptime)}});
      if (!PrepareRetryAfterFailedAttempt(name, *cfg, code, cb)) return nullptr;
      next = StartServiceInternal(life_ctx_, name, cfg, cb);
    }
    return *next;
  };
  if (!proc) {
    // The first start found no descriptor free: it is tried again as a
    // restart is.
    Error first;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      first = std::exchange(services_.find(name)->second.deferredStartErr, Error());
    }
    proc = retry(first, 0, Duration(0));
    if (!proc) return;
  }
  // Stands in for the queue of a run without a notify socket; never ready.
  auto no_queue = MakeChan<NotifyMessage>(1);
  for (;;) {
    // Wait for the run's end, handling what comes before it.
    std::shared_ptr<NotifySocket> sock;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      if (auto s = notify_sockets_.find(name); s != notify_sockets_.end()) sock = s->second;
    }
    bool queue_open = sock != nullptr;
    Chan<NotifyMessage>& queue = sock ? *sock->Messages() : *no_queue;
    const Signal exited = proc->ExitCh();
    for (bool running = true; running;) {
      Signal stop;
      std::optional<Signal> watchdog;
      {
        std::shared_lock<std::shared_mutex> l(mu_);
        const Record& rec = services_.find(name)->second;
        stop = rec.stopCh;
        watchdog = rec.watchdogTimeoutCh;
      }
      std::optional<NotifyMessage> msg;
      const int r = Select({Optional(OnSignal(watchdog.value_or(Signal())), watchdog.has_value()),
                            OnSignal(stop), OnSignal(exited),
                            Optional(OnRecv(queue, msg), queue_open), OnSignal(closing_)});
      switch (r) {
        case 0: {
          if (Error e = proc->Signal(SIGTERM)) {
            log.Warnf("service %q: watchdog SIGTERM: %v", name, e);
          }
          std::unique_lock<std::shared_mutex> l(mu_);
          Record& rec = services_.find(name)->second;
          if (rec.watchdogTimeoutCh && *rec.watchdogTimeoutCh == *watchdog) {
            rec.watchdogTimeoutCh.reset();
          }
          break;
        }
        case 1:
          if (!exited.Fired()) {
            if (ClaimStopSigterm(name, proc)) (void)proc->Signal(SIGTERM);
            if (Select({OnSignal(exited), OnSignal(closing_)}) == 1 && !exited.Fired()) return;
          }
          running = false;
          break;
        case 2:
          running = false;
          break;
        case 3:
          if (!msg) {
            queue_open = false;
            break;
          }
          HandleNotifyMessage(name, cb, *msg);
          if (msg->Ready) (void)SetServiceRunning(name);
          break;
        default:
          return;  // the manager is going away
      }
    }

    const ExitRecord er = RecordExitAndCleanup(name, *proc);
    const int code = proc->ExitCode();
    const bool signaled = proc->WasSignaled();
    // After what the run had written: with a slow log that may still wait
    // for its turns, and its stop line should not come first.
    auto stopped_line = [log, name, code, uptime = er.uptime] {
      log.Infof("service %q stopped (exit code: %d, uptime: %v)", name, code, uptime);
    };
    if (process_mgr_) {
      process_mgr_->AfterOutput(proc, std::move(stopped_line));
    } else {
      stopped_line();
    }
    Emit(cb, "service.stopped",
         Json{{"name", name},
              {"pid", er.pid},
              {"exit_code", code},
              {"uptime_ms", Millis(er.uptime)}});

    if (!er.requested && CheckCIRestartLimit(name, *proc, er.uptime, cb)) return;
    if (er.requested || life_ctx_.Ended() || !ShouldRestart(cfg->Restart, code, signaled)) {
      HandleNoRestartCleanup(name, proc, "stop", er.requested, er.startSteady, true, cb);
      return;
    }
    if (StopRequested(name)) {
      HandleNoRestartCleanup(name, proc, "stop", true, er.startSteady, true, cb);
      return;
    }
    bool group_killed = false;
    if (signaled || code != 0) {
      KillGroup(name, proc, "restart");
      group_killed = true;
    }

    BackoffStep step;
    int attempt = 0;
    Signal stop;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      Record& rec = services_.find(name)->second;
      step = CalculateNextBackoff(&rec.info.currentBackoff, *cfg, er.uptime);
      attempt = rec.info.RestartCount + 1;
      stop = rec.stopCh;
    }
    if (step.reset) {
      log.Debugf("service %q: backoff reset after stable run of %v", name, er.uptime);
    }
    if (step.delay > Duration(0)) {
      const int r = WaitRestartDelay(name, *cfg, step.delay, attempt, stop, cb);
      if (r == 0) {
        HandleNoRestartCleanup(name, proc, "stop-during-backoff", true, er.startSteady,
                               !group_killed, cb);
        return;
      }
      if (r > 0) return;
    }
    switch (BeginRestart(name, *cfg, cb)) {
      case RestartBegin::kRestart:
        break;
      case RestartBegin::kStopRequested:
        HandleNoRestartCleanup(name, proc, "stop-after-backoff", true, er.startSteady, false, cb);
        return;
      case RestartBegin::kBlocked:
        return;
    }
    proc = retry(StartServiceInternal(life_ctx_, name, cfg, cb), code, er.uptime);
    if (!proc) return;
  }
}

Manager::ExitRecord Manager::RecordExitAndCleanup(const std::string& name,
                                                  const process::Process& proc) {
  ExitRecord er;
  const int code = proc.ExitCode();
  const bool signaled = proc.WasSignaled();
  State before = State::kStopped;
  std::shared_ptr<NotifySocket> sock;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    Record& rec = services_.find(name)->second;
    ServiceInfo& info = rec.info;
    er.startSteady = rec.startSteady;
    er.uptime = std::chrono::steady_clock::now() - rec.startSteady;
    er.pid = info.PID;
    er.requested = info.stopping;
    before = info.State;
    info.ExitCode = code;
    if (info.stopping) {
      info.State = State::kStopped;
    } else if (signaled) {
      info.State = State::kKilled;
      info.Err = Errorf("%w %v", ErrKilledBySignal(), SignalDescription(proc.KillSignal()));
    } else if (code != 0) {
      info.State = State::kFailed;
      auto [c, err] = proc.Wait();
      (void)c;
      // An exit code alone carries no error of its own; say what it was.
      info.Err = err ? err : Errorf("exit status %d", code);
    } else {
      info.State = State::kStopped;
    }
    info.PID = 0;
    EraseRunLocked(name, rec);
    if (auto s = notify_sockets_.find(name); s != notify_sockets_.end()) {
      sock = s->second;
      notify_sockets_.erase(s);
    }
    if (auto w = watchdogs_.find(name); w != watchdogs_.end()) {
      w->second->Stop();
      watchdogs_.erase(w);
    }
    rec.watchdogTimeoutCh.reset();
  }
  // Closing joins the socket's reader; never under mu_.
  if (sock) (void)sock->Close();
  quillet::FromContext(daemon_ctx_)
      .Infof("service %q: process exited (exit_code=%d, wasStopping=%t, wasSignaled=%t, state=%s)",
             name, code, er.requested, signaled, StateText(before));
  return er;
}

void Manager::EraseRunLocked(const std::string& name, Record& rec) {
  processes_.erase(name);
  rec.runRecorded.Fire();
}

bool Manager::CheckCIRestartLimit(const std::string& name, const process::Process& proc,
                                  Duration uptime, const events::EventCallback& cb) {
  return CheckCIRestartLimit(name, proc.ExitCode(), uptime, cb);
}

void Manager::KillGroup(const std::string& name, const process::ProcessPtr& proc,
                        std::string_view reason, std::optional<SteadyTime> kill_at) {
  // A run whose group emptied with its leader's exit has no record left; the
  // settle then finds nothing to do and says so at DEBUG.
  const std::string label = Format("service %q %s", name, reason);
  if (kill_at) {
    auto [grace, end_grace] = WithDeadline(grace_cut_ctx_, *kill_at);
    process_mgr_->KillProcessGroupAndSettle(kill_ctx_, proc, label, grace);
    end_grace();
  } else {
    process_mgr_->KillProcessGroupAndSettle(kill_ctx_, proc, label);
  }
}

std::optional<SteadyTime> Manager::StopGraceEnd(const std::string& name,
                                                const process::ProcessPtr& proc) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  const Record& rec = services_.find(name)->second;
  if (rec.stopKillRun.lock() != proc) return std::nullopt;
  return rec.stopKillAt;
}

void Manager::HandleNoRestartCleanup(const std::string& name, const process::ProcessPtr& proc,
                                     std::string_view reason, bool requested, SteadyTime start,
                                     bool kill_group, const events::EventCallback& cb) {
  // The stop's SIGTERM reached the whole group: what is left of it when the
  // main process has gone (a wrapper shell's app, say) gets the rest of the
  // stop time-out before the SIGKILL.
  if (kill_group) {
    KillGroup(name, proc, reason, requested ? StopGraceEnd(name, proc) : std::nullopt);
  }
  if (requested || !cb) return;
  const bool signaled = proc->WasSignaled();
  const int code = proc->ExitCode();
  if (!signaled && code == 0) return;
  Error err;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    err = services_.find(name)->second.info.Err;
  }
  const Duration uptime = std::chrono::steady_clock::now() - start;
  Emit(cb, signaled ? "service.killed" : "service.failed",
       Json{{"name", name},
            {"error", err ? err.Text() : std::string()},
            {"exit_code", code},
            {"uptime_ms", Millis(uptime)}});
}

Error Manager::StopService(const Context& ctx, std::string_view name, events::EventCallback cb,
                           bool shutdown) {
  std::optional<PendingStop> pending;
  if (Error err = BeginStop(name, cb, shutdown, &pending)) return err;
  if (!pending) return Error();
  Error err;
  std::vector<SelectCase> cases;
  while (!StopDone(ctx, *pending, &err)) {
    cases.assign({OnDone(ctx)});
    (void)SelectSpan(cases, StopWaits(*pending, &cases));
  }
  return err;
}

SteadyTime Manager::StopWaits(const PendingStop& stop, std::vector<SelectCase>* cases) const {
  if (stop.attempt) {
    cases->push_back(OnSignal(*stop.attempt));
    return stop.deadline;
  }
  if (!stop.runEnded) {
    // The exit's record follows the exit, by the supervision task or the
    // clean-up of a failed start.
    cases->push_back(OnSignal(stop.recorded));
    if (stop.proc && !stop.proc->ExitCh().Fired()) {
      cases->push_back(OnSignal(stop.proc->ExitCh()));
      return stop.deadline;
    }
  }
  if (stop.monitor) cases->push_back(OnSignal(*stop.monitor));
  return stop.deadline;
}

Error Manager::BeginStop(std::string_view name_view, const events::EventCallback& cb, bool shutdown,
                         std::optional<PendingStop>* pending) {
  const std::string name(name_view);
  process::ProcessPtr proc;
  std::shared_ptr<const config::ServiceConfig> cfg;
  State state = State::kStopped;
  int64_t main_pid = 0;
  Signal stop;
  CancelFunc stop_cancel;
  Signal attempt_done;
  std::optional<Signal> monitor;
  Signal recorded;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = services_.find(name);
    auto cit = configs_.find(name);
    if (it == services_.end() || cit == configs_.end()) {
      return Errorf("%w: %s", ErrServiceNotFound(), name);
    }
    cfg = cit->second;
    if (auto p = processes_.find(name); p != processes_.end()) proc = p->second;
    recorded = it->second.runRecorded;
    state = it->second.info.State;
    main_pid = it->second.info.MainPID;
    it->second.info.stopping = true;
    ++it->second.stopRequests;
    stop = it->second.stopCh;
    stop_cancel = it->second.stopCancel;
    attempt_done = it->second.attemptDone;
    monitor = it->second.monitorDone;
    // Before the stop's signal: the supervision task may send the SIGTERM
    // and see the main process exit before this stop arms its kill, and
    // what is left of the group must find the time-out already there.
    if (proc) ArmStopTimeOutLocked(it->second, proc, StopGrace(*cfg, shutdown));
    // From the shutdown's first stop on, no group is given more than the cap,
    // also one whose run a stop with a longer time-out ended before.
    if (shutdown && !grace_cut_timer_) {
      grace_cut_timer_ = Timer::AfterFunc(shutdown_stop_cap_, grace_cut_);
    }
  }
  FireStop(stop, stop_cancel);
  quillet::FromContext(daemon_ctx_)
      .Infof("stopping service %q (PID %d, state=%s)", name, main_pid, StateText(state));
  Emit(cb, "service.stopping", Json{{"name", name}, {"pid", main_pid}});
  if (!proc && state == State::kStarting && !attempt_done.Fired()) {
    // An attempt before its run is published sees the stop and ends.
    PendingStop p;
    p.name = name;
    p.attempt = attempt_done;
    p.deadline = SaturatingAdd(
        SaturatingAdd(std::chrono::steady_clock::now(), StopGrace(*cfg, shutdown)), stop_margin_);
    *pending = std::move(p);
    return Error();
  }
  if (!proc || IsEndState(state) || state == State::kBlocked) return Error();
  *pending = BeginStopRun(name, std::move(proc), *cfg, shutdown);
  (*pending)->monitor = std::move(monitor);
  (*pending)->recorded = recorded;
  return Error();
}

Duration Manager::StopGrace(const config::ServiceConfig& cfg, bool shutdown) const {
  return shutdown ? std::min(cfg.StopTimeout, shutdown_stop_cap_) : cfg.StopTimeout;
}

Manager::PendingStop Manager::BeginStopRun(const std::string& name, process::ProcessPtr proc,
                                           const config::ServiceConfig& cfg, bool shutdown) {
  const Duration grace = StopGrace(cfg, shutdown);
  std::shared_ptr<NotifySocket> sock;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (auto w = watchdogs_.find(name); w != watchdogs_.end()) w->second->Stop();
    services_.find(name)->second.info.stopping = true;
    if (auto s = notify_sockets_.find(name); s != notify_sockets_.end()) sock = s->second;
  }
  // A readiness wait in progress sees its queue end and leaves "stopped".
  if (sock) (void)sock->Close();
  PendingStop stop;
  stop.name = name;
  // Through the run's own record: a PID that a newer child now has is never
  // signalled, and a run that has already ended leaves nothing to do.
  stop.killer = StopKill(name, proc, grace);
  stop.proc = std::move(proc);
  // Each part saturates: the grace may be the largest duration there is.
  stop.deadline =
      SaturatingAdd(SaturatingAdd(std::chrono::steady_clock::now(), grace), stop_margin_);
  return stop;
}

bool Manager::StopDone(const Context& ctx, PendingStop& stop, Error* err) {
  auto log = quillet::FromContext(daemon_ctx_);
  *err = Error();
  if (stop.runEnded) {
    // The run's supervision task cleans up its group: its members have
    // until the stop time-out ends, then SIGKILL. That clean-up reports for
    // itself; the stop does not wait for it beyond its deadline or ctx.
    return !stop.monitor || stop.monitor->Fired() || ctx.Ended() ||
           std::chrono::steady_clock::now() >= stop.deadline;
  }
  if (ctx.Ended()) {
    stop.killer.Cancel();
    *err = Errorf("stop canceled: %w", ctx.Err());
    return true;
  }
  if (stop.attempt) {
    // The attempt kills what it spawned itself; past the deadline it is
    // left to finish on its own.
    return stop.attempt->Fired() || std::chrono::steady_clock::now() >= stop.deadline;
  }
  // The main process has exited: the kill was for it, and what is left of
  // its group is the clean-up's (its supervision task's, with the rest of
  // the stop's time-out).
  if (stop.proc && stop.proc->ExitCh().Fired()) stop.killer.Cancel();
  // A supervision task that has gone (the manager closing) records no exit
  // any more: the exit itself ends the stop then.
  const bool unrecorded =
      stop.monitor && stop.monitor->Fired() && stop.proc && stop.proc->ExitCh().Fired();
  if (unrecorded || RunEnded(stop.name, stop.proc)) {
    // The kill was for the main process: its leftovers are the clean-up's.
    if (stop.killer.Escalated()) {
      log.Warnf("service %q: did not exit on SIGTERM, SIGKILL sent", stop.name);
    }
    stop.killer.Cancel();
    stop.runEnded = true;
    return StopDone(ctx, stop, err);
  }
  if (std::chrono::steady_clock::now() < stop.deadline) return false;
  // Nothing more can be done for it: the stop has asked, the stop flag keeps
  // the service from being restarted, and its supervision task records the
  // exit whenever it comes. Until then the service is "stopping", not
  // "running": a start (the second half of a restart) then waits for that
  // task instead of being refused.
  log.Warnf("service %q: process did not exit after SIGKILL within %s", stop.name,
            FormatDuration(stop_margin_));
  stop.killer.Cancel();
  MarkStoppingIfCurrent(stop.name, stop.proc);
  return true;
}

void Manager::ArmStopTimeOutLocked(Record& rec, const process::ProcessPtr& proc, Duration grace) {
  // A second stop of the run may shorten the first one's time-out (the
  // shutdown's cap), never lengthen it.
  const SteadyTime at = SaturatingAdd(std::chrono::steady_clock::now(), grace);
  if (rec.stopKillRun.lock() != proc) {
    rec.stopKillRun = proc;
    rec.stopKillAt = at;
  } else {
    rec.stopKillAt = std::min(rec.stopKillAt, at);
  }
}

bool Manager::ClaimStopSigterm(const std::string& name, const process::ProcessPtr& proc) {
  std::unique_lock<std::shared_mutex> l(mu_);
  Record& rec = services_.find(name)->second;
  if (rec.stopSigtermSent.lock() == proc) return false;
  rec.stopSigtermSent = proc;
  return true;
}

process::Killer Manager::StopKill(const std::string& name, const process::ProcessPtr& proc,
                                  Duration grace) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    ArmStopTimeOutLocked(services_.find(name)->second, proc, grace);
  }
  // The SIGTERM may still be on its way from the supervision task: the grace
  // then counts from here, a moment before it.
  if (ClaimStopSigterm(name, proc)) return process_mgr_->GracefulKill(kill_ctx_, proc, grace);
  return process_mgr_->GracefulKillAfterSignal(kill_ctx_, proc, grace);
}

void Manager::MarkStoppingIfCurrent(const std::string& name, const process::ProcessPtr& proc) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto p = processes_.find(name);
  if (p == processes_.end() || p->second != proc) return;
  ServiceInfo& info = services_.find(name)->second.info;
  if (!IsEndState(info.State)) info.State = State::kStopping;
}

bool Manager::RunEnded(const std::string& name, const process::ProcessPtr& proc) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (IsEndState(services_.find(name)->second.info.State)) return true;
  // The state may already belong to a newer start by another caller; the
  // run's entry is gone (or replaced) only once its end has been handled.
  auto p = processes_.find(name);
  return p == processes_.end() || p->second != proc;
}

bool Manager::IsActiveLocked(const Record& rec) const {
  return rec.info.State == State::kRunning || rec.info.State == State::kStarting ||
         rec.startPending || rec.startInProgress || rec.monitorDone.has_value();
}

void Manager::StopAll(const Context& ctx, events::EventCallback cb, bool shutdown) {
  std::vector<std::string> names;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& [name, rec] : services_) {
      if (IsActiveLocked(rec)) names.push_back(name);
    }
  }
  auto warn = [this](const std::string& name, const Error& e) {
    quillet::FromContext(daemon_ctx_).Warnf("failed to stop service %q: %v", name, e);
  };
  // A few workers signal the services one after another; then this task
  // waits for all of them at once. Every stop's grace and SIGKILL run on
  // timers of their own from its signal on, so no stop waits for another,
  // and the threads do not grow with the number of services.
  std::mutex mu;
  std::vector<PendingStop> pending;  // guarded by mu
  std::atomic<size_t> next{0};
  {
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < names.size();) {
        try {
          std::optional<PendingStop> p;
          if (Error e = BeginStop(names[i], cb, shutdown, &p)) {
            warn(names[i], e);
          } else if (p) {
            std::lock_guard<std::mutex> l(mu);
            pending.push_back(std::move(*p));
          }
        } catch (...) {
          warn(names[i], NewError("unexpected exception"));
        }
      }
    };
    std::vector<std::jthread> workers;
    const size_t n = std::min(names.size(), kStopAllWorkers);
    workers.reserve(n);
    try {
      while (workers.size() < n) workers.push_back(StartThread(work));
    } catch (const std::system_error&) {
      // Fewer threads than asked for: this one signals the rest itself.
      work();
    }
  }  // joins the workers
  std::vector<SelectCase> cases;
  while (!pending.empty()) {
    cases.assign({OnDone(ctx)});
    SteadyTime wake = SteadyTime::max();
    std::erase_if(pending, [&](PendingStop& p) {
      Error e;
      if (!StopDone(ctx, p, &e)) {
        wake = std::min(wake, StopWaits(p, &cases));
        return false;
      }
      if (e) warn(p.name, e);
      return true;
    });
    if (!pending.empty()) (void)SelectSpan(cases, wake);
  }
}

bool Manager::WaitAll(Duration timeout) {
  const auto deadline = DeadlineAfter(timeout);
  std::vector<SelectCase> cases;
  for (;;) {
    // An active service ends with its supervision task or its start
    // attempt, each a signal of its own; one with neither is looked at
    // again after poll_interval_.
    SteadyTime wake = deadline;
    cases.clear();
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      bool active = false;
      for (const auto& [name, rec] : services_) {
        if (!IsActiveLocked(rec)) continue;
        active = true;
        if (rec.monitorDone) {
          cases.push_back(OnSignal(*rec.monitorDone));
        } else if (!rec.attemptDone.Fired()) {
          cases.push_back(OnSignal(rec.attemptDone));
        } else {
          wake = std::min(wake, SaturatingAdd(std::chrono::steady_clock::now(), poll_interval_));
        }
      }
      if (!active) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)SelectSpan(cases, wake);
  }
}

bool Manager::WaitMonitors(Duration timeout) {
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    std::vector<Signal> dones;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      for (const auto& [name, rec] : services_) {
        if (rec.monitorDone) dones.push_back(*rec.monitorDone);
      }
    }
    if (dones.empty()) return true;
    for (const Signal& d : dones) {
      if (!d.WaitUntil(deadline)) return false;
    }
  }
}

}  // namespace hux::services
