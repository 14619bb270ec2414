// The route tables and every handler, through the router, against a fake
// provider.
#include <gtest/gtest.h>

#include "api/server.h"
#include "api/test_fakes.h"
#include "quillet/logger.h"
#include "quillet/writer.h"

namespace hux::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::NotFound;

// What Call copies out of the response before that goes out of scope. A header that was not set is
// expected to read as "", so an empty allow means the answer carried none.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string allow;
};

// Each test gets its own provider, server and log. Requests are handed straight to ServeHTTP, so
// the socket path need not exist. The server and the test share one provider: what a test changes
// in fake_ shows in the next request.
class RoutesTest : public ::testing::Test {
 protected:
  // The web service carries the optional environment and db does not; db also has a zero PID and
  // uptime, so the answers show both written and left-out fields.
  void SetUp() override {
    // The 90s come out as "1m30s" in the JSON. The optional must be engaged here, since the next
    // line writes through it.
    ServiceInfo web{"web", "running", 42, 90s, 1, {}, {}, "sd-notify", EnvironmentBreakdown{}};
    web.Environment->Combined = {{"A", "1"}};
    fake_->services = {web, {"db", "stopped", 0, 0s, 0, {}, {}, "none", std::nullopt}};
    fake_->timers = {{"t", "active", "daily", {}, {}, 0, 0s, 0, 0, false, std::nullopt}};
    // PID 123 and PGID 120 differ, so a recorded ListProcessGroupMembers(120) proves that the
    // handler asks for the group by its PGID and not by the PID.
    fake_->processes = {{"service:web", "service", "web", "", 123, 120, {}, 5, "/bin/web"}};
    fake_->group_members = {{123, "S", "web"}, {124, "Z", "child"}};
  }

  // Runs one request to its end: when ServeHTTP returns, the response is complete and the fake's
  // recorded calls can be read. Shutdown work may still be going on then; see
  // ShutdownAndHealthcheck.
  Answer Call(Server& s, std::string method, std::string target, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    // The request gets its context by hand: log_ as the logging output, so that tests can read
    // what the handlers log, and 4242 as the peer's PID.
    req.ctx = WithValue(quillet::ContextWithOutput(Background(), log_),
                        std::string(http::kPeerPIDKey), 4242);
    http::Response resp;
    s.ServeHTTP(req, resp);
    return {resp.status, resp.body, std::string(resp.Header("Content-Type")),
            std::string(resp.Header("Allow"))};
  }
  Answer Call(std::string method, std::string target, std::string body = "") {
    return Call(*server_, std::move(method), std::move(target), std::move(body));
  }

  // The pointers are borrowed, so the texts must live until Check returns. A c_str() of a
  // temporary built inside the call's own arguments does.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // without the newline
  };
  // Compares the whole body as text, so key order and left-out fields count as well as values. The
  // cases run in order against the same fake. It fits JSON answers alone; the router's plain text
  // ones go through Call.
  void Check(Server& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Answer a = Call(s, c.method, c.target);
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
      EXPECT_EQ(a.body, std::string(c.body) + "\n") << c.method << " " << c.target;
      EXPECT_EQ(a.content_type, "application/json") << c.method << " " << c.target;
    }
  }
  void Check(const std::vector<Case>& cases) { Check(*server_, cases); }

  // Declared before server_, whose initializer takes it: members are initialized in this order and
  // destroyed in the reverse one.
  std::shared_ptr<FakeProvider> fake_ = std::make_shared<FakeProvider>();
  std::unique_ptr<Server> server_ = NewServer("/nonexistent/huxd.sock", fake_);
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
};

// Of the three states only "unhealthy" turns the answer into a 503 and shows its reason;
// "starting" and "healthy" both give 200. The second step sets a reason just to show that it is
// left out.
TEST_F(RoutesTest, Health) {
  Check({{"GET", "/health", 200, R"({"status":"starting"})"}});
  fake_->health = {"healthy", "ignored while healthy"};
  Check({{"GET", "/health", 200, R"({"status":"healthy"})"}});
  fake_->health = {"unhealthy", "service web is failed"};
  Check({{"GET", "/health", 503, R"({"status":"unhealthy","reason":"service web is failed"})"},
         // HEAD reaches the handler, which serves GET only.
         {"HEAD", "/health", 405,
          R"({"error":"Method not allowed","code":405,"details":"Only GET is supported"})"}});
}

