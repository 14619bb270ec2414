// The provider's control operations: services, timer and health-check
// triggers, shutdown, CI test messages, and set-env with its authorisation.
#include <mutex>

#include "daemon/state_provider.h"
#include "daemon/state_provider_caller.h"
#include "http/peer.h"
#include "quillet/quillet.h"

namespace hux::daemon {

namespace {

const Error& ErrNoServiceManager() {
  static const Error e = NewError("service manager unavailable");
  return e;
}

}  // namespace

// ---- services ----

Error stateProviderImpl::StartService(const Context& ctx, const std::string& name) {
  if (!serviceManager_) return Errorf("start service %s: %w", name, ErrNoServiceManager());
  if (Error err = serviceManager_->StartService(ctx, name, svcEmit_)) {
    return Errorf("start service %s: %w", name, err);
  }
  return Error();
}

Error stateProviderImpl::StopService(const Context& ctx, const std::string& name) {
  if (!serviceManager_) return Errorf("stop service %s: %w", name, ErrNoServiceManager());
  // Not a shutdown: the service's own stop time-out holds, uncapped.
  if (Error err = serviceManager_->StopService(ctx, name, svcEmit_, false)) {
    return Errorf("stop service %s: %w", name, err);
  }
  return Error();
}

Error stateProviderImpl::RestartService(const Context& ctx, const std::string& name) {
  if (!serviceManager_) return Errorf("restart service %s (stop): %w", name, ErrNoServiceManager());
  if (Error err = serviceManager_->StopService(ctx, name, svcEmit_, false)) {
    return Errorf("restart service %s (stop): %w", name, err);
  }
  if (Error err = serviceManager_->StartService(ctx, name, svcEmit_)) {
    return Errorf("restart service %s (start): %w", name, err);
  }
  return Error();
}

// ---- triggers and shutdown ----

Error stateProviderImpl::TriggerHealthcheck(const Context& ctx) {
  quillet::FromContext(ctx).Infof("Manually triggering healthcheck");
  if (!healthMonitor_) {
    return Errorf("%w: %w", ErrTriggerHealthcheck(), health::ErrHealthMonitorFailed());
  }
  // A run whose hooks fail is still a run: only a refused or broken one is
  // an error here.
  auto [healthy, err] = healthMonitor_->RunOnce(ctx);
  (void)healthy;
  if (err) return Errorf("%w: %w", ErrTriggerHealthcheck(), err);
  return Error();
}

Result<int> stateProviderImpl::TriggerTimer(const Context& ctx, const std::string& name) {
  if (!timerScheduler_ || !timerScheduler_->GetTimerState(name)) {
    return Errorf("%w: %s", ErrTimerNotFound(), name);
  }
  quillet::FromContext(ctx).Infof("Manually triggering timer: %s", name);
  if (Error err = timerScheduler_->TriggerNow(ctx, name)) {
    return Errorf("trigger timer %s: %w", name, err);
  }
  // The run starts on the scheduler's own task and spawns later: no PID yet.
  return 0;
}

void stateProviderImpl::InitiateShutdown() {
  std::function<void()> fn;
  {
    std::shared_lock l(hooksMu_);
    fn = shutdownFunc_;
  }
  if (fn) fn();
}

// ---- CI tests ----

Result<authtoken::Payload> stateProviderImpl::VerifyTestToken(const std::string& token) {
  if (!registry_) return Errorf("%w: auth token registry not configured", ErrVerifyTestToken());
  Result<authtoken::Payload> p = registry_->Verify(token);
  if (!p) return Errorf("%w: %w", ErrVerifyTestToken(), p.error());
  return p;
}

api::TestMessageResult stateProviderImpl::SubmitTestMessage(const api::TestMessageRequest& req,
                                                            const authtoken::Payload* payload) {
  if (!ciMode_) return {false, "test messages are only accepted in CI mode (HUX_CI=1)"};
  const std::shared_ptr<notify::TestTracker> tracker =
      notifySocket_ ? notifySocket_->TestTracker() : nullptr;
  if (!tracker) return {false, "test tracker unavailable"};
  notify::TestMessage msg;
  msg.Action = req.Action;
  msg.Name = req.Name;
  msg.Description = req.Description;
  std::optional<authtoken::Payload> from;
  if (payload != nullptr) from = *payload;
  tracker->HandleTestMessage(msg, from);
  return {true, ""};
}

// ---- set-env ----

process::ProcessPtr stateProviderImpl::hookByPID(const Context& ctx, int pid) const {
  if (!processMgr_ || pid <= 0) return nullptr;
  process::ProcessPtr p = processMgr_->GetByPIDAfterStarts(ctx, pid);
  return p && p->Kind() == process::kKindHook ? p : nullptr;
}

std::string stateProviderImpl::peerGoneReason(const Context& ctx, int pid) const {
  const http::PeerIdentity* peer = http::PeerIdentityOf(ctx);
  if (peer == nullptr || peer->pid != pid || !peer->pidfd.Valid()) {
    return "the connection holds no proof of the caller's identity";
  }
  if (!http::PidfdAlive(peer->pidfd.Get())) return "the caller has exited";
  // Start times come from /proc; one of another namespace would answer for
  // some other process, so there the pidfd is the only proof.
  if (procIsOwn_) {
    Result<uint64_t> start = http::ProcStartTime(pid);
    if (peer->start_time == 0 || !start || *start != peer->start_time) {
      return Format("PID %d no longer names the process that connected", pid);
    }
  }
  return "";
}

stateProviderImpl::CallerIdentity stateProviderImpl::isAuthorizedCaller(const Context& ctx,
                                                                        int pid) const {
  CallerIdentity id;
  if (pid == 0) return id;
  if (pid == daemonPID_) {
    id = {true, "daemon", "", ""};
  } else if (process::ProcessPtr h = hookByPID(ctx, pid)) {
    id = {true, h->Name(), h->Stage(), ""};
  } else if (procIsOwn_) {
    // Only the direct parent counts: a hook's grandchildren are refused.
    const int parent = getParentPID(pid, procRoot_);
    if (parent > 0) {
      if (process::ProcessPtr h = hookByPID(ctx, parent)) id = {true, h->Name(), h->Stage(), ""};
    }
  }
  if (!id.authorized) return id;
  // Checked after the lookups: a peer still alive now was the process under
  // pid for all of them, so none of them read a later owner of its PID.
  std::string gone = peerGoneReason(ctx, pid);
  if (!gone.empty()) return {false, "", "", std::move(gone)};
  return id;
}

api::SetEnvResult stateProviderImpl::RejectSetEnv(const Context& ctx, const api::SetEnvRequest& req,
                                                  int peer_pid, std::string reason) const {
  quillet::FromContext(ctx).Errorf("set-env rejected: type=%s name=%s from PID=%d reason=%s",
                                   req.Type, req.Name, peer_pid, reason);
  if (eventCallback_) {
    eventCallback_(events::NewEvent(
        "system.setenv.rejected", events::kPhaseHooks,
        {{"type", req.Type}, {"name", req.Name}, {"peer_pid", peer_pid}, {"reason", reason}}));
  }
  return {false, std::move(reason)};
}

api::SetEnvResult stateProviderImpl::SetEnv(const Context& ctx, const api::SetEnvRequest& req,
                                            int peer_pid) {
  bool complete;
  {
    std::shared_lock l(hooksMu_);
    complete = hooksComplete_;
  }
  if (complete) {
    return RejectSetEnv(ctx, req, peer_pid, "hooks have completed; set-env is no longer permitted");
  }
  CallerIdentity caller = isAuthorizedCaller(ctx, peer_pid);
  if (!caller.authorized) {
    std::string reason =
        Format("caller PID %d is not authorized to set environment variables", peer_pid);
    if (!caller.why.empty()) reason += ": " + caller.why;
    return RejectSetEnv(ctx, req, peer_pid, std::move(reason));
  }
  if (hooks::SetEnvDeniedStages().count(caller.stage) > 0) {
    return RejectSetEnv(
        ctx, req, peer_pid,
        Format("set-env is not permitted from hook stage %q (hook=%s)", caller.stage, caller.hook));
  }
  if (req.Type != "hook" && req.Type != "service") {
    // The route refuses other types before it gets here.
    return {false, "unsupported env type: " + req.Type};
  }
  const std::shared_ptr<hooks::EnvMaps> env = hookExecutor_ ? hookExecutor_->GetEnvMaps() : nullptr;
  if (!env) return RejectSetEnv(ctx, req, peer_pid, "no published environment to set");
  if (req.Type == "hook") {
    env->SetHookEnv(req.Name, req.Value);
  } else {
    // Also visible to later hooks.
    env->SetServiceEnv(req.Name, req.Value);
  }
  // The value is never logged and never put into an event.
  quillet::FromContext(ctx).Debugf("set-env accepted: type=%s name=%s from PID=%d (hook=%s)",
                                   req.Type, req.Name, peer_pid, caller.hook);
  if (eventCallback_) {
    eventCallback_(
        events::NewEvent("system.setenv.accepted", events::kPhaseHooks,
                         {{"type", req.Type}, {"name", req.Name}, {"peer_pid", peer_pid}}));
  }
  return {true, ""};
}

}  // namespace hux::daemon
