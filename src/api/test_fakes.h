// Test helper: a StateProvider whose answers the test sets and which records
// what the handlers asked. Safe for concurrent calls.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/state_provider.h"

namespace hux::api::testing {

// Gives the text the not-found marker. The marker is what makes a handler answer 404, so a plain
// error with the same words would not do.
inline Error NotFound(std::string text) { return MarkedError(std::move(text), kMarkerNotFound); }

// Apart from InitiateShutdown, an operation first records its call and then answers from the
// public fields. Those answer fields are read without mu, so changing one while requests run is a
// data race; mu guards only calls and the last_ members. The callbacks run with mu released.
class FakeProvider : public StateProvider {
 public:
  // Answers, set by the test before requests run.
  std::pair<health::Status, std::string> health{"starting", ""};
  // Null until the test sets it, which is the interface's "absent" answer. The getter hands out
  // the same shared object, not a copy.
  std::shared_ptr<const HooksState> hooks_state;
  std::shared_ptr<const InternalState> internal_state;
  std::shared_ptr<const TestSummary> test_summary;
  std::map<std::string, InternalServiceState> internal_services;
  std::map<std::string, InternalTimerState> internal_timers;
  std::vector<ServiceInfo> services;
  std::vector<TimerInfo> timers;
  std::vector<ProcessInfo> processes;
  std::vector<ProcessGroupMember> group_members;
  Error lookup_error;   // for names the records do not hold; not found when absent
  // Ignored while on_action is set, since the callback's result then takes its place.
  Error action_error;   // StartService, StopService, RestartService
  Error trigger_error;  // TriggerTimer
  Error healthcheck_error;
  SetEnvResult set_env_result{true, ""};
  TestMessageResult test_result{true, ""};
  // Keyed by the token text; VerifyTestToken fails for a token that is not a key here.
  std::map<std::string, authtoken::Payload> tokens;
  // Called after the request and peer PID are stored and with mu free, so it may block or call
  // Calls() without deadlock.
  std::function<void(const Context&)> on_set_env;  // runs inside SetEnv
  // Runs inside StartService, StopService and RestartService; its error is
  // theirs.
  std::function<Error(const Context&)> on_action;

  // What was asked, under mu.
  mutable std::mutex mu;
  // In the order in which the calls took mu. Calls that fail are listed too, because recording
  // comes before the lookup.
  std::vector<std::string> calls;  // "Op(arg)"
  std::optional<SetEnvRequest> last_set_env;
  // -1 means SetEnv has not been called; 0 is a real value, passed when the caller's PID is
  // unknown.
  int last_peer_pid = -1;
  std::optional<TestMessageRequest> last_test;
  // Written only by a submission that has a payload. One with a null payload leaves the earlier
  // value in place.
  std::optional<authtoken::Payload> last_payload;
  // Atomic because InitiateShutdown does not take mu. Shutdowns are counted here and do not appear
  // in calls.
  std::atomic<int> shutdowns{0};

  // Returns a copy made under the lock, so a test can examine it while handlers go on appending.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }

  std::pair<health::Status, std::string> GetHealthStatus() override {
    Record("GetHealthStatus()");
    return health;
  }
  std::shared_ptr<const HooksState> GetHooksState() override {
    Record("GetHooksState()");
    return hooks_state;
  }
  Result<InternalServiceState> GetInternalServiceState(const std::string& name) override {
    Record("GetInternalServiceState(" + name + ")");
    auto it = internal_services.find(name);
    if (it != internal_services.end()) return it->second;
    return Missing("service", name);
  }
  std::shared_ptr<const InternalState> GetInternalState() override {
    Record("GetInternalState()");
    return internal_state;
  }
  Result<InternalTimerState> GetInternalTimerState(const std::string& name) override {
    Record("GetInternalTimerState(" + name + ")");
    auto it = internal_timers.find(name);
    if (it != internal_timers.end()) return it->second;
    return Missing("timer", name);
  }
  std::vector<ProcessInfo> GetProcesses() override {
    Record("GetProcesses()");
    return processes;
  }
  Result<ServiceInfo> GetService(const std::string& name) override {
    Record("GetService(" + name + ")");
    // false strips Environment from the answer even when the test's record has one, which keeps
    // this apart from GetServiceWithEnvironment.
    return FindService(name, false);
  }
  Result<ServiceInfo> GetServiceWithEnvironment(const std::string& name) override {
    Record("GetServiceWithEnvironment(" + name + ")");
    return FindService(name, true);
  }
  std::vector<ServiceInfo> GetServices() override {
    Record("GetServices()");
    return services;
  }
  std::shared_ptr<const TestSummary> GetTestSummary() override {
    Record("GetTestSummary()");
    return test_summary;
  }
  Result<TimerInfo> GetTimer(const std::string& name) override {
    Record("GetTimer(" + name + ")");
    return FindTimer(name, false);
  }
  Result<TimerInfo> GetTimerWithEnvironment(const std::string& name) override {
    Record("GetTimerWithEnvironment(" + name + ")");
    return FindTimer(name, true);
  }
  std::vector<TimerInfo> GetTimers() override {
    Record("GetTimers()");
    return timers;
  }
  void InitiateShutdown() override { shutdowns++; }
  std::vector<ProcessGroupMember> ListProcessGroupMembers(const Context&, int pgid) override {
    Record("ListProcessGroupMembers(" + std::to_string(pgid) + ")");
    // The same list for every pgid; a test learns which group was asked for from calls.
    return group_members;
  }
  Result<ProcessInfo> LookupProcess(const std::string& ref) override {
    Record("LookupProcess(" + ref + ")");
    for (const ProcessInfo& p : processes) {
      // The PID is compared as text, so "42" finds PID 42 but "042" does not. The first record
      // that matches by either form wins.
      if (p.ID == ref || std::to_string(p.PID) == ref) return p;
    }
    return lookup_error ? lookup_error : NotFound("process not found: " + ref);
  }
  Error RestartService(const Context& ctx, const std::string& name) override {
    Record("RestartService(" + name + ")");
    return ActionResult(ctx);
  }
  SetEnvResult SetEnv(const Context& ctx, const SetEnvRequest& req, int peer_pid) override {
    // Record takes mu itself and std::mutex is not recursive, so it must return before the block
    // below locks.
    Record("SetEnv(" + req.Name + ")");
    {
      std::lock_guard<std::mutex> l(mu);
      last_set_env = req;
      last_peer_pid = peer_pid;
    }
    // The block above has ended, so a callback that waits does not hold up other calls that need
    // mu.
    if (on_set_env) on_set_env(ctx);
    return set_env_result;
  }
  Error StartService(const Context& ctx, const std::string& name) override {
    Record("StartService(" + name + ")");
    return ActionResult(ctx);
  }
  Error StopService(const Context& ctx, const std::string& name) override {
    Record("StopService(" + name + ")");
    return ActionResult(ctx);
  }
  TestMessageResult SubmitTestMessage(const TestMessageRequest& req,
                                      const authtoken::Payload* payload) override {
    Record("SubmitTestMessage(" + req.Name + ")");
    // Must come after Record, which locks the same mutex; the other order would deadlock. The lock
    // is held until the return.
    std::lock_guard<std::mutex> l(mu);
    last_test = req;
    // Copies the payload, as the pointer need not stay valid after the call.
    if (payload) last_payload = *payload;
    return test_result;
  }
  Error TriggerHealthcheck(const Context&) override {
    Record("TriggerHealthcheck()");
    return healthcheck_error;
  }
  Result<int> TriggerTimer(const Context&, const std::string& name) override {
    Record("TriggerTimer(" + name + ")");
    if (trigger_error) return trigger_error;
    // 0 is the interface's value for a run that starts later, so a handler sees success without a
    // PID.
    return 0;
  }
  Result<authtoken::Payload> VerifyTestToken(const std::string& token) override {
    Record("VerifyTestToken()");  // a token is never recorded
    auto it = tokens.find(token);
    // The error adds text after the unknown-token error, so a test can tell whether a handler let
    // that detail through into its answer.
    if (it == tokens.end())
      return Errorf("%w: details a caller must not see", authtoken::ErrTokenUnknown());
    return it->second;
  }

 private:
  // Must not be called with mu held.
  void Record(std::string call) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(call));
  }
  // What StartService, StopService and RestartService return.
  Error ActionResult(const Context& ctx) { return on_action ? on_action(ctx) : action_error; }
  // The shared fallback of the service and timer lookups. kind and name only shape the default
  // text; a set lookup_error is returned as it is.
  Error Missing(const std::string& kind, const std::string& name) const {
    return lookup_error ? lookup_error : NotFound(kind + " not found: " + name);
  }
  Result<ServiceInfo> FindService(const std::string& name, bool env) const {
    // s is a copy, so the reset below strips only the answer; the stored record keeps its
    // Environment for a later GetServiceWithEnvironment.
    for (ServiceInfo s : services) {
      if (s.Name != name) continue;
      if (!env) s.Environment.reset();
      return s;
    }
    return Missing("service", name);
  }
  Result<TimerInfo> FindTimer(const std::string& name, bool env) const {
    // A copy for the same reason as in FindService.
    for (TimerInfo t : timers) {
      if (t.Name != name) continue;
      if (!env) t.Environment.reset();
      return t;
    }
    return Missing("timer", name);
  }
};

}  // namespace hux::api::testing