// The list leaves out notify_type, which the answer for a single service shows. For db the zero
// PID and uptime are dropped, while restarts is written even at 0.
TEST_F(RoutesTest, Services) {
  // An action is one path segment after the name: "web/reload" fits the shape but names no known
  // action, while "a/b/c" has a segment too many and is refused as a path. A trailing slash with
  // nothing behind it is an empty name and gets 400, not the list.
  Check({
      {"GET", "/api/v1/services", 200,
       R"({"services":[{"name":"web","status":"running","pid":42,"uptime":"1m30s","restarts":1},)"
       R"({"name":"db","status":"stopped","restarts":0}]})"},
      {"GET", "/api/v1/services/db", 200,
       R"({"name":"db","status":"stopped","restarts":0,"notify_type":"none"})"},
      {"GET", "/api/v1/services/web?showEnv=true", 200,
       R"({"name":"web","status":"running","pid":42,"uptime":"1m30s","restarts":1,)"
       R"("notify_type":"sd-notify","environment":{"combined":{"A":"1"}}})"},
      {"GET", "/api/v1/services/nope", 404,
       R"({"error":"Service not found","code":404,"details":"service not found: nope"})"},
      {"POST", "/api/v1/services/web", 405,
       R"({"error":"Method not allowed","code":405,"details":"Only GET is supported"})"},
      {"GET", "/api/v1/services/web/start", 405,
       R"({"error":"Method not allowed","code":405,"details":"Only POST is supported"})"},
      {"POST", "/api/v1/services/web/reload", 404,
       R"({"error":"Not found","code":404,"details":"Unknown action: reload"})"},
      {"POST", "/api/v1/services/a/b/c", 404,
       R"({"error":"Not found","code":404,"details":"Invalid service action path"})"},
      {"GET", "/api/v1/services/", 400,
       R"({"error":"Invalid request","code":400,"details":"Service name is required"})"},
      {"POST", "/api/v1/services/web/start", 200,
       R"({"success":true,"message":"Service web started"})"},
      {"POST", "/api/v1/services/web/stop", 200,
       R"({"success":true,"message":"Service web stopped"})"},
      {"POST", "/api/v1/services/web/restart", 200,
       R"({"success":true,"message":"Service web restarted"})"},
  });
}

TEST_F(RoutesTest, ShowEnvOnlyForExactlyTrue) {
  // The value is percent-decoded before the comparison, so "tru%65" counts as "true"; the
  // comparison itself heeds case. When the key is repeated the first value decides, which is why
  // false followed by true shows no environment.
  const struct {
    const char* query;
    bool env;
  } cases[] = {
      {"?showEnv=true", true},       {"?showEnv=1", false}, {"?showEnv=TRUE", false},
      {"?x=1&showEnv=tru%65", true}, {"", false},           {"?showEnv=false&showEnv=true", false}};
  for (const auto& c : cases) {
    // Dropping the calls of the previous row leaves exactly two to compare, one from the service
    // route and one from the timer route. The provider method called, not the body, tells whether
    // the environment was asked for.
    fake_->calls.clear();
    Call("GET", std::string("/api/v1/services/web") + c.query);
    Call("GET", std::string("/api/v1/timers/t") + c.query);
    const std::vector<std::string> want =
        c.env ? std::vector<std::string>{"GetServiceWithEnvironment(web)",
                                         "GetTimerWithEnvironment(t)"}
              : std::vector<std::string>{"GetService(web)", "GetTimer(t)"};
    EXPECT_EQ(fake_->Calls(), want) << c.query;
  }
}

