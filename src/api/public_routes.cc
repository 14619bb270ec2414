// The public routes: health, services, timers, processes, the health check
// trigger and the shutdown.
#include <utility>

#include "api/respond.h"
#include "api/server.h"
#include "base/thread_start.h"
#include "health/monitor.h"
#include "hooks/discovery.h"

namespace hux::api {

namespace {

// This and the timers prefix go to extractServiceName without a closing slash; the processes
// prefix has one because handleShowProcess strips it by hand and takes what is left as the
// reference.
constexpr std::string_view kServicesPrefix = "/api/v1/services";
constexpr std::string_view kTimersPrefix = "/api/v1/timers";
constexpr std::string_view kProcessesPrefix = "/api/v1/processes/";

// showEnv asks for the environment only when its first value is exactly
// "true".
bool ShowEnv(const http::Request& req) { return req.Query("showEnv") == "true"; }

Json ActionJSON(std::string message) {
  Json j = Json::object();
  j["success"] = true;
  j["message"] = std::move(message);
  return j;
}

}  // namespace

void Server::handleHealth(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  auto [status, reason] = provider_->GetHealthStatus();
  Json j = Json::object();
  j["status"] = status;
  // Only the unhealthy status turns into 503, so a probe can go by the status code alone. Other
  // statuses answer 200 and leave the reason out, even when the provider gave one.
  if (status == health::kStatusUnhealthy) {
    if (!reason.empty()) j["reason"] = reason;
    return writeJSON(resp, 503, j);
  }
  writeJSON(resp, 200, j);
}

void Server::handleServices(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  // Starting from an array makes an empty list encode as [] and not null. The braces below then
  // build an object, since a pair led by a string is taken as a member.
  Json list = Json::array();
  for (const ServiceInfo& s : provider_->GetServices()) list.push_back(ServiceSummaryJSON(s));
  writeJSON(resp, 200, Json{{"services", std::move(list)}});
}

// Picks the handler by action and leaves the method check to it, because the detail wants GET and
// the actions want POST. An unknown action therefore gets its 404 before any method check.
void Server::handleServiceByName(http::Request& req, http::Response& resp) {
  auto [name, action, ok] = extractServiceName(req.path, kServicesPrefix);
  if (!ok) return writeError(resp, 404, "Not found", "Invalid service action path");
  if (name.empty()) return writeError(resp, 400, "Invalid request", "Service name is required");
  if (action.empty()) return serviceDetail(req, resp, name);
  // serviceAction treats whatever is neither start nor stop as a restart, so this list must keep
  // other words away from it.
  if (action == "start" || action == "stop" || action == "restart") {
    return serviceAction(req, resp, name, action);
  }
  writeError(resp, 404, "Not found", "Unknown action: " + action);
}

void Server::serviceDetail(http::Request& req, http::Response& resp, const std::string& name) {
  if (!requireMethod(req, resp, "GET")) return;
  // The environment comes only with showEnv=true; another value, such as "1" or "TRUE", falls back
  // to the plain lookup without complaint.
  Result<ServiceInfo> info =
      ShowEnv(req) ? provider_->GetServiceWithEnvironment(name) : provider_->GetService(name);
  if (!info) {
    if (IsNotFound(info.error())) {
      return writeError(resp, 404, "Service not found", info.error().Text());
    }
    return writeInternalError(resp, req.ctx, "failed to get service", info.error());
  }
  writeJSON(resp, 200, ServiceDetailJSON(*info));
}

void Server::serviceAction(http::Request& req, http::Response& resp, const std::string& name,
                           const std::string& action) {
  if (!requireMethod(req, resp, "POST")) return;
  Error err;
  std::string done;
  if (action == "start") {
    err = provider_->StartService(req.ctx, name);
    done = "started";
  } else if (action == "stop") {
    err = provider_->StopService(req.ctx, name);
    done = "stopped";
  } else {
    err = provider_->RestartService(req.ctx, name);
    done = "restarted";
  }
  if (!err) return writeJSON(resp, 200, ActionJSON("Service " + name + " " + done));
  // The markers each action looks for, in this order.
  if (action != "stop" && IsBlocked(err)) {
    return writeError(resp, 409, "Service blocked", "Service startup conditions are not met");
  }
  if (action == "start" && IsAlreadyRunning(err)) {
    return writeError(resp, 409, "Service already running", err.Text());
  }
  if (IsNotFound(err)) return writeError(resp, 404, "Service not found", err.Text());
  writeInternalError(resp, req.ctx, "failed to " + action + " service", err);
}

void Server::handleTimers(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  Json list = Json::array();
  for (const TimerInfo& t : provider_->GetTimers()) list.push_back(TimerSummaryJSON(t));
  writeJSON(resp, 200, Json{{"timers", std::move(list)}});
}

void Server::handleTimerByName(http::Request& req, http::Response& resp) {
  auto [name, action, ok] = extractServiceName(req.path, kTimersPrefix);
  if (!ok) return writeError(resp, 404, "Not found", "Invalid timer action path");
  if (name.empty()) return writeError(resp, 400, "Invalid request", "Timer name is required");
  if (action.empty()) return timerDetail(req, resp, name);
  if (action == "trigger") return timerTrigger(req, resp, name);
  writeError(resp, 404, "Not found", "Unknown action: " + action);
}

void Server::timerDetail(http::Request& req, http::Response& resp, const std::string& name) {
  if (!requireMethod(req, resp, "GET")) return;
  Result<TimerInfo> info =
      ShowEnv(req) ? provider_->GetTimerWithEnvironment(name) : provider_->GetTimer(name);
  if (!info) {
    if (IsNotFound(info.error())) {
      return writeError(resp, 404, "Timer not found", info.error().Text());
    }
    return writeInternalError(resp, req.ctx, "failed to get timer", info.error());
  }
  writeJSON(resp, 200, TimerDetailJSON(*info));
}

void Server::timerTrigger(http::Request& req, http::Response& resp, const std::string& name) {
  if (!requireMethod(req, resp, "POST")) return;
  Result<int> pid = provider_->TriggerTimer(req.ctx, name);
  if (!pid) {
    if (IsNotFound(pid.error())) {
      return writeError(resp, 404, "Timer not found", pid.error().Text());
    }
    return writeInternalError(resp, req.ctx, "failed to trigger timer", pid.error());
  }
  Json j = Json::object();
  j["triggered"] = true;
  j["timer"] = name;
  j["pid"] = *pid;
  writeJSON(resp, 200, j);
}

void Server::handleListProcesses(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  Json list = Json::array();
  for (const ProcessInfo& p : provider_->GetProcesses()) list.push_back(ProcessInfoJSON(p));
  writeJSON(resp, 200, Json{{"processes", std::move(list)}});
}

void Server::handleShowProcess(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  std::string_view ref = req.path;
  if (ref.starts_with(kProcessesPrefix)) ref.remove_prefix(kProcessesPrefix.size());
  // One closing slash is dropped: "/api/v1/processes/42/" yields "42", and the bare prefix yields
  // nothing and a 400. Inner slashes stay in the reference, so "42/x" is looked up as it stands.
  if (ref.ends_with('/')) ref.remove_suffix(1);
  if (ref.empty()) {
    return writeError(resp, 400, "Invalid request", "Process ID or PID is required");
  }
  Result<ProcessInfo> info = provider_->LookupProcess(std::string(ref));
  if (!info) {
    if (IsNotFound(info.error())) {
      return writeError(resp, 404, "Process not found", info.error().Text());
    }
    return writeInternalError(resp, req.ctx, "failed to lookup process", info.error());
  }
  // The lookup above and the group listing are separate calls, so a process that exits between
  // them may be missing from its own group; an empty group encodes as [].
  Json members = Json::array();
  for (const ProcessGroupMember& m : provider_->ListProcessGroupMembers(req.ctx, info->PGID)) {
    members.push_back(ProcessGroupMemberJSON(m));
  }
  Json j = Json::object();
  j["process"] = ProcessInfoJSON(*info);
  j["group_members"] = std::move(members);
  writeJSON(resp, 200, j);
}

void Server::handleShutdown(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  // The shutdown stops this server too, so it must not run on the request:
  // a task of its own, bound to nothing of the request.
  {
    // Guards tasks_ against shutdown requests handled at the same time. The lock is still held if
    // the fallback in the catch runs, so InitiateShutdown must not lead back to code that takes
    // tasks_mu_.
    std::lock_guard<std::mutex> l(tasks_mu_);
    // Drops finished tasks so that repeated requests do not pile up. The flag is set after
    // InitiateShutdown returns, so a task still in that call is kept.
    std::erase_if(tasks_, [](const ShutdownTask& t) { return t.done->load(); });
    // Shared by the thread and its entry in tasks_, so the flag lasts until both are done with it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The lambda copies the provider pointer instead of capturing this, so the thread touches no
      // member of the server.
      tasks_.push_back(ShutdownTask{StartThread([provider = provider_, done] {
                                      provider->InitiateShutdown();
                                      done->store(true);
                                    }),
                                    done});
    } catch (const std::system_error&) {
      // No thread now: the request starts the shutdown itself, which only
      // ends the daemon's context (the main task does the stopping).
      provider_->InitiateShutdown();
    }
  }
  // Says only that the shutdown was begun: the thread may not have run yet.
  writeJSON(resp, 200, Json{{"message", "Shutdown initiated"}});
}

void Server::handleTriggerHealthcheck(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  if (Error err = provider_->TriggerHealthcheck(req.ctx)) {
    return writeInternalError(resp, req.ctx, "failed to trigger healthcheck", err);
  }
  // The count is the healthcheck stage's HooksTotal, read after the trigger; without a hooks state
  // or without that stage it stays 0, and the answer still says triggered.
  int count = 0;
  if (std::shared_ptr<const HooksState> hooks = provider_->GetHooksState()) {
    auto it = hooks->Stages.find(std::string(hooks::kStageHealthcheck));
    if (it != hooks->Stages.end()) count = it->second.HooksTotal;
  }
  Json j = Json::object();
  j["triggered"] = true;
  j["hooks_count"] = count;
  writeJSON(resp, 200, j);
}

}  // namespace hux::api
