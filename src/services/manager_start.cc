// The start path of the service manager: StartService, one start attempt
// (StartServiceInternal) with its clean-up, the readiness wait, the handling
// of notify messages and of a run's watchdog expiry, and the output handler.
#include <cerrno>
#include <chrono>
#include <mutex>
#include <tuple>
#include <utility>

#include "authtoken/token_env.h"
#include "base/select.h"
#include "base/signal_text.h"
#include "process/logging_handler.h"
#include "quillet/quillet.h"
#include "services/manager.h"

namespace hux::services {

namespace {

using Json = nlohmann::ordered_json;

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void Emit(const events::EventCallback& cb, const char* type, Json data,
          const char* phase = events::kPhaseServices) {
  if (!cb) return;
  events::EmitEvent(cb, events::NewEvent(type, phase, std::move(data)));
}

// The process manager's ID of every run of the service.
std::string SpawnID(const std::string& name) { return "service:" + name; }

}  // namespace

const Error& ErrNotRunningAsRoot() {
  static const Error e = NewError("not running as root: cannot switch user/group");
  return e;
}
const Error& ErrNotifyRegistryRequired() {
  static const Error e = NewError("notify authorization registry required");
  return e;
}
const Error& ErrStartTimeout() {
  static const Error e = NewError("start timeout");
  return e;
}
const Error& ErrWatchdogStartup() {
  static const Error e = NewError("watchdog timeout during startup");
  return e;
}
const Error& ErrNotifyClosedWhileWaiting() {
  static const Error e = NewError("notify socket closed while waiting for ready");
  return e;
}
const Error& ErrStoppedWhileWaiting() {
  static const Error e = NewError("service stopped while waiting for ready");
  return e;
}
const Error& ErrExitedWhileWaiting() {
  static const Error e = NewError("process exited while waiting for ready");
  return e;
}
void Manager::FireStop(Signal stop, const CancelFunc& cancel) {
  stop.Fire();
  if (cancel) cancel();
}

Error Manager::StartService(const Context& ctx, std::string_view name_view,
                            events::EventCallback cb) {
  const std::string name(name_view);
  std::shared_ptr<const config::ServiceConfig> cfg;
  // The context of the previous start, ended once this one replaces it.
  CancelFunc previous_stop;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto cit = configs_.find(name);
    auto rit = services_.find(name);
    if (cit == configs_.end() || rit == services_.end()) {
      return Errorf("%w: %s", ErrServiceNotFound(), name);
    }
    cfg = cit->second;
    Record* rec = &rit->second;
    if (rec->startPending || rec->startInProgress || rec->info.State == State::kRunning ||
        rec->info.State == State::kStarting) {
      return Errorf("%w: %s", ErrServiceAlreadyRunning(), name);
    }
    if (rec->monitorDone) {
      // The old supervision task must end first. Its run's end counts as
      // requested, so it neither restarts the service nor reports a failure.
      rec->startPending = true;
      rec->info.stopping = true;
      const uint64_t stops = rec->stopRequests;
      Signal old_stop = rec->stopCh;
      CancelFunc old_cancel = rec->stopCancel;
      Signal old_done = *rec->monitorDone;
      l.unlock();
      FireStop(old_stop, old_cancel);
      const bool ended = Select({OnSignal(old_done), OnDone(ctx)}) == 1 && !old_done.Fired();
      l.lock();
      rec = &services_.find(name)->second;  // records are never removed
      if (ended) {
        rec->startPending = false;
        return Errorf("wait for the previous run of service %q to end: %w", name, ctx.Err());
      }
      if (rec->stopRequests != stops) {
        rec->startPending = false;
        rec->info.State = State::kStopped;
        return Errorf("%w %q", ErrStoppedWhileWaiting(), name);
      }
    }
    if (!ServiceConditionsMetLocked(*cfg)) {
      SetBlockedLocked(name, *rec);
      return Errorf("%w: %s", ErrServiceConditionsNotMet(), name);
    }
    rec->stopCh = Signal();
    previous_stop = std::move(rec->stopCancel);
    std::tie(rec->stopCtx, rec->stopCancel) = WithCancel(life_ctx_);
    rec->info.State = State::kStarting;
    rec->attemptDone = Signal();
    rec->info.StartTime = std::chrono::system_clock::now();
    rec->startSteady = std::chrono::steady_clock::now();
    rec->info.RestartCount = 0;
    rec->info.stopping = false;
    rec->info.currentBackoff = Duration(0);
    rec->startPending = false;
    rec->startInProgress = true;
  }