// The status follows from an error's markers and from the action, not from the error's text. An
// error without a marker that the action looks for ends as a 500.
TEST_F(RoutesTest, ServiceActionMarkers) {
  const Error blocked = MarkedError("service web blocked", kMarkerBlocked);
  const Error running = MarkedError("service web is already running", kMarkerAlreadyRunning);
  // Markers are bits and can be combined. This error would fit both 409 and 404, so it pins the
  // order in which they are tested.
  const Error both = MarkedError("blocked and gone", kMarkerBlocked | kMarkerNotFound);
  // Wrapping with %w keeps the marker of the inner error, so this is still a 404, and the details
  // show the full text with the "start: " in front.
  const Error deep = Errorf("start: %w", NotFound("service not found: web"));
  const Error plain = NewError("spawn failed");
  // The details here are fixed text: what the blocked error itself says does not reach the client,
  // unlike the errors for an already running or unknown service.
  const char* kBlocked =
      R"({"error":"Service blocked","code":409,"details":"Service startup conditions are not met"})";
  const char* kInternal = R"({"error":"Internal server error","code":500})";
  const struct {
    const char* action;
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {"start", blocked, 409, kBlocked},
      {"start", running, 409,
       R"({"error":"Service already running","code":409,)"
       R"("details":"service web is already running"})"},
      {"start", both, 409, kBlocked},  // blocked is looked for first
      {"start", deep, 404,
       R"({"error":"Service not found","code":404,"details":"start: service not found: web"})"},
      {"start", plain, 500, kInternal},
      {"restart", blocked, 409, kBlocked},
      {"restart", running, 500, kInternal},  // not looked for on restart
      {"stop", blocked, 500, kInternal},     // nor blocked on stop
      {"stop", deep, 404,
       R"({"error":"Service not found","code":404,"details":"start: service not found: web"})"},
  };
  for (const auto& c : cases) {
    // The fake keeps this error until it is replaced, so each row sets its own before the call.
    fake_->action_error = c.err;
    Answer a = Call("POST", std::string("/api/v1/services/web/") + c.action);
    EXPECT_EQ(a.status, c.status) << c.action << " " << c.err.Text();
    EXPECT_EQ(a.body, c.body + "\n") << c.action << " " << c.err.Text();
  }
  // Each 500 is logged once at ERROR with the error.
  const std::string log = log_->Text();
  EXPECT_NE(log.find("failed to start service"), std::string::npos) << log;
  EXPECT_NE(log.find("spawn failed"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to restart service"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to stop service"), std::string::npos) << log;
  // Three rows end in 500: start with plain, restart with running and stop with blocked. The 404
  // and 409 rows must add no line, or this count is off.
  EXPECT_EQ(log_->Lines().size(), 3u) << log;
}

TEST_F(RoutesTest, Timers) {
  // Two runs with exit code 0 tell "ran" from "t", which has no runs: the first shows
  // last_exit_code even at 0, the second leaves it out. The delay of 2500ms is cut to whole
  // seconds and written as 2.
  fake_->timers.push_back(
      {"ran", "failed", "hourly", {}, {}, 0, 2500ms, 2, 2, false, std::nullopt});
  // The single timer adds its delay and run counts to what the list shows. The path rules match
  // those of services, with "trigger" as the action that is known here.
  Check({
      {"GET", "/api/v1/timers", 200,
       R"({"timers":[{"name":"t","status":"active","schedule":"daily"},)"
       R"({"name":"ran","status":"failed","schedule":"hourly","last_exit_code":0}]})"},
      {"GET", "/api/v1/timers/ran", 200,
       R"({"name":"ran","status":"failed","schedule":"hourly","last_exit_code":0,)"
       R"("randomized_delay":2,"total_runs":2,"failed_runs":2,"running":false})"},
      {"GET", "/api/v1/timers/nope", 404,
       R"({"error":"Timer not found","code":404,"details":"timer not found: nope"})"},
      {"POST", "/api/v1/timers/t/trigger", 200, R"({"triggered":true,"timer":"t","pid":0})"},
      {"GET", "/api/v1/timers/t/trigger", 405,
       R"({"error":"Method not allowed","code":405,"details":"Only POST is supported"})"},
      {"POST", "/api/v1/timers/t", 405,
       R"({"error":"Method not allowed","code":405,"details":"Only GET is supported"})"},
      {"POST", "/api/v1/timers/t/run", 404,
       R"({"error":"Not found","code":404,"details":"Unknown action: run"})"},
      {"POST", "/api/v1/timers/t/trigger/x", 404,
       R"({"error":"Not found","code":404,"details":"Invalid timer action path"})"},
      {"GET", "/api/v1/timers/", 400,
       R"({"error":"Invalid request","code":400,"details":"Timer name is required"})"},
  });
  // The marker makes this a 404 although timer t is in the fake: the outcome of the trigger
  // decides, and its text becomes the details.
  fake_->trigger_error = NotFound("timer not found: t");
  Check({{"POST", "/api/v1/timers/t/trigger", 404,
          R"({"error":"Timer not found","code":404,"details":"timer not found: t"})"}});
  // A timer that is already running is no marker: 500.
  fake_->trigger_error = NewError("timer t is already running");
  Check({{"POST", "/api/v1/timers/t/trigger", 500,
          R"({"error":"Internal server error","code":500})"}});
  // The 500 body gives no cause, so the log line is the one place that tells which action failed.
  EXPECT_NE(log_->Text().find("failed to trigger timer"), std::string::npos);
}

