// The provider's construction and its read model. The control operations
// and set-env are in state_provider_control.cc.
#include "daemon/state_provider.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>

#include "authtoken/token_env.h"
#include "base/format.h"
#include "daemon/state_provider_caller.h"
#include "quillet/quillet.h"

namespace hux::daemon {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Truncates toward zero, so 1.9 ms gives 1 and anything under a millisecond gives 0. WholeSeconds
// does the same for seconds.
int64_t WholeMs(Duration d) { return duration_cast<milliseconds>(d).count(); }
int64_t WholeSeconds(Duration d) { return duration_cast<seconds>(d).count(); }

// Zero unless the service is running and its start time is set.
Duration calculateUptime(const services::ServiceInfo& info) {
  // An unset start time is the clock's epoch. Without the second test, a running service with no
  // start time would show an uptime of decades.
  if (info.State != services::State::kRunning || info.StartTime == WallTime{}) {
    return Duration::zero();
  }
  return std::chrono::system_clock::now() - info.StartTime;
}

std::string getTimerStatus(timers::State s) { return std::string(timers::StateText(s)); }

// A timer with several calendar entries shows just the first. The empty test must come first,
// since front() on an empty list is undefined.
std::string FirstCalendar(const timers::TimerState& t) {
  return t.Config.OnCalendar.empty() ? std::string() : t.Config.OnCalendar.front();
}

// Every environment the provider shows passes WithoutToken: a HUX_TOKEN that
// reached a layer (the daemon's own environment allowed by envAllowSysList,
// a unit file, a published value) is a secret like the run's own.
api::EnvironmentBreakdown ToAPI(const services::EnvironmentBreakdown& b) {
  using authtoken::WithoutToken;
  // Combined is a map of its own, so it is filtered as well as the four layers; a token removed
  // from one layer alone would still show there.
  return api::EnvironmentBreakdown{WithoutToken(b.Defaults), WithoutToken(b.Static),
                                   WithoutToken(b.System), WithoutToken(b.Hook),
                                   WithoutToken(b.Combined)};
}

api::NotifyState ToAPI(const services::NotifyState& n) {
  return api::NotifyState{n.Ready, n.Status, n.WatchdogEnabled, n.LastWatchdog};
}

// The members GetServices fills.
api::ServiceInfo ServiceSummary(const services::ServiceInfo& info) {
  // StartTime, ReadyTime, NotifyType and Environment keep their defaults here. GetService and
  // GetServiceWithEnvironment add them on top of this summary.
  api::ServiceInfo s;
  s.Name = info.Name;
  s.Status = std::string(services::StateText(info.State));
  s.PID = info.PID;
  s.Uptime = calculateUptime(info);
  s.Restarts = info.RestartCount;
  return s;
}

// The members GetTimers fills.
api::TimerInfo TimerSummary(const timers::TimerState& t) {
  api::TimerInfo i;
  i.Name = t.Name;
  i.Status = getTimerStatus(t.State);
  i.Schedule = FirstCalendar(t);
  i.NextTrigger = t.NextTrigger;
  // The time the last run ended, not when it was triggered. GetInternalTimerState reports both.
  i.LastRun = t.LastEnd;
  i.LastExitCode = t.LastExitCode;
  i.TotalRuns = static_cast<int>(t.TotalRuns);
  i.FailedRuns = static_cast<int>(t.FailedRuns);
  // The scheduler gives a count of runs in progress; the API shows only whether there is one.
  i.Running = t.Running > 0;
  return i;
}

// The caller passes now in, so that all the rows of one list are measured against the same
// instant.
api::ProcessInfo ToProcessInfo(const process::Process& p, WallTime now) {
  api::ProcessInfo i;
  i.ID = p.ID();
  i.Kind = p.Kind();
  i.Name = p.Name();
  i.Stage = p.Stage();
  i.PID = p.PID();
  i.PGID = p.PGID();
  i.StartedAt = p.StartedAt();
  i.UptimeMs = WholeMs(now - p.StartedAt());
  for (const std::string& a : p.Cmd().Args) {
    // Arguments are joined by single spaces without quoting: "sh", "-c", "a b" becomes "sh -c a
    // b". The text is for display and cannot be split back into the arguments.
    if (!i.Command.empty()) i.Command += ' ';
    i.Command += a;
  }
  return i;
}

// A decimal integer with an optional sign, the whole text; nullopt otherwise
// (also when it does not fit an int).
std::optional<int> ParseDecimal(std::string_view s) {
  bool negative = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off here and applied at
  // the end: "+12" gives 12 and "-3" gives -3.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached by an empty text and by a lone sign.
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The two tests catch different input: a number too large for an int sets ec, while "12ab"
  // parses as 12 but leaves end short of the text's end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Shared by ComponentStateChecker and the provider, so both give the health monitor the same
// answer. A null manager means no services, not an error.
std::vector<health::ServiceState> serviceStates(const services::Manager* mgr) {
  std::vector<health::ServiceState> out;
  if (mgr == nullptr) return out;
  for (const std::string& name : mgr->GetServiceNames()) {
    // A service that is gone by the time its name is looked up is left out of the list.
    if (auto info = mgr->GetInfo(name)) {
      out.push_back({info->Name, std::string(services::StateText(info->State))});
    }
  }
  return out;
}

std::vector<health::TimerState> timerStates(const timers::Scheduler* sched) {
  std::vector<health::TimerState> out;
  if (sched == nullptr) return out;
  for (const timers::TimerState& t : sched->GetAllTimerStates()) {
    out.push_back({t.Name, std::string(timers::StateText(t.State))});
  }
  return out;
}

// Keeps no results of its own: each call reads the components again. Either pointer may be null,
// which the helpers above turn into an empty list.
class ComponentStateChecker final : public health::StateChecker {
 public:
  ComponentStateChecker(std::shared_ptr<services::Manager> s, std::shared_ptr<timers::Scheduler> t)
      : services_(std::move(s)), timers_(std::move(t)) {}
  std::vector<health::ServiceState> GetServiceStates() override {
    return serviceStates(services_.get());
  }
  std::vector<health::TimerState> GetTimerStates() override { return timerStates(timers_.get()); }

 private:
  const std::shared_ptr<services::Manager> services_;
  const std::shared_ptr<timers::Scheduler> timers_;
};

}  // namespace

const Error& ErrProcessNotFound() {
  // Built on first use, which the language makes thread-safe, and the same object from then on.
  // Code that wraps it with %w relies on this identity or on the marker to recognise the error
  // later.
  static const Error e = MarkedError("process not found", kMarkerNotFound);
  return e;
}
const Error& ErrServiceNotFound() {
  static const Error e = MarkedError("service not found", kMarkerNotFound);
  return e;
}
const Error& ErrTimerNotFound() {
  static const Error e = MarkedError("timer not found", kMarkerNotFound);
  return e;
}
const Error& ErrTriggerHealthcheck() {
  // Unlike the three errors above, this one and the next carry no not-found marker.
  static const Error e = NewError("trigger healthcheck");
  return e;
}
const Error& ErrVerifyTestToken() {
  static const Error e = NewError("verify test token");
  return e;
}

const std::vector<std::string>& allHookStages() {
  // GetHooksState seeds its map from this list. A stage left out here would appear there only once
  // the executor or the health monitor reports on it.
  static const std::vector<std::string> stages = {
      std::string(hooks::kStagePreInitTests), std::string(hooks::kStagePreInit),
      std::string(hooks::kStageInit),         std::string(hooks::kStagePreExecTests),
      std::string(hooks::kStagePreExec),      std::string(hooks::kStageTests),
      std::string(hooks::kStageHealthcheck)};
  return stages;
}

std::shared_ptr<stateProviderImpl> newStateProvider(const Context& ctx, StateProviderConfig cfg) {
  // Must run before cfg is moved into the constructor below. A failure does not stop construction:
  // it is logged, and the provider is made with the child rule off.
  Error proc = CheckProcPIDNamespace(cfg.ProcRoot);
  if (proc) {
    quillet::FromContext(ctx).Warnf(
        "set-env: %s does not belong to the daemon's PID namespace (%v); children of hooks "
        "will not be authorized to set environment variables",
        cfg.ProcRoot, proc);
  }
  // Plain new, because the constructor is private and std::make_shared could not call it; this
  // function is a friend. The flag is true when the check returned no error.
  return std::shared_ptr<stateProviderImpl>(new stateProviderImpl(std::move(cfg), !proc));
}

std::shared_ptr<health::StateChecker> newStateChecker(std::shared_ptr<services::Manager> services,
                                                      std::shared_ptr<timers::Scheduler> timers) {
  return std::make_shared<ComponentStateChecker>(std::move(services), std::move(timers));
}

// The PID is read once, here, so a process forked later would still hold the old number. The
// component pointers are const from now on, which is why the reads below use them without taking
// hooksMu_.
stateProviderImpl::stateProviderImpl(StateProviderConfig cfg, bool proc_is_own)
    : serviceManager_(std::move(cfg.ServiceManager)),
      timerScheduler_(std::move(cfg.TimerScheduler)),
      hookExecutor_(std::move(cfg.HookExecutor)),
      healthMonitor_(std::move(cfg.HealthMonitor)),
      notifySocket_(std::move(cfg.NotifySocket)),
      startTime_(cfg.StartTime),
      ciMode_(cfg.CIMode),
      svcEmit_(std::move(cfg.SvcEmit)),
      eventCallback_(std::move(cfg.EventCallback)),
      processMgr_(std::move(cfg.ProcessMgr)),
      registry_(std::move(cfg.Registry)),
      procRoot_(std::move(cfg.ProcRoot)),
      daemonPID_(static_cast<int>(getpid())),
      procIsOwn_(proc_is_own),
      currentPhase_(events::kPhaseServices) {}

void stateProviderImpl::MarkHooksComplete() {
  std::unique_lock l(hooksMu_);
  hooksComplete_ = true;
}

void stateProviderImpl::SetShutdownFunc(std::function<void()> fn) {
  // Exclusive, as this replaces the stored function; a later call drops the earlier one.
  std::unique_lock l(hooksMu_);
  shutdownFunc_ = std::move(fn);
}

std::pair<health::Status, std::string> stateProviderImpl::GetHealthStatus() {
  // No monitor reads as "starting" with no text, the same status GetInternalState gives in that
  // case.
  if (!healthMonitor_) return {health::Status(health::kStatusStarting), ""};
  return healthMonitor_->GetStatus();
}

// ---- services ----

std::vector<api::ServiceInfo> stateProviderImpl::GetServices() {
  std::vector<api::ServiceInfo> out;
  if (!serviceManager_) return out;
  for (const std::string& name : serviceManager_->GetServiceNames()) {
    if (auto info = serviceManager_->GetInfo(name)) out.push_back(ServiceSummary(*info));
  }
  return out;
}

Result<api::ServiceInfo> stateProviderImpl::GetService(const std::string& name) {
  std::optional<services::ServiceInfo> info;
  // info stays empty both when there is no manager and when the name is unknown, so one test
  // covers the two. Past that test the manager is known to exist and can be used without another
  // check.
  if (serviceManager_) info = serviceManager_->GetInfo(name);
  if (!info) return Errorf("%w: %s", ErrServiceNotFound(), name);
  api::ServiceInfo s = ServiceSummary(*info);
  s.StartTime = info->StartTime;
  s.ReadyTime = info->ReadyTime;
  s.NotifyType = serviceManager_->GetNotifyType(name);
  return s;
}

Result<api::ServiceInfo> stateProviderImpl::GetServiceWithEnvironment(const std::string& name) {
  // Checked first so that an unknown name gives the not-found error rather than a failure to build
  // its environment.
  if (!serviceManager_ || !serviceManager_->GetInfo(name)) {
    return Errorf("%w: %s", ErrServiceNotFound(), name);
  }
  Result<services::EnvironmentBreakdown> env = serviceManager_->BuildServiceEnvBreakdown(name);
  if (!env) return Errorf("build service env breakdown: %w", env.error());
  // A fresh read: if the service vanished while the environment was being built, the result is
  // GetService's not-found error and the breakdown is dropped.
  Result<api::ServiceInfo> s = GetService(name);
  if (s) s->Environment = ToAPI(*env);
  return s;
}

Result<api::InternalServiceState> stateProviderImpl::GetInternalServiceState(
    const std::string& name) {
  std::optional<services::ServiceInfo> info;
  if (serviceManager_) info = serviceManager_->GetInfo(name);
  if (!info) return Errorf("%w: %s", ErrServiceNotFound(), name);
  Result<services::EnvironmentBreakdown> env = serviceManager_->BuildServiceEnvBreakdown(name);
  if (!env) return Errorf("build service environment: %w", env.error());
  api::InternalServiceState s;
  s.Name = info->Name;
  s.Status = std::string(services::StateText(info->State));
  s.PID = info->PID;
  s.StartTime = info->StartTime;
  s.ReadyTime = info->ReadyTime;
  s.UptimeSeconds = WholeSeconds(calculateUptime(*info));
  s.RestartCount = info->RestartCount;
  // Set only for a non-zero code, so a clean exit and a service that has not exited look the same:
  // the member stays unset.
  if (info->ExitCode != 0) s.LastExitCode = info->ExitCode;
  if (auto n = serviceManager_->GetNotifyState(name)) s.NotifyState = ToAPI(*n);
  // Only the merged environment is reported here, not the layers that GetServiceWithEnvironment
  // shows. env is a local copy, so its map can be moved out.
  s.Environment = authtoken::WithoutToken(std::move(env->Combined));
  return s;
}

// ---- timers ----

std::vector<api::TimerInfo> stateProviderImpl::GetTimers() {
  std::vector<api::TimerInfo> out;
  if (!timerScheduler_) return out;
  for (const timers::TimerState& t : timerScheduler_->GetAllTimerStates()) {
    out.push_back(TimerSummary(t));
  }
  return out;
}

Result<api::TimerInfo> stateProviderImpl::GetTimer(const std::string& name) {
  std::optional<timers::TimerState> t;
  // As in GetService, a missing scheduler and an unknown name both leave this empty and end as not
  // found.
  if (timerScheduler_) t = timerScheduler_->GetTimerState(name);
  if (!t) return Errorf("%w: %s", ErrTimerNotFound(), name);
  api::TimerInfo i = TimerSummary(*t);
  i.RandomizedDelay = t->Config.RandomizedDelayDuration;
  return i;
}

Result<api::TimerInfo> stateProviderImpl::GetTimerWithEnvironment(const std::string& name) {
  if (!timerScheduler_ || !timerScheduler_->GetTimerState(name)) {
    return Errorf("%w: %s", ErrTimerNotFound(), name);
  }
  Result<services::EnvironmentBreakdown> env = timerScheduler_->BuildTimerEnvBreakdown(name);
  if (!env) return Errorf("build timer env breakdown: %w", env.error());
  // Read again after the build, so a timer that vanished meanwhile gives not found instead of an
  // environment without a timer.
  Result<api::TimerInfo> i = GetTimer(name);
  if (i) i->Environment = ToAPI(*env);
  return i;
}

Result<api::InternalTimerState> stateProviderImpl::GetInternalTimerState(const std::string& name) {
  std::optional<timers::TimerState> t;
  if (timerScheduler_) t = timerScheduler_->GetTimerState(name);
  if (!t) return Errorf("%w: %s", ErrTimerNotFound(), name);
  api::InternalTimerState s;
  s.Name = t->Name;
  s.Status = getTimerStatus(t->State);
  s.Schedule.OnCalendar = FirstCalendar(*t);
  s.Schedule.NextTrigger = t->NextTrigger;
  // Whole seconds, cut off: a delay of 1500 ms shows as 1, and one of 900 ms as 0.
  s.Schedule.RandomizedDelay = static_cast<int>(WholeSeconds(t->Config.RandomizedDelayDuration));
  s.Execution.Running = t->Running > 0;
  s.Execution.LastTrigger = t->LastTrigger;
  s.Execution.LastEnd = t->LastEnd;
  // Depends on a run having been counted, not on the code's value, so 0 is reported here, whereas
  // GetInternalServiceState leaves a 0 out.
  if (t->TotalRuns > 0) s.Execution.LastExitCode = t->LastExitCode;
  s.Execution.LastDurationMs = WholeMs(t->LastDuration);
  s.Execution.TotalRuns = static_cast<int>(t->TotalRuns);
  s.Execution.FailedRuns = static_cast<int>(t->FailedRuns);
  // Conditions are checked per run, not kept: nothing here can say otherwise.
  s.ConditionsMet = true;
  return s;
}

// ---- daemon overview ----

std::shared_ptr<const api::InternalState> stateProviderImpl::GetInternalState() {
  // Each call builds a new record and hands it out as const, so the caller can keep it without a
  // lock while later calls build their own.
  auto st = std::make_shared<api::InternalState>();
  if (serviceManager_) {
    std::vector<std::string> names = serviceManager_->GetServiceNames();
    // Counts the names before each service is read, so the state counters may add up to less. Of
    // five names with two running, one failed, one starting and one gone since, Total is 5,
    // Running 2 and Failed 1.
    st->Services.Total = static_cast<int>(names.size());
    for (const std::string& name : names) {
      std::optional<services::ServiceInfo> info = serviceManager_->GetInfo(name);
      if (!info) continue;
      switch (info->State) {
        case services::State::kRunning:
          ++st->Services.Running;
          break;
        case services::State::kStopped:
          ++st->Services.Stopped;
          break;
        case services::State::kBlocked:
          ++st->Services.Blocked;
          break;
        case services::State::kFailed:
          ++st->Services.Failed;
          break;
        case services::State::kKilled:
          ++st->Services.Killed;
          break;
        default:
          break;  // starting, reloading, stopping: in Total only
      }
    }
  }
  if (timerScheduler_) {
    std::vector<timers::TimerState> all = timerScheduler_->GetAllTimerStates();
    st->Timers.Total = static_cast<int>(all.size());
    for (const timers::TimerState& t : all) {
      // Active means a next trigger is set. It is independent of Running, so one timer can count
      // in both.
      if (t.NextTrigger != WallTime{}) ++st->Timers.Active;
      if (t.Running > 0) ++st->Timers.Running;
    }
  }
  if (healthMonitor_) {
    st->Health.Status = healthMonitor_->GetStatus().first;
    // A second read of the monitor: a check that finishes between the two can make these numbers
    // newer than the status above.
    std::tie(st->Health.LastCheck, st->Health.ConsecutiveFailures) = healthMonitor_->GetMetrics();
  } else {
    st->Health.Status = std::string(health::kStatusStarting);
  }
  {
    // The inner block releases the lock before the hook executor is called below.
    std::shared_lock l(hooksMu_);
    st->Phase = currentPhase_;
  }
  // A fixed text; it follows neither the phase nor the health status.
  st->Status = "running";
  st->UptimeSeconds = WholeSeconds(std::chrono::system_clock::now() - startTime_);
  st->CIMode = ciMode_;
  if (hookExecutor_) {
    std::vector<std::string> ran;
    for (const hooks::HookStageStats& s : hookExecutor_->GetAllStageStats()) {
      // Stages with no hooks counted are left out, so a run without hooks leaves both Hooks
      // members at their defaults.
      if (s.Total > 0) ran.push_back(s.Stage);
    }
    if (!ran.empty()) {
      // Copied before the list is moved on the next line; in the other order ran would already be
      // emptied.
      st->Hooks.CurrentStage = ran.front();
      st->Hooks.StagesCompleted = std::move(ran);
    }
  }
  return st;
}

// ---- hook stages ----

std::shared_ptr<const api::HooksState> stateProviderImpl::GetHooksState() {
  auto st = std::make_shared<api::HooksState>();
  // Indexing creates the entry, so each known stage is present as "idle" even without an executor
  // or before it has run.
  for (const std::string& stage : allHookStages()) st->Stages[stage].Status = "idle";
  if (hookExecutor_) {
    for (const hooks::HookStageStats& s : hookExecutor_->GetAllStageStats()) {
      api::StageState e;
      // The order of the tests matters: no hooks means "idle", then a single failure is enough for
      // "failed". Three hooks with two passed and one failed give "failed"; three passed give
      // "completed".
      e.Status = s.Total <= 0 ? "idle" : s.Failed > 0 ? "failed" : "completed";
      e.HooksTotal = s.Total;
      e.HooksPassed = s.Passed;
      e.HooksFailed = s.Failed;
      e.DurationMs = WholeMs(s.Duration);
      e.LastRun = s.LastRun;
      // Replaces the idle entry made above, or adds one for a stage that is not in allHookStages.
      st->Stages[s.Stage] = e;
    }
  }
  if (healthMonitor_) {
    const health::HealthcheckStats h = healthMonitor_->GetStageStats();
    api::StageState e;
    // Judged by the current streak of failures, not by HooksFailed, and "idle" until a first check
    // time is set.
    e.Status = h.LastCheck == WallTime{}   ? "idle"
               : h.ConsecutiveFailures > 0 ? "failed"
                                           : "completed";
    e.HooksTotal = h.HooksTotal;
    e.HooksPassed = h.HooksPassed;
    e.HooksFailed = h.HooksFailed;
    e.DurationMs = WholeMs(h.LastDuration);
    e.LastRun = h.LastCheck;
    e.NextRun = h.NextCheck;
    e.ConsecutivePasses = h.ConsecutivePasses;
    e.ConsecutiveFailures = h.ConsecutiveFailures;
    // Done after the executor's loop so that the monitor's figures win for this stage; they also
    // carry the next run and the streaks.
    st->Stages[std::string(hooks::kStageHealthcheck)] = e;
  }
  if (hookExecutor_ && hookExecutor_->GetEnvMaps()) {
    st->Environment.HookEnv = authtoken::WithoutToken(hookExecutor_->GetEnvMaps()->GetHookEnv());
    st->Environment.ServiceEnv =
        authtoken::WithoutToken(hookExecutor_->GetEnvMaps()->GetServiceEnv());
  }
  return st;
}

// ---- tests ----

std::shared_ptr<const api::TestSummary> stateProviderImpl::GetTestSummary() {
  auto sum = std::make_shared<api::TestSummary>();
  // There may be no socket, or a socket without a tracker. Both give a summary of zeros and no
  // tests, not an error.
  const std::shared_ptr<notify::TestTracker> tracker =
      notifySocket_ ? notifySocket_->TestTracker() : nullptr;
  if (!tracker) return sum;
  // Counts and results are two reads of the tracker, so a test reported in between can be listed
  // below without being in the totals.
  const notify::TestCounts counts = tracker->GetSummary();
  for (const notify::TestResult& r : tracker->GetResults()) {
    api::TestResult t;
    t.Name = r.Name;
    t.Status = r.Status;
    t.Description = r.Description;
    t.DurationMs = WholeMs(r.Duration);
    t.SourceName = r.SourceName;
    t.SourceKind = r.SourceKind;
    t.SourceStage = r.SourceStage;
    // A failed test has no separate error text here: its description fills both members.
    if (r.Status == "fail") t.Error = r.Description;
    // Adds the durations already cut to whole milliseconds, so the total matches the listed rows:
    // two tests of 1.6 ms add up to 2, not 3.
    sum->TotalDurationMs += t.DurationMs;
    sum->Tests.push_back(std::move(t));
  }
  sum->TotalStarted = counts.Total;
  sum->TotalPassed = counts.Passed;
  sum->TotalFailed = counts.Failed;
  // Whatever started but neither passed nor failed: 10 started, 7 passed and 2 failed leave 1.
  sum->TotalIncomplete = counts.Total - counts.Passed - counts.Failed;
  return sum;
}

// ---- processes ----

std::vector<api::ProcessInfo> stateProviderImpl::GetProcesses() {
  std::vector<api::ProcessInfo> out;
  if (!processMgr_) return out;
  // Taken once, before the loop, so that uptimes in one answer can be compared.
  const WallTime now = std::chrono::system_clock::now();
  for (const process::ProcessPtr& p : processMgr_->List()) out.push_back(ToProcessInfo(*p, now));
  return out;
}

Result<api::ProcessInfo> stateProviderImpl::LookupProcess(const std::string& ref) {
  process::ProcessPtr p;
  if (processMgr_) {
    std::optional<int> pid = ParseDecimal(ref);
    // A positive number is looked up as a PID only, with no second try as an ID: "42" and "+42"
    // mean PID 42. "0", "-5" and "12ab" go to GetByID unchanged.
    p = pid && *pid > 0 ? processMgr_->GetByPID(*pid) : processMgr_->GetByID(ref);
  }
  // Null when there is no process manager or when the lookup found nothing.
  if (!p) return Errorf("%w: %s", ErrProcessNotFound(), ref);
  return ToProcessInfo(*p, std::chrono::system_clock::now());
}

std::vector<api::ProcessGroupMember> stateProviderImpl::ListProcessGroupMembers(const Context& ctx,
                                                                                int pgid) {
  std::vector<api::ProcessGroupMember> out;
  // Goes to the process library directly, not through processMgr_, so it also answers for a
  // provider without a manager. The list is a temporary that lives until the loop ends, so its
  // strings can be moved out.
  for (process::GroupMember& m : process::ListProcessGroupMembers(ctx, pgid)) {
    out.push_back({m.PID, std::move(m.State), std::move(m.Comm)});
  }
  return out;
}

// ---- health::StateChecker ----

std::vector<health::ServiceState> stateProviderImpl::GetServiceStates() {
  // Needs no lock of the provider's own, since the pointer does not change after construction.
  return serviceStates(serviceManager_.get());
}

std::vector<health::TimerState> stateProviderImpl::GetTimerStates() {
  return timerStates(timerScheduler_.get());
}

}  // namespace hux::daemon