  if (previous_stop) previous_stop();

  quillet::FromContext(daemon_ctx_).Infof("starting service %q", name);
  Emit(cb, "service.starting", Json{{"name", name}});

  Signal done;
  auto proc = StartServiceInternal(ctx, name, cfg, cb);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    Record& rec = services_.find(name)->second;
    rec.startInProgress = false;
    if (!proc.ok()) {
      rec.startPending = false;
      // No descriptor was free for the start: a moment's shortage, which the
      // supervision task meets with the backoff, as it does a failed
      // restart (unless a stop came meanwhile).
      const bool shortage = IsErrno(proc.error(), EMFILE) || IsErrno(proc.error(), ENFILE);
      if (!shortage || rec.info.stopping || life_ctx_.Ended()) {
        return Errorf("start service %q: %w", name, proc.error());
      }
      rec.deferredStartErr = proc.error();
    }
    // Set in the same step that ends the attempt, so the service never
    // looks idle in between.
    rec.monitorDone = done;
  }
  StartMonitor(name, proc.ok() ? *proc : nullptr, cfg, std::move(cb), done);
  return Error();
}

void Manager::SetBlockedLocked(const std::string& name, Record& rec) {
  rec.info.State = State::kBlocked;
  rec.info.PID = 0;
  rec.info.MainPID = 0;
  rec.info.ExitCode = 0;
  rec.info.StartTime = WallTime{};
  rec.info.ReadyTime = WallTime{};
  rec.info.Status.clear();
  rec.info.Err = ErrServiceConditionsNotMet();
  rec.info.stopping = false;
  rec.startPending = false;
  EraseRunLocked(name, rec);
  notify_sockets_.erase(name);
  if (auto w = watchdogs_.find(name); w != watchdogs_.end()) {
    w->second->Stop();
    watchdogs_.erase(w);
  }
  rec.watchdogTimeoutCh.reset();
}

bool Manager::StopRequested(const std::string& name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = services_.find(name);
  return it != services_.end() && it->second.info.stopping;
}

void Manager::SetFailed(const std::string& name, uint64_t attempt, const Error& err,
                        const process::Process* exited) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = services_.find(name);
  if (it == services_.end() || it->second.attempt != attempt) return;
  if (it->second.info.stopping) {
    it->second.info.State = State::kStopped;
  } else {
    it->second.info.State = State::kFailed;
    it->second.info.Err = err;
  }
  if (exited) it->second.info.ExitCode = exited->ExitCode();
}

void Manager::RecordStartFailureExit(const std::string& name, uint64_t attempt,
                                     const process::Process& proc) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = services_.find(name);
  if (it == services_.end() || it->second.attempt != attempt) return;
  it->second.info.ExitCode = proc.ExitCode();
}