// A process can be named by its PID or by its ID; both lead to the same detail, made of the record
// and the members of its group.
TEST_F(RoutesTest, Processes) {
  // An unset start time is written as "" here rather than left out, whereas the empty stage is
  // left out.
  const char* kWeb = R"({"id":"service:web","kind":"service","name":"web","pid":123,"pgid":120,)"
                     R"("started_at":"","uptime_ms":5,"command":"/bin/web"})";
  const std::string detail = std::string(R"({"process":)") + kWeb +
                             R"(,"group_members":[{"pid":123,"state":"S","comm":"web"},)"
                             R"({"pid":124,"state":"Z","comm":"child"}]})";
  // The first body is a temporary string whose c_str() goes into a Case. It lives until the end of
  // the full expression, which covers the whole Check call; a vector of cases kept in a variable
  // would be left with a dangling pointer.
  Check({
      {"GET", "/api/v1/processes", 200, (std::string(R"({"processes":[)") + kWeb + "]}").c_str()},
      {"GET", "/api/v1/processes/", 400,
       R"({"error":"Invalid request","code":400,"details":"Process ID or PID is required"})"},
      {"GET", "/api/v1/processes/123", 200, detail.c_str()},
      {"GET", "/api/v1/processes/service:web/", 200, detail.c_str()},
      {"GET", "/api/v1/processes/999", 404,
       R"({"error":"Process not found","code":404,"details":"process not found: 999"})"},
  });
  // The calls come in request order. The request without an ID reaches no provider method, the
  // trailing slash is cut from "service:web/" before the lookup, and the failed lookup of 999 is
  // not followed by a group query.
  EXPECT_EQ(fake_->Calls(),
            (std::vector<std::string>{"GetProcesses()", "LookupProcess(123)",
                                      "ListProcessGroupMembers(120)", "LookupProcess(service:web)",
                                      "ListProcessGroupMembers(120)", "LookupProcess(999)"}));
  // With no processes the list is written as [], not as null. The lookup error set next carries no
  // marker, so it gives a 500 where an unknown PID gives a 404.
  fake_->processes.clear();
  fake_->lookup_error = NewError("proc is gone");
  Check({{"GET", "/api/v1/processes", 200, R"({"processes":[]})"},
         {"GET", "/api/v1/processes/1", 500, R"({"error":"Internal server error","code":500})"}});
}

