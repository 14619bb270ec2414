// A restart attempt that failed (the program missing for a moment, no
// descriptor for a pipe, fork's EAGAIN under a pids limit) counts as a failed
// run of the service: the supervision task tries again after the next step
// of the backoff, and the CI restart limit counts the attempt. So a moment's
// shortage never ends a restarting service's supervision for good.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/select.h"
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

}  // namespace

bool Manager::CheckCIRestartLimit(const std::string& name, int exit_code, Duration uptime,
                                  const events::EventCallback& cb) {
  const int32_t limit = ci_max_restarts_.load();
  if (limit <= 0) return false;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (services_.find(name)->second.info.RestartCount < limit) return false;
  }
  quillet::FromContext(daemon_ctx_)
      .Errorf("service %q exceeded CI restart limit (%d)", name, limit);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    ServiceInfo& info = services_.find(name)->second.info;
    info.State = State::kFailed;
    info.Err = Errorf("%w (%d)", ErrCIRestartLimit(), limit);
    ci_restart_limit_hit_.store(true);
  }
  Emit(cb, "service.failed",
       Json{{"name", name},
            {"error", Format("exceeded CI restart limit (%d)", limit)},
            {"exit_code", exit_code},
            {"ci_restart_limit_exceeded", true},
            {"uptime_ms", Millis(uptime)}});
  return true;
}

bool Manager::PrepareRetryAfterFailedAttempt(const std::string& name,
                                             const config::ServiceConfig& cfg, int last_code,
                                             const events::EventCallback& cb) {
  auto log = quillet::FromContext(daemon_ctx_);
  if (life_ctx_.Ended()) return false;
  // The attempt is a run that lasted no time.
  if (CheckCIRestartLimit(name, last_code, Duration(0), cb)) return false;
  BackoffStep step;
  int attempt = 0;
  Signal stop;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    Record& rec = services_.find(name)->second;
    step = CalculateNextBackoff(&rec.info.currentBackoff, cfg, Duration(0));
    attempt = rec.info.RestartCount + 1;
    stop = rec.stopCh;
  }
  // The failed attempt has ended what it spawned: a stop from here on
  // leaves the state the attempt gave.
  if (step.delay > Duration(0) && WaitRestartDelay(name, cfg, step.delay, attempt, stop, cb) >= 0) {
    return false;
  }
  return BeginRestart(name, cfg, cb) == RestartBegin::kRestart;
}

int Manager::WaitRestartDelay(const std::string& name, const config::ServiceConfig& cfg,
                              Duration delay, int attempt, const Signal& stop,
                              const events::EventCallback& cb) {
  if (stop.Fired()) return 0;
  Emit(cb, "service.restart.delay",
       Json{{"name", name},
            {"delay_ms", Millis(delay)},
            {"attempt", attempt},
            {"backoff_cap_ms", Millis(cfg.RestartDelayMax)}});
  quillet::FromContext(daemon_ctx_)
      .Infof("service %q: waiting %v before restart (attempt %d)", name, delay, attempt);
  const int r = SelectFor({OnSignal(stop), OnDone(daemon_ctx_), OnSignal(closing_)}, delay);
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

Manager::RestartBegin Manager::BeginRestart(const std::string& name,
                                            const config::ServiceConfig& cfg,
                                            const events::EventCallback& cb) {
  int count = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    Record& rec = services_.find(name)->second;
    if (rec.info.stopping) {
      l.unlock();
      quillet::FromContext(daemon_ctx_)
          .Infof("service %q: stop requested during backoff; not restarting", name);
      return RestartBegin::kStopRequested;
    }
    if (!ServiceConditionsMetLocked(cfg)) {
      SetBlockedLocked(name, rec);
      return RestartBegin::kBlocked;
    }
    count = ++rec.info.RestartCount;
    rec.info.State = State::kStarting;
    rec.attemptDone = Signal();
    rec.info.StartTime = std::chrono::system_clock::now();
    rec.startSteady = std::chrono::steady_clock::now();
  }
  quillet::FromContext(daemon_ctx_).Infof("restarting service %q (attempt #%d)", name, count);
  Emit(cb, "service.restarting", Json{{"name", name}, {"restart_count", count}});
  return RestartBegin::kRestart;
}

}  // namespace hux::services