Result<process::ProcessPtr> Manager::StartServiceInternal(
    const Context& ctx, const std::string& name,
    const std::shared_ptr<const config::ServiceConfig>& cfg, const events::EventCallback& cb) {
  auto log = quillet::FromContext(daemon_ctx_);

  // Claimed before the first check, so a failure of any step is recorded on
  // this attempt's behalf.
  uint64_t attempt = 0;
  // The spawn's own wait for the log, if it has to wait after all, ends
  // with the start's stop and the daemon's end.
  Context spawn_ctx;
  Signal attempt_done;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    Record& rec = services_.find(name)->second;
    attempt = ++rec.attempt;
    spawn_ctx = rec.stopCtx;
    attempt_done = rec.attemptDone;
  }
  if (!spawn_ctx) spawn_ctx = life_ctx_;
  // Fired last, once whatever the attempt has left is cleaned up.
  struct DoneOnReturn {
    Signal s;
    ~DoneOnReturn() { s.Fire(); }
  } done_on_return{attempt_done};

  // A failure before anything was set up: recorded, reported, returned.
  auto early_failure = [&](const Error& cause) {
    SetFailed(name, attempt, cause);
    Emit(cb, "service.failed", Json{{"name", name}, {"error", cause.Text()}});
  };

  // 1. Switching user or group needs root.
  if ((!cfg->User.empty() || !cfg->Group.empty()) && real_uid_() != 0) {
    Error e = Errorf("%w for service %q (user=%q, group=%q)", ErrNotRunningAsRoot(), name,
                     cfg->User, cfg->Group);
    log.Error(e.Text());
    early_failure(e);
    return Errorf("check user/group root for service %q: %w", name, e);
  }

  // 2. The run's watchdog.
  Signal watchdog_sig;
  std::weak_ptr<Manager> weak = weak_from_this();
  auto watchdog = NewWatchdogState(cfg->WatchdogTimeout, [weak, name, cb, watchdog_sig] {
    if (auto m = weak.lock()) m->HandleWatchdogTimeout(name, cb, watchdog_sig);
  });
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    watchdogs_[name] = watchdog;
    services_.find(name)->second.watchdogTimeoutCh = watchdog_sig;
  }

  std::shared_ptr<NotifySocket> sock;
  std::string token;
  process::ProcessPtr proc;
  bool success = false;

  // From here on a failed attempt leaves nothing behind. It clears only what
  // is still its own: the record's PID and watchdog signal while the record
  // still names this attempt, map entries that still hold this attempt's
  // process, socket and watchdog.
  auto cleanup = [&] {
    if (success) return;
    if (!token.empty()) registry_->Revoke(token);
    if (proc) {
      watchdog->Stop();
      if (sock) (void)sock->Close();
      process::Killer killer = StopKill(name, proc, cfg->StopTimeout);
      auto [code, err] = proc->Wait();
      (void)err;
      RecordStartFailureExit(name, attempt, *proc);
      if (killer.Escalated()) {
        log.Warnf(
            "service %q: start-failure process did not exit on SIGTERM, SIGKILL sent (code=%d)",
            name, code);
      } else {
        log.Infof("service %q: start-failure process exited on SIGTERM (code=%d)", name, code);
      }
      killer.Cancel();
    } else {
      if (sock) (void)sock->Close();
      watchdog->Stop();
    }
    std::unique_lock<std::shared_mutex> l(mu_);
    if (auto p = processes_.find(name); p != processes_.end() && proc && p->second == proc) {
      EraseRunLocked(name, services_.find(name)->second);
    }
    if (auto s = notify_sockets_.find(name);
        s != notify_sockets_.end() && s->second && s->second == sock) {
      notify_sockets_.erase(s);
    }
    if (auto w = watchdogs_.find(name); w != watchdogs_.end() && w->second == watchdog) {
      watchdogs_.erase(w);
    }
    Record& rec = services_.find(name)->second;
    if (rec.attempt != attempt) return;
    if (auto p = processes_.find(name); p == processes_.end()) {
      rec.info.PID = 0;
      if (!proc) rec.info.MainPID = 0;
    }
    if (rec.watchdogTimeoutCh && *rec.watchdogTimeoutCh == watchdog_sig) {
      rec.watchdogTimeoutCh.reset();
    }
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{cleanup};

  // 3. The environment, with the watchdog interval.
  auto env = BuildServiceEnv(name);
  if (!env.ok()) {
    early_failure(Errorf("build service env for %q: %w", name, env.error()));
    return Errorf("build service environment for %q: %w", name, env.error());
  }
  std::vector<std::string> envp = std::move(*env);
  if (int64_t usec = watchdog->TimeoutUsec(); usec > 0) {
    envp.push_back(Format("WATCHDOG_USEC=%d", usec));
  }

  // 4. The notify socket.
  if (cfg->NotifyType == "sd-notify") {
    Error e;
    if (!registry_) {
      e = ErrNotifyRegistryRequired();
    } else {
      auto s = NewNotifySocket(run_dir_, name, verifier_);
      if (s.ok()) {
        sock = *s;
      } else {
        e = Errorf("create notify socket: %w", s.error());
      }
    }
    if (e) {
      early_failure(e);
      return Errorf("create notify socket for service %q: %w", name, e);
    }
    envp.push_back("NOTIFY_SOCKET=" + sock->Path());
    sock->Start(life_ctx_);
  }

  // 5. The run token.
  auto issued = registry_->Issue(process::kKindService, name, "");
  if (!issued.ok()) {
    early_failure(issued.error());
    return Errorf("issue auth token: %w", issued.error());
  }
  token = *issued;
  envp.push_back(std::string(authtoken::kTokenEnvVar) + "=" + token);

  // 6. The spawn.
  process::SpawnConfig sc;
  sc.ID = SpawnID(name);
  sc.Kind = process::kKindService;
  sc.Name = name;
  sc.Command = cfg->Command;
  sc.Args = cfg->Args;
  sc.Env = std::move(envp);
  sc.WorkingDir = cfg->WorkingDir;
  sc.User = cfg->User;
  sc.Group = cfg->Group;
  sc.CancelMode = process::CancelNone;
  sc.CaptureOutput = true;
  // The handler holds what it needs; it never reaches back into the manager,
  // so a line costs no lock. The entry is made once: the daemon context and
  // so its logging settings never change.
  // The log level is read once here, not per line.
  const bool keep_err = cfg->LogLevel != "error";
  const bool keep_out = keep_err && cfg->LogLevel != "warn";
  sc.OutputHandler = process::MakeLoggingOutputHandler(
      quillet::FromContext(daemon_ctx_), "[service:" + name + "] ", keep_out, keep_err);
  sc.OnExit.push_back(
      [registry = registry_, token](const process::Process&) { registry->Revoke(token); });
  auto spawned = spawn_(spawn_ctx, sc);
  if (!spawned.ok()) {
    if (spawn_ctx.Ended() || Is(spawned.error(), process::ErrManagerStopped())) {
      // Called off by a stop or the daemon's end while it waited: no failure.
      std::unique_lock<std::shared_mutex> l(mu_);
      Record& rec = services_.find(name)->second;
      if (rec.attempt == attempt) rec.info.State = State::kStopped;
    } else {
      early_failure(spawned.error());
    }
    return Errorf("spawn process: %w", spawned.error());
  }
  proc = *spawned;

  // 7. Publish the process.
  {
    Error e;
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) {
      e = Errorf("%w: %s", ErrServiceNotFound(), name);
    } else if (it->second.info.stopping) {
      e = Errorf("%w %q", ErrStoppedWhileWaiting(), name);
    } else {
      it->second.info.PID = proc->PID();
      it->second.info.MainPID = proc->PID();
      // A run still listed (none should be) is replaced: its record is over.
      it->second.runRecorded.Fire();
      it->second.runRecorded = Signal();
      processes_[name] = proc;
      notify_sockets_[name] = sock;
      // From here on a stop stops the run itself.
      attempt_done.Fire();
    }
    if (e) {
      l.unlock();
      SetFailed(name, attempt, e);
      return Errorf("publish starting process for service %q: %w", name, e);
    }
  }

  // 8. Started.
  log.Infof("service %q started with PID %d", name, proc->PID());
  Emit(cb, "service.started",
       Json{{"name", name}, {"pid", proc->PID()}, {"notify_type", cfg->NotifyType}});

  // 9. Readiness.
  Error ready = cfg->NotifyType == "sd-notify"
                    ? WaitForReady(ctx, name, *cfg, *proc, sock, watchdog_sig, attempt, cb)
                    : SetServiceRunning(name);
  if (ready) {
    SetFailed(name, attempt, ready);
    return Errorf("wait for service %q ready: %w", name, ready);
  }

  // 10. Ready.
  int64_t main_pid = 0;
  Duration startup{0};
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    const Record& rec = services_.find(name)->second;
    main_pid = rec.info.MainPID;
    startup = std::chrono::steady_clock::now() - rec.startSteady;
  }
  Emit(cb, "service.ready",
       Json{{"name", name}, {"pid", main_pid}, {"startup_duration_ms", Millis(startup)}});
  success = true;
  return proc;
}