TEST_F(RoutesTest, ShutdownAndHealthcheck) {
  // A second shutdown request is answered like the first and also reaches the provider, hence the
  // count of 2 below. The healthcheck reports 0 hooks because the fake has no hooks state yet.
  Check({{"POST", "/api/v1/system/shutdown", 200, R"({"message":"Shutdown initiated"})"},
         {"POST", "/api/v1/system/shutdown", 200, R"({"message":"Shutdown initiated"})"},
         {"POST", "/api/v1/health/check", 200, R"({"triggered":true,"hooks_count":0})"}});
  // The answer to a shutdown request does not wait for the provider's shutdown. Without this join
  // the counter could be read before both tasks have run.
  server_.reset();  // joins the shutdown tasks
  EXPECT_EQ(fake_->shutdowns.load(), 2);

  // The reset left server_ null, and Call dereferences it, so the remaining requests need a new
  // server on the same fake.
  server_ = NewServer("/nonexistent/huxd.sock", fake_);
  auto hooks = std::make_shared<HooksState>();
  // The two stages get different counts to show that hooks_count is taken from "healthcheck"
  // alone: 4, and neither 9 nor the sum 13.
  hooks->Stages["init"].HooksTotal = 9;
  hooks->Stages["healthcheck"].HooksTotal = 4;
  fake_->hooks_state = hooks;
  Check({{"POST", "/api/v1/health/check", 200, R"({"triggered":true,"hooks_count":4})"}});
  fake_->healthcheck_error = NewError("monitor stopped");
  Check({{"POST", "/api/v1/health/check", 500, R"({"error":"Internal server error","code":500})"}});
  EXPECT_NE(log_->Text().find("failed to trigger healthcheck"), std::string::npos);
}

// These requests are turned away before a handler runs, so they get plain text instead of the JSON
// error object. A wrong method that a route's pattern does accept, such as POST on a single
// service, gets its 405 from the handler as JSON.
TEST_F(RoutesTest, RouterAnswersInPlainText) {
  // An allow of "" still demands that the header is empty; null alone skips the check. The path
  // with ".." is answered by a redirect, not served in place.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // null: not checked
  } cases[] = {
      {"PUT", "/api/v1/services", 405, nullptr},
      {"PUT", "/api/v1/health/check", 405, "POST"},
      {"GET", "/api/v1/system/shutdown", 405, "POST"},
      {"DELETE", "/api/v1/services/web", 405, "GET, HEAD, POST"},
      {"GET", "/api/v1/nothing", 404, ""},
      {"GET", "/api/v1/internal/tests/summary", 404, ""},  // CI routes only on the CI server
      {"POST", "/api/v1/internal/test", 404, ""},
      {"GET", "/api/v1/services/../timers", 301, ""},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(a.content_type.starts_with("text/plain")) << c.method << " " << c.target;
    if (c.allow) {
      EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.target;
    }
  }
  // The fake records calls across the whole loop, so one check at the end shows that no row got as
  // far as the provider.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(RoutesTest, HandlersGetTheRequestDeadlineAndPeerPID) {
  // A copy of the handler's context, kept past the request so that its deadline and its end can be
  // looked at afterwards.
  Context seen;
  fake_->on_set_env = [&](const Context& ctx) { seen = ctx; };
  // The deadline is some moment during the call plus 30s. Clock readings before and after the call
  // therefore bound it from both sides, with no sleep and no tolerance to tune.
  const SteadyTime before = std::chrono::steady_clock::now();
  Answer a = Call("POST", "/api/v1/internal/set-env", R"({"type":"hook","name":"A","value":"1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(seen.Deadline().has_value());
  EXPECT_GE(*seen.Deadline(), before + 30s);
  EXPECT_LE(*seen.Deadline(), std::chrono::steady_clock::now() + 30s);
  // The PID set by Call must arrive twice: readable from the context the provider sees, and in the
  // value that the fake recorded for the request.
  EXPECT_EQ(http::PeerPID(seen), 4242);
  EXPECT_EQ(fake_->last_peer_pid, 4242);
  EXPECT_TRUE(seen.Ended());  // cancelled once the handler returned
}

