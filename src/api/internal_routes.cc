// The internal routes (state, one service, one timer, the hooks, set-env) and
// the CI routes (test summary, test submission).
#include <string_view>
#include <vector>

#include "api/decode.h"
#include "api/respond.h"
#include "api/server.h"
#include "hooks/env.h"

namespace hux::api {

namespace {

// The words that differ between the internal service and timer routes.
struct StateRouteTexts {
  // Stripped from the path before the name is looked for; its trailing slash makes the name start
  // at the first character left.
  std::string_view prefix;
  std::string_view expected;
  std::string_view name_required;
  std::string_view not_found;
  std::string_view log;  // a format over the name
};

constexpr StateRouteTexts kServiceTexts{
    "/api/v1/internal/services/", "Expected /api/v1/internal/services/{name}/state",
    "Service name is required", "Service not found", "failed to get internal service state for %q"};
constexpr StateRouteTexts kTimerTexts{
    "/api/v1/internal/timers/", "Expected /api/v1/internal/timers/{name}/state",
    "Timer name is required", "Timer not found", "failed to get internal timer state for %q"};

// The name from ".../{name}/state[/...]"; empty (and resp answered) when the
// path is not of that form.
std::string StateRouteName(const http::Request& req, http::Response& resp,
                           const StateRouteTexts& t) {
  // For "/api/v1/internal/services/web/state/x", rest becomes "web/state/x", slash is 3 and second
  // is cut at its own slash to "state", so "web" is returned. Anything behind the state segment is
  // ignored.
  std::string_view rest = req.path;
  if (rest.starts_with(t.prefix)) rest.remove_prefix(t.prefix.size());
  const size_t slash = rest.find('/');
  std::string_view second;
  if (slash != std::string_view::npos) {
    second = rest.substr(slash + 1);
    second = second.substr(0, second.find('/'));
  }
  // Both "web" (no slash) and "web/" (second is empty) end here. The form is judged before the
  // name, so a rest of "/state" passes and gets the empty-name answer below.
  if (slash == std::string_view::npos || second != "state") {
    writeError(resp, 400, "Invalid request", std::string(t.expected));
    return "";
  }
  if (slash == 0) {
    writeError(resp, 400, "Invalid request", std::string(t.name_required));
    return "";
  }
  return std::string(rest.substr(0, slash));
}

// Answers a provider failure of a state route.
void StateRouteError(const http::Request& req, http::Response& resp, const StateRouteTexts& t,
                     const std::string& name, const Error& err) {
  // A not-found error puts its own text in a 404; any other goes to writeInternalError with the
  // route's log text, its %q filled with the name.
  if (IsNotFound(err)) return writeError(resp, 404, std::string(t.not_found), err.Text());
  writeInternalError(resp, req.ctx, Format(t.log, name), err);
}

// The comparison is exact, so "Start" is refused. handleSubmitTest spells out the same six words
// in its error text, and the two must change together.
bool IsTestAction(std::string_view a) {
  return a == "start" || a == "progress" || a == "pass" || a == "info" || a == "alert" ||
         a == "fail";
}

}  // namespace

void Server::handleInternalState(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  // Holding the shared pointer keeps this state alive until its JSON is built, even if the
  // provider drops its own reference meanwhile. A null pointer is answered with 500.
  std::shared_ptr<const InternalState> s = provider_->GetInternalState();
  if (!s) return writeError(resp, 500, "Internal server error");
  writeJSON(resp, 200, InternalStateJSON(*s));
}

void Server::handleInternalServiceState(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  const std::string name = StateRouteName(req, resp, kServiceTexts);
  // An empty name means StateRouteName has already written the 400 answer, so nothing more may be
  // written.
  if (name.empty()) return;
  Result<InternalServiceState> s = provider_->GetInternalServiceState(name);
  if (!s) return StateRouteError(req, resp, kServiceTexts, name, s.error());
  writeJSON(resp, 200, InternalServiceStateJSON(*s));
}

void Server::handleInternalTimerState(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  const std::string name = StateRouteName(req, resp, kTimerTexts);
  if (name.empty()) return;
  Result<InternalTimerState> s = provider_->GetInternalTimerState(name);
  if (!s) return StateRouteError(req, resp, kTimerTexts, name, s.error());
  writeJSON(resp, 200, InternalTimerStateJSON(*s));
}

void Server::handleInternalHooksState(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  std::shared_ptr<const HooksState> s = provider_->GetHooksState();
  if (!s) return writeError(resp, 500, "Internal server error");
  writeJSON(resp, 200, HooksStateJSON(*s));
}

// Checks run from the body's form to its values, and the provider is asked last, so SetEnv sees
// only a known type, a valid name and a value that passed the NUL and size checks. Body failures
// found here are 400; the provider's refusal is 403 with its reason.
void Server::handleSetEnv(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  // SetEnv gets the process id from the request, not from the body: a pid member in the JSON is
  // ignored as unknown.
  const int pid = getPeerPID(req);
  SetEnvRequest body;
  if (Error e = decodeBody(req, &body)) {
    return writeError(resp, 400, "Invalid request body", e.Text());
  }
  // Unlike the member names, the values are compared with case: "Hook" is refused.
  if (body.Type != "hook" && body.Type != "service") {
    return writeError(resp, 400, "Invalid env type", "type must be 'hook' or 'service'");
  }
  if (body.Name.empty()) return writeError(resp, 400, "Invalid env name", "name is required");
  if (!hooks::IsValidEnvVarName(body.Name)) {
    return writeError(resp, 400, "Invalid env name", "name must match [A-Za-z_][A-Za-z0-9_]*");
  }
  // A NUL would cut the value short in every child's environment.
  if (body.Value.find('\0') != std::string::npos) {
    return writeError(resp, 400, "Invalid env value", "value must not contain NUL bytes");
  }
  // Nor does an entry that no exec would take: refused here, it breaks no
  // later start.
  if (Error e = hooks::CheckEnvEntrySize(body.Name, body.Value)) {
    return writeError(resp, 400, "Invalid env value", e.Text());
  }
  SetEnvResult r = provider_->SetEnv(req.ctx, body, pid);
  if (!r.Accepted) return writeError(resp, 403, "Set-env rejected", r.Reason);
  Json j = Json::object();
  j["accepted"] = true;
  j["message"] = "Environment variable set";
  writeJSON(resp, 200, j);
}

void Server::handleTestSummary(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  std::shared_ptr<const TestSummary> s = provider_->GetTestSummary();
  if (!s) return writeError(resp, 500, "Internal server error");
  writeJSON(resp, 200, TestSummaryJSON(*s));
}

// The token is looked at only after the fields and the action have passed, so a malformed message
// gets 400 even without one. A missing token and a failed verification both answer 403, with
// different texts.
void Server::handleSubmitTest(http::Request& req, http::Response& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  TestMessageRequest body;
  if (Error e = decodeBody(req, &body)) {
    return writeError(resp, 400, "Invalid request body", e.Text());
  }
  if (body.Action.empty()) return writeError(resp, 400, "Invalid request", "action is required");
  if (body.Name.empty()) return writeError(resp, 400, "Invalid request", "name is required");
  if (body.Description.empty()) {
    return writeError(resp, 400, "Invalid request", "description is required");
  }
  if (!IsTestAction(body.Action)) {
    return writeError(resp, 400, "Invalid action",
                      "action must be one of: start, progress, pass, info, alert, fail");
  }
  if (body.Token.empty()) {
    return writeError(resp, 403, "Authentication required", "HUX_TOKEN is required");
  }
  // The verification's own error would tell a guesser too much.
  Result<authtoken::Payload> payload = provider_->VerifyTestToken(body.Token);
  if (!payload) {
    return writeError(resp, 403, "Authentication failed", "invalid or expired HUX_TOKEN");
  }
  // The payload lives in this frame, so the pointer holds only for the duration of the call. The
  // provider may still refuse a message whose token was verified.
  TestMessageResult r = provider_->SubmitTestMessage(body, &*payload);
  if (!r.Accepted) return writeError(resp, 403, "Test message rejected", r.Reason);
  writeJSON(resp, 200, TestMessageResultJSON(r));
}

}  // namespace hux::api