Error Manager::WaitForReady(const Context& ctx, const std::string& name,
                            const config::ServiceConfig& cfg, const process::Process& proc,
                            const std::shared_ptr<NotifySocket>& sock, Signal watchdog_sig,
                            uint64_t attempt, const events::EventCallback& cb) {
  const auto deadline = DeadlineAfter(cfg.StartTimeout);
  Chan<NotifyMessage>& queue = *sock->Messages();
  auto failed = [&](Error e, const process::Process* exited = nullptr) {
    SetFailed(name, attempt, e, exited);
    Emit(cb, "service.failed", Json{{"name", name}, {"error", e.Text()}});
    return e;
  };
  for (;;) {
    std::optional<NotifyMessage> msg;
    int r = SelectUntil(
        {OnRecv(queue, msg), OnSignal(watchdog_sig), OnDone(ctx), OnSignal(proc.ExitCh())},
        deadline);
    switch (r) {
      case 0:
        if (!msg) {
          // A stop closes the socket to end this wait: say that it was the stop.
          if (StopRequested(name)) return Errorf("%w %q", ErrStoppedWhileWaiting(), name);
          return Errorf("%w: service %q", ErrNotifyClosedWhileWaiting(), name);
        }
        HandleNotifyMessage(name, cb, *msg);
        if (msg->Ready) return SetServiceRunning(name);
        if (StopRequested(name)) return Errorf("%w %q", ErrStoppedWhileWaiting(), name);
        break;
      case 1:
        return Errorf("%w while waiting for service %q ready", ErrWatchdogStartup(), name);
      case 2:
        return Errorf("context cancelled: %w", ctx.Err());
      case 3: {
        // The run ended before it was ready: no need to wait out the time-out.
        // What it sent just before its end may still be queued.
        while (std::optional<NotifyMessage> late = queue.TryRecv()) {
          HandleNotifyMessage(name, cb, *late);
          if (late->Ready) return SetServiceRunning(name);
        }
        if (StopRequested(name)) return Errorf("%w %q", ErrStoppedWhileWaiting(), name);
        const std::string how = proc.WasSignaled() ? Format("%s %v", ErrKilledBySignal().Text(),
                                                            SignalDescription(proc.KillSignal()))
                                                   : Format("exit status %d", proc.ExitCode());
        return failed(Errorf("%w: service %q: %s", ErrExitedWhileWaiting(), name, how), &proc);
      }
      default:
        return failed(
            Errorf("%w after %v for service %q", ErrStartTimeout(), cfg.StartTimeout, name));
    }
  }
}