TEST_F(RoutesTest, InternalStateRoutes) {
  const char* kInternal = R"({"error":"Internal server error","code":500})";
  // Absent records: 500 without a log line.
  Check({{"GET", "/api/v1/internal/state", 500, kInternal},
         {"GET", "/api/v1/internal/hooks/state", 500, kInternal}});
  EXPECT_EQ(log_->Text(), "");

  // The fake hands out shared pointers that are null until set here. A default record is enough to
  // turn the 500 into a 200, with every count at 0 and both hook fields null.
  auto state = std::make_shared<InternalState>();
  state->Status = "running";
  fake_->internal_state = state;
  fake_->hooks_state = std::make_shared<HooksState>();
  // The absent exit code is written as null, while the absent notify state, the unset times and
  // the empty environment are left out.
  fake_->internal_services["web"] = {"web", "running", 42,           {},           {},
                                     3,     0,         std::nullopt, std::nullopt, {}};
  fake_->internal_timers["t"] = {"t", "active", {}, {}, true};
  const char* kWeb =
      R"({"name":"web","status":"running","pid":42,"uptime_seconds":3,"restart_count":0,)"
      R"("last_exit_code":null})";
  // The name ends at the first slash and "state" must follow; segments after that are ignored. In
  // "%2Fstate" the escape decodes to a slash, which leaves nothing in front of "/state", so the
  // name is missing rather than the path malformed. An empty stages map is written as {}, not left
  // out.
  Check({
      {"GET", "/api/v1/internal/state", 200,
       R"({"status":"running","uptime_seconds":0,"ci_mode":false,"phase":"",)"
       R"("services":{"total":0,"running":0,"stopped":0,"blocked":0,"failed":0,"killed":0},)"
       R"("timers":{"total":0,"active":0,"running":0},)"
       R"("hooks":{"stages_completed":null,"current_stage":null},)"
       R"("health":{"status":"","consecutive_failures":0}})"},
      {"GET", "/api/v1/internal/hooks/state", 200,
       R"({"stages":{},"environment":{"hook_env":{},"service_env":{}}})"},
      {"GET", "/api/v1/internal/services/web/state", 200, kWeb},
      {"GET", "/api/v1/internal/services/web/state/extra", 200, kWeb},
      {"GET", "/api/v1/internal/services/web", 400,
       R"({"error":"Invalid request","code":400,)"
       R"("details":"Expected /api/v1/internal/services/{name}/state"})"},
      {"GET", "/api/v1/internal/services/web/status", 400,
       R"({"error":"Invalid request","code":400,)"
       R"("details":"Expected /api/v1/internal/services/{name}/state"})"},
      {"GET", "/api/v1/internal/services/%2Fstate", 400,
       R"({"error":"Invalid request","code":400,"details":"Service name is required"})"},
      {"GET", "/api/v1/internal/services/nope/state", 404,
       R"({"error":"Service not found","code":404,"details":"service not found: nope"})"},
      {"GET", "/api/v1/internal/timers/t/state", 200,
       R"({"name":"t","status":"active","schedule":{},"execution":{"running":false,)"
       R"("total_runs":0,"failed_runs":0},"conditions_met":true})"},
      {"GET", "/api/v1/internal/timers/t", 400,
       R"({"error":"Invalid request","code":400,)"
       R"("details":"Expected /api/v1/internal/timers/{name}/state"})"},
      {"GET", "/api/v1/internal/timers/nope/state", 404,
       R"({"error":"Timer not found","code":404,"details":"timer not found: nope"})"},
      {"HEAD", "/api/v1/internal/state", 405,
       R"({"error":"Method not allowed","code":405,"details":"Only GET is supported"})"},
  });
  // None of the 400, 404 and 405 answers above may leave a log line; they are the client's errors.
  EXPECT_EQ(log_->Text(), "");
  // The fake knows neither x nor y, yet both requests give 500 and not 404: an error without the
  // not-found marker counts as a failure of the lookup itself.
  fake_->lookup_error = NewError("registry broken");
  Check({{"GET", "/api/v1/internal/services/x/state", 500, kInternal},
         {"GET", "/api/v1/internal/timers/y/state", 500, kInternal}});
  const std::string log = log_->Text();
  EXPECT_NE(log.find(R"(failed to get internal service state for "x")"), std::string::npos) << log;
  EXPECT_NE(log.find("registry broken"), std::string::npos) << log;
  // One line for each of the two 500 answers, the service and the timer.
  EXPECT_EQ(log_->Lines().size(), 2u) << log;
}

