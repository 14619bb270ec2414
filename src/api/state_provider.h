// StateProvider: everything the control API's handlers know of the daemon.
// Every handler reaches the daemon through these operations alone. The
// provider must be safe for concurrent calls: handlers run on the HTTP
// layer's handler threads, many at once.
//
// "Absent" results are null pointers. Each ctx argument is the request's
// context: it ends when the client goes away, when the answer has been made
// or 30 s after the handler began, and it holds the caller's peer identity
// (PeerIdentityOf of http/peer.h). Work that must outlive the request is not bound to it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "health/monitor.h"

namespace hux::api {

class StateProvider {
 public:
  virtual ~StateProvider() = default;

  // GET /health: the health status and its reason.
  virtual std::pair<health::Status, std::string> GetHealthStatus() = 0;
  // The hook stages and the published environment; null when unknown.
  virtual std::shared_ptr<const HooksState> GetHooksState() = 0;
  // Errors carrying the not-found marker answer 404.
  virtual Result<InternalServiceState> GetInternalServiceState(const std::string& name) = 0;
  virtual std::shared_ptr<const InternalState> GetInternalState() = 0;
  virtual Result<InternalTimerState> GetInternalTimerState(const std::string& name) = 0;
  virtual std::vector<ProcessInfo> GetProcesses() = 0;
  virtual Result<ServiceInfo> GetService(const std::string& name) = 0;
  // As GetService, with ServiceInfo::Environment filled.
  virtual Result<ServiceInfo> GetServiceWithEnvironment(const std::string& name) = 0;
  virtual std::vector<ServiceInfo> GetServices() = 0;
  virtual std::shared_ptr<const TestSummary> GetTestSummary() = 0;
  virtual Result<TimerInfo> GetTimer(const std::string& name) = 0;
  // As GetTimer, with TimerInfo::Environment filled.
  virtual Result<TimerInfo> GetTimerWithEnvironment(const std::string& name) = 0;
  virtual std::vector<TimerInfo> GetTimers() = 0;
  // Asks the daemon to shut down; called on a task of its own, never on a
  // request's context.
  virtual void InitiateShutdown() = 0;
  virtual std::vector<ProcessGroupMember> ListProcessGroupMembers(const Context& ctx, int pgid) = 0;
  // ref: a positive decimal PID, or a process ID such as "service:web".
  virtual Result<ProcessInfo> LookupProcess(const std::string& ref) = 0;
  // Markers: blocked, not found.
  virtual Error RestartService(const Context& ctx, const std::string& name) = 0;
  // peer_pid: the caller's PID, 0 when unknown. The caller's pidfd and
  // start time, for proving that peer_pid still names the caller, are in
  // ctx: http::PeerIdentityOf(ctx).
  virtual SetEnvResult SetEnv(const Context& ctx, const SetEnvRequest& req, int peer_pid) = 0;
  // Markers: blocked, already running, not found.
  virtual Error StartService(const Context& ctx, const std::string& name) = 0;
  // Markers: not found.
  virtual Error StopService(const Context& ctx, const std::string& name) = 0;
  // payload: what VerifyTestToken gave for the request's token; null when
  // there is none.
  virtual TestMessageResult SubmitTestMessage(const TestMessageRequest& req,
                                              const authtoken::Payload* payload) = 0;
  // One health check run; returns when it has ended.
  virtual Error TriggerHealthcheck(const Context& ctx) = 0;
  // The PID of the run (0: the run starts later on the scheduler's task).
  // Markers: not found.
  virtual Result<int> TriggerTimer(const Context& ctx, const std::string& name) = 0;
  virtual Result<authtoken::Payload> VerifyTestToken(const std::string& token) = 0;
};

}  // namespace hux::api