Error Manager::SetServiceRunning(const std::string& name) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Errorf("%w: %s", ErrServiceNotFound(), name);
  if (it->second.info.stopping) return Errorf("%w %q", ErrStoppedWhileWaiting(), name);
  it->second.info.State = State::kRunning;
  it->second.info.ReadyTime = std::chrono::system_clock::now();
  return Error();
}

void Manager::HandleNotifyMessage(const std::string& name, const events::EventCallback& cb,
                                  const NotifyMessage& msg) {
  std::shared_ptr<WatchdogState> watchdog;
  int64_t main_pid = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    if (auto w = watchdogs_.find(name); w != watchdogs_.end()) watchdog = w->second;
    ServiceInfo& info = it->second.info;
    if (msg.MainPID > 0) info.MainPID = msg.MainPID;
    if (!msg.Status.empty()) info.Status = msg.Status;
    if (msg.Reloading) info.State = State::kReloading;
    if (msg.Stopping) info.State = State::kStopping;
    main_pid = info.MainPID;
  }
  auto log = quillet::FromContext(daemon_ctx_);
  if (watchdog) {
    if (msg.Watchdog) {
      if (watchdog->Activate()) log.Infof("watchdog activated for service %s", name);
      watchdog->Ping();
    }
    if (msg.WatchdogTrigger) {
      Emit(cb, "service.unhealthy",
           Json{{"name", name}, {"pid", main_pid}, {"reason", "watchdog triggered"}});
      watchdog->Trigger();
    }
    if (msg.WatchdogUsecInvalid ||
        (msg.WatchdogUsec > 0 && !watchdog->SetTimeout(msg.WatchdogUsec))) {
      log.Warnf("ignoring invalid WATCHDOG_USEC for service %s", name);
    }
  }
  if (msg.FDStore) {
    log.Warnf(
        "FDSTORE not implemented: file descriptor storage requested by service %s but not "
        "supported",
        name);
    Emit(cb, "system.fdstore.ignored",
         Json{{"name", name}, {"message", "FDSTORE=1 not implemented"}});
  }
  if (msg.FDStoreRemove) {
    log.Warnf(
        "FDSTOREREMOVE not implemented: file descriptor removal requested by service %s but "
        "not supported",
        name);
    Emit(cb, "system.fdstore.ignored",
         Json{{"name", name}, {"message", "FDSTOREREMOVE=1 not implemented"}});
  }
}

void Manager::HandleWatchdogTimeout(const std::string& name, const events::EventCallback& cb,
                                    Signal watchdog_sig) {
  int64_t main_pid = 0;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = services_.find(name);
    if (it == services_.end() || !it->second.watchdogTimeoutCh ||
        !(*it->second.watchdogTimeoutCh == watchdog_sig)) {
      return;  // the run has ended
    }
    main_pid = it->second.info.MainPID;
  }
  Emit(cb, "service.unhealthy",
       Json{{"name", name}, {"pid", main_pid}, {"reason", "watchdog timeout"}},
       events::kPhaseHealthcheck);
  watchdog_sig.Fire();
}

}  // namespace hux::services