TEST_F(RoutesTest, SetEnv) {
  // The limit for a value depends on the length of its name. For MID, 3 bytes of name, 1 for "="
  // and 1 for the NUL leave 131072 - 5 = 131067. An empty value is accepted, while a missing name
  // is not, and the type is compared with case.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"type":"hook","name":"A_1","value":"x y"})", 200,
       R"({"accepted":true,"message":"Environment variable set"})"},
      // A=value and its NUL fill the kernel's 131072 bytes for one environment
      // string exactly; one byte more and no exec would take the entry.
      {R"({"type":"hook","name":"A","value":")" + std::string(131069, 'v') + R"("})", 200,
       R"({"accepted":true,"message":"Environment variable set"})"},
      {R"({"type":"service","name":"EMPTY","value":""})", 200,
       R"({"accepted":true,"message":"Environment variable set"})"},
      {"", 400, R"({"error":"Invalid request body","code":400,"details":"EOF"})"},
      {R"({"type":"env","name":"A","value":"x"})", 400,
       R"({"error":"Invalid env type","code":400,"details":"type must be 'hook' or 'service'"})"},
      {R"({"type":"Hook","name":"A","value":"x"})", 400,
       R"({"error":"Invalid env type","code":400,"details":"type must be 'hook' or 'service'"})"},
      {R"({"type":"hook","value":"x"})", 400,
       R"({"error":"Invalid env name","code":400,"details":"name is required"})"},
      {R"({"type":"hook","name":"1A","value":"x"})", 400,
       R"({"error":"Invalid env name","code":400,)"
       R"("details":"name must match [A-Za-z_][A-Za-z0-9_]*"})"},
      // A NUL could never reach a child's environment intact.
      {R"({"type":"hook","name":"A","value":"x\u0000y"})", 400,
       R"({"error":"Invalid env value","code":400,"details":"value must not contain NUL bytes"})"},
      {R"({"type":"hook","name":"A","value":")" + std::string(131070, 'v') + R"("})", 400,
       R"({"error":"Invalid env value","code":400,"details":"value of A is 131070 bytes; at most )"
       R"(131069 fit, since Linux passes no environment entry (NAME=value and its NUL) longer )"
       R"(than 131072 bytes"})"},
      {R"({"type":"service","name":"MID","value":")" + std::string(140000, 'a') + R"("})", 400,
       R"({"error":"Invalid env value","code":400,"details":"value of MID is 140000 bytes; at )"
       R"(most 131067 fit, since Linux passes no environment entry (NAME=value and its NUL) )"
       R"(longer than 131072 bytes"})"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that the count below tells whether this very body reached the
    // provider: once when accepted, not at all when refused.
    fake_->calls.clear();
    Answer a = Call("POST", "/api/v1/internal/set-env", c.body);
    // Some bodies hold more than 130000 bytes; the first 60 are enough to tell the rows apart in a
    // failure message.
    const std::string shown = c.body.substr(0, 60);
    EXPECT_EQ(a.status, c.status) << shown;
    EXPECT_EQ(a.body, c.answer + "\n") << shown;
    EXPECT_EQ(fake_->Calls().size(), c.status == 200 ? 1u : 0u) << shown;
  }
  // The row with EMPTY is the last one accepted. The fake still holding it shows that none of the
  // refused rows after it was handed over.
  ASSERT_TRUE(fake_->last_set_env);
  EXPECT_EQ(fake_->last_set_env->Type, "service");
  EXPECT_EQ(fake_->last_set_env->Name, "EMPTY");

  // The body is well formed here and the provider itself says no. That gives a 403 with the
  // provider's reason as details, apart from the 400 of a malformed request.
  fake_->set_env_result = {false, "hooks have completed"};
  Answer a = Call("POST", "/api/v1/internal/set-env", R"({"type":"hook","name":"A","value":"x"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"Set-env rejected","code":403,"details":"hooks have completed"})"
                    "\n");
}

TEST_F(RoutesTest, HookServerServesOnlySetEnv) {
  auto hook = NewHookServer("/nonexistent/huxd.sock", fake_);
  // The body has no "value" at all, which is accepted just as an empty one is.
  Answer a = Call(*hook, "POST", "/api/v1/internal/set-env", R"({"type":"hook","name":"A"})");
  EXPECT_EQ(a.status, 200) << a.body;
  // The main server has routes for all three paths. Here the router knows none of them, as the
  // plain text type of the 404 shows.
  for (const char* target : {"/health", "/api/v1/services", "/api/v1/internal/state"}) {
    a = Call(*hook, "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_TRUE(a.content_type.starts_with("text/plain")) << target;
  }
}

TEST_F(RoutesTest, CIRoutes) {
  // Without this call the CI paths are unknown to the router and give a plain text 404, as
  // RouterAnswersInPlainText expects.
  server_->RegisterCITRoutes();
  Check({{"GET", "/api/v1/internal/tests/summary", 500,
          R"({"error":"Internal server error","code":500})"}});
  // The fields are started, passed, failed, incomplete, duration and tests: one test begun and not
  // finished. The empty list is written as [].
  fake_->test_summary = std::make_shared<TestSummary>(TestSummary{1, 0, 0, 1, 0, {}});
  Check({{"GET", "/api/v1/internal/tests/summary", 200,
          R"({"total_started":1,"total_passed":0,"total_failed":0,"total_incomplete":1,)"
          R"("total_duration_ms":0,"tests":[]})"}});

  // The one token the fake accepts, with the payload it stands for. "revoked" below is simply not
  // in this map.
  fake_->tokens["good"] = {"hook", "check.sh", "tests"};
  // A missing token is a 403, unlike the other missing fields, which give 400. A token that is
  // present but unknown is a 403 with other details. The action is compared with case, so "PASS"
  // is refused.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"action":"pass","name":"n","description":"d","token":"good"})", 200,
       R"({"accepted":true})"},
      {"[", 400, ""},  // the reader's error text
      {R"({"name":"n","description":"d","token":"good"})", 400,
       R"({"error":"Invalid request","code":400,"details":"action is required"})"},
      {R"({"action":"pass","description":"d","token":"good"})", 400,
       R"({"error":"Invalid request","code":400,"details":"name is required"})"},
      {R"({"action":"pass","name":"n","token":"good"})", 400,
       R"({"error":"Invalid request","code":400,"details":"description is required"})"},
      {R"({"action":"PASS","name":"n","description":"d","token":"good"})", 400,
       R"({"error":"Invalid action","code":400,)"
       R"("details":"action must be one of: start, progress, pass, info, alert, fail"})"},
      {R"({"action":"fail","name":"n","description":"d"})", 403,
       R"({"error":"Authentication required","code":403,"details":"HUX_TOKEN is required"})"},
      {R"({"action":"fail","name":"n","description":"d","token":"revoked"})", 403,
       R"({"error":"Authentication failed","code":403,"details":"invalid or expired HUX_TOKEN"})"},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/api/v1/internal/test", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // An empty answer marks a row whose error text comes from the JSON reader; there the status
    // alone is compared.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer + "\n") << c.body;
    }
  }
  // The payload comes from the token and not from the body, which names no source. Only the first
  // row was accepted, so "pass" is still the last action that the fake saw.
  ASSERT_TRUE(fake_->last_payload);
  EXPECT_EQ(*fake_->last_payload, (authtoken::Payload{"hook", "check.sh", "tests"}));
  EXPECT_EQ(fake_->last_test->Action, "pass");

  // The token is good and the message valid, so the refusal comes from the provider, and its
  // reason becomes the details of the 403.
  fake_->test_result = {false, "not in CI mode"};
  Answer a = Call("POST", "/api/v1/internal/test",
                  R"({"action":"info","name":"n","description":"d",)"
                  R"("token":"good"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"Test message rejected","code":403,"details":"not in CI mode"})"
                    "\n");
}

}  // namespace
}  // namespace hux::api
