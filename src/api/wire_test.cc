/*
 * Checks the control API's text and JSON forms, its path splitting and its body decoding against
 * exact expected values. Records are filled by hand, passed to a builder and compared as dumped
 * strings, so a changed member order fails as surely as a changed value. The time texts depend on
 * the process-wide time zone, which is set to UTC before the tests start; a test that changes it
 * must put it back. Most times are offsets from one fixed instant, kT.
 */
#include "api/wire.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "api/decode.h"
#include "api/server.h"
#include "api/text.h"

namespace hux::api {
namespace {

using namespace std::chrono_literals;

// Before any thread: the local zone is UTC unless a test says otherwise.
const bool kUTC = [] {
  // Runs while the program's globals are initialised, before main. tzset is needed for the C
  // library to take up the changed variable.
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}();

// 2026-03-01T12:00:05Z
const WallTime kT = WallTime{} + std::chrono::seconds(1772366405);

// Compact output without spaces, which the expected strings below must match character for
// character.
std::string Dump(const Json& j) { return j.dump(); }

// Covers units that are zero but still shown (3600s is "1h0m0s"), fractions with trailing zeros
// cut (65250ms is 60s + 5.25s, so "1m5.25s"), units below a second and a negative value.
TEST(FormatText, Durations) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, ""},           {90s, "1m30s"},       {3600s, "1h0m0s"},    {65s, "1m5s"},
      {5400s, "1h30m0s"}, {61250ms, "1m1.25s"}, {65250ms, "1m5.25s"}, {1500us, "1.5ms"},
      {250us, "250µs"},   {1ns, "1ns"},         {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatText, TimesInTheirZone) {
  EXPECT_EQ(formatTime(WallTime{}), "");
  // The 900ms are cut off, not rounded up to :06.
  EXPECT_EQ(formatTime(kT + 900ms), "2026-03-01T12:00:05Z");
  // In this POSIX form the sign counts hours west of UTC, so -1 means one hour east and the
  // 12:00:05 instant reads 13:00:05+01:00.
  setenv("TZ", "<+01>-1", 1);
  tzset();
  EXPECT_EQ(formatTime(kT), "2026-03-01T13:00:05+01:00");
  // Process start times are always in UTC.
  ProcessInfo p{"service:web", "service", "web", "", 10, 10, kT, 1500, ""};
  EXPECT_EQ(ProcessInfoJSON(p)["started_at"], "2026-03-01T12:00:05Z");
  // Later tests expect times ending in "Z". The checks above are EXPECTs, which do not leave the
  // test on failure, so the zone is restored even then.
  setenv("TZ", "UTC0", 1);
  tzset();
}

// A missing name or action gives empty text and still succeeds, and a trailing slash changes
// nothing. A third segment after the prefix is refused.
TEST(ExtractServiceName, Splits) {
  const struct {
    const char* path;
    const char* name;
    const char* action;
    bool ok;
  } cases[] = {
      {"/api/v1/services/web/start", "web", "start", true},
      {"/api/v1/services/web", "web", "", true},
      {"/api/v1/services/web/", "web", "", true},
      {"/api/v1/services/", "", "", true},
      {"/api/v1/services", "", "", true},
      {"/api/v1/services/web/start/now", "", "", false},
  };
  for (const auto& c : cases) {
    auto [name, action, ok] = extractServiceName(c.path, "/api/v1/services");
    EXPECT_EQ(ok, c.ok) << c.path;
    // For a refused path only ok is checked; the name and action are left open.
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(action, c.action) << c.path;
  }
}

TEST(WireJSON, ServiceRecordsOmitEmptyMembers) {
  // PID, uptime and both times are unset and must vanish, while the restart count of 0 must stay.
  ServiceInfo stopped{"db", "stopped", 0, 0s, 0, {}, {}, "none", std::nullopt};
  EXPECT_EQ(Dump(ServiceSummaryJSON(stopped)), R"({"name":"db","status":"stopped","restarts":0})");
  EXPECT_EQ(Dump(ServiceDetailJSON(stopped)),
            R"({"name":"db","status":"stopped","restarts":0,"notify_type":"none"})");

  EnvironmentBreakdown env;
  env.Defaults = {{"PATH", "/bin"}};
  // PATH is listed first here but A comes first in the dump, since the map's own key order
  // decides. The three maps left empty do not appear.
  env.Combined = {{"PATH", "/bin"}, {"A", "1"}};
  // 65250ms gives "1m5.25s", and ready_time is 3s after kT, so :08. The summary must not show the
  // environment although the record has one.
  ServiceInfo running{"web", "running", 42, 65250ms, 2, kT, kT + 3s, "sd-notify", env};
  EXPECT_EQ(Dump(ServiceSummaryJSON(running)),
            R"({"name":"web","status":"running","pid":42,"uptime":"1m5.25s","restarts":2})");
  EXPECT_EQ(Dump(ServiceDetailJSON(running)),
            R"({"name":"web","status":"running","pid":42,"uptime":"1m5.25s","restarts":2,)"
            R"("start_time":"2026-03-01T12:00:05Z","ready_time":"2026-03-01T12:00:08Z",)"
            R"("notify_type":"sd-notify","environment":{"defaults":{"PATH":"/bin"},)"
            R"("combined":{"A":"1","PATH":"/bin"}}})");
}

TEST(WireJSON, TimerRecordsShowExitCodeOnlyAfterARun) {
  // The exit code is 3 but the run count is 0, so last_exit_code must be missing: the count
  // decides, not the code.
  TimerInfo never{"t", "active", "", {}, {}, 3, 0s, 0, 0, false, std::nullopt};
  EXPECT_EQ(Dump(TimerSummaryJSON(never)), R"({"name":"t","status":"active","schedule":""})");
  EXPECT_EQ(Dump(TimerDetailJSON(never)),
            R"({"name":"t","status":"active","schedule":"","total_runs":0,"failed_runs":0,)"
            R"("running":false})");

  // The reverse case: four runs and an exit code of 0, which must be shown. The 1900ms delay is
  // cut to 1, and the present but empty breakdown gives "environment":{}.
  TimerInfo ran{
      "t", "running", "daily", kT, kT - 1s, 0, 1900ms, 4, 1, true, EnvironmentBreakdown{}};
  EXPECT_EQ(Dump(TimerSummaryJSON(ran)),
            R"({"name":"t","status":"running","schedule":"daily",)"
            R"("next_trigger":"2026-03-01T12:00:05Z","last_run":"2026-03-01T12:00:04Z",)"
            R"("last_exit_code":0})");
  EXPECT_EQ(Dump(TimerDetailJSON(ran)),
            R"({"name":"t","status":"running","schedule":"daily",)"
            R"("next_trigger":"2026-03-01T12:00:05Z","last_run":"2026-03-01T12:00:04Z",)"
            R"("last_exit_code":0,"randomized_delay":1,"total_runs":4,"failed_runs":1,)"
            R"("running":true,"environment":{}})");
}

TEST(WireJSON, ProcessRecords) {
  // Has both optional members, stage and command, so this dump fixes their places among the
  // others.
  ProcessInfo hook{"hook:init:a.sh", "hook", "a.sh", "init", 7, 7, kT, 1500, "/h/a.sh -x"};
  EXPECT_EQ(Dump(ProcessInfoJSON(hook)),
            R"({"id":"hook:init:a.sh","kind":"hook","name":"a.sh","stage":"init","pid":7,)"
            R"("pgid":7,"started_at":"2026-03-01T12:00:05Z","uptime_ms":1500,)"
            R"("command":"/h/a.sh -x"})");
  // Without stage and command those two keys go, but an uptime of 0 is still written.
  ProcessInfo bare{"service:web", "service", "web", "", 8, 8, kT, 0, ""};
  EXPECT_EQ(Dump(ProcessInfoJSON(bare)),
            R"({"id":"service:web","kind":"service","name":"web","pid":8,"pgid":8,)"
            R"("started_at":"2026-03-01T12:00:05Z","uptime_ms":0})");
  EXPECT_EQ(Dump(ProcessGroupMemberJSON({9, "S", "sleep"})),
            R"({"pid":9,"state":"S","comm":"sleep"})");
}

TEST(WireJSON, InternalStateBeforeAnyHookHasNulls) {
  InternalState s;
  s.Status = "running";
  s.UptimeSeconds = 5000000000;  // beyond 32 bits
  s.Phase = "services";
  // Positional, in the order total, running, stopped, blocked, failed, killed.
  s.Services = {3, 1, 1, 0, 1, 0};
  s.Timers = {2, 1, 1};
  // The unset check time drops last_check, but the failure count of 0 stays.
  s.Health = {"starting", {}, 0};
  EXPECT_EQ(Dump(InternalStateJSON(s)),
            R"({"status":"running","uptime_seconds":5000000000,"ci_mode":false,)"
            R"("phase":"services","services":{"total":3,"running":1,"stopped":1,"blocked":0,)"
            R"("failed":1,"killed":0},"timers":{"total":2,"active":1,"running":1},)"
            R"("hooks":{"stages_completed":null,"current_stage":null},)"
            R"("health":{"status":"starting","consecutive_failures":0}})");
  s.CIMode = true;
  // Once set, the list and the stage replace the two nulls, under the same keys.
  s.Hooks = {std::vector<std::string>{"init"}, "init"};
  s.Health = {"healthy", kT, 2};
  const Json j = InternalStateJSON(s);
  EXPECT_EQ(Dump(j["hooks"]), R"({"stages_completed":["init"],"current_stage":"init"})");
  EXPECT_EQ(Dump(j["health"]),
            R"({"status":"healthy","last_check":"2026-03-01T12:00:05Z","consecutive_failures":2})");
}

TEST(WireJSON, InternalServiceState) {
  // The absent exit code must appear as null, whereas the absent notify state and the empty
  // environment leave no key.
  InternalServiceState s{"web", "stopped", 0, {}, {}, 0, 0, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(Dump(InternalServiceStateJSON(s)),
            R"({"name":"web","status":"stopped","uptime_seconds":0,"restart_count":0,)"
            R"("last_exit_code":null})");
  // Every optional part is filled, so the dump shows the full member order, with the notify state
  // nested before the environment.
  s = {
      "web",       "running", 42, kT, kT + 1s, 7, 1, 3, NotifyState{true, "serving", true, kT + 2s},
      {{"A", "1"}}};
  EXPECT_EQ(Dump(InternalServiceStateJSON(s)),
            R"({"name":"web","status":"running","pid":42,"start_time":"2026-03-01T12:00:05Z",)"
            R"("ready_time":"2026-03-01T12:00:06Z","uptime_seconds":7,"restart_count":1,)"
            R"("last_exit_code":3,"notify_state":{"ready":true,"status":"serving",)"
            R"("watchdog_enabled":true,"last_watchdog":"2026-03-01T12:00:07Z"},)"
            R"("environment":{"A":"1"}})");
  // A default state keeps its two booleans as false; only the empty status and unset time are left
  // out.
  EXPECT_EQ(Dump(NotifyStateJSON({})), R"({"ready":false,"watchdog_enabled":false})");
}

TEST(WireJSON, InternalTimerState) {
  // Nothing has run: the schedule is an empty object and the execution has no last_exit_code,
  // unlike the null that a service shows.
  InternalTimerState never{"t", "active", {}, {}, true};
  EXPECT_EQ(Dump(InternalTimerStateJSON(never)),
            R"({"name":"t","status":"active","schedule":{},"execution":{"running":false,)"
            R"("total_runs":0,"failed_runs":0},"conditions_met":true})");
  // An exit code of 0 that is present must be written. The delay of 30 is already a number and
  // passes through without conversion.
  InternalTimerState ran{
      "t", "failed", {"hourly", kT, 30}, {true, kT, kT + 2s, 0, 2000, 3, 1}, false};
  EXPECT_EQ(Dump(InternalTimerStateJSON(ran)),
            R"({"name":"t","status":"failed","schedule":{"on_calendar":"hourly",)"
            R"("next_trigger":"2026-03-01T12:00:05Z","randomized_delay":30},)"
            R"("execution":{"running":true,"last_trigger":"2026-03-01T12:00:05Z",)"
            R"("last_end":"2026-03-01T12:00:07Z","last_exit_code":0,"last_duration_ms":2000,)"
            R"("total_runs":3,"failed_runs":1},"conditions_met":false})");
}

TEST(WireJSON, HooksStateAndTests) {
  HooksState h;
  // Added before healthcheck but expected after it, so the output does not follow insertion order.
  // Its zero hook counts are kept, while duration and streaks vanish.
  h.Stages["init"] = {"idle", 0, 0, 0, 0, {}, {}, 0, 0};
  // Of the two streak counts only the failures appear, as the passes are 0. next_run is 30s after
  // kT, hence :35.
  h.Stages["healthcheck"] = {"failed", 4, 3, 1, 120, kT, kT + 30s, 0, 1};
  EXPECT_EQ(Dump(HooksStateJSON(h)),
            R"({"stages":{"healthcheck":{"status":"failed","hooks_total":4,"hooks_passed":3,)"
            R"("hooks_failed":1,"duration_ms":120,"last_run":"2026-03-01T12:00:05Z",)"
            R"("next_run":"2026-03-01T12:00:35Z","consecutive_failures":1},)"
            R"("init":{"status":"idle","hooks_total":0,"hooks_passed":0,"hooks_failed":0}},)"
            R"("environment":{"hook_env":{},"service_env":{}}})");

  // With no results the totals are still written and tests must be [].
  TestSummary s{2, 1, 0, 1, 1500, {}};
  EXPECT_EQ(Dump(TestSummaryJSON(s)),
            R"({"total_started":2,"total_passed":1,"total_failed":0,"total_incomplete":1,)"
            R"("total_duration_ms":1500,"tests":[]})");
  // The second result has neither stage nor error: source_stage is shown as "" but error is
  // missing.
  s.Tests = {{"a", "fail", "broke", 10, "h.sh", "hook", "tests", "broke"},
             {"b", "pass", "ok", 0, "web", "service", "", ""}};
  EXPECT_EQ(Dump(TestSummaryJSON(s)["tests"]),
            R"([{"name":"a","status":"fail","description":"broke","duration_ms":10,)"
            R"("source_name":"h.sh","source_kind":"hook","source_stage":"tests","error":"broke"},)"
            R"({"name":"b","status":"pass","description":"ok","duration_ms":0,)"
            R"("source_name":"web","source_kind":"service","source_stage":""}])");
  EXPECT_EQ(Dump(TestMessageResultJSON({true, ""})), R"({"accepted":true})");
  EXPECT_EQ(Dump(ErrorResponseJSON("Not found", 404, "")), R"({"error":"Not found","code":404})");
}

// Rows pair a body with either the exact error text or the decoded request. A body of null decodes
// and leaves the request at its defaults, while an empty or blank one is an error.
TEST(DecodeBody, Table) {
  const struct {
    std::string body;
    std::string err;  // empty: decodes
    SetEnvRequest want;
  } cases[] = {
      {R"({"type":"hook","name":"A","value":"x"})", "", {"hook", "A", "x"}},
      // Names match without regard to case; unknown members are ignored.
      {R"({"TYPE":"service","Name":"B","extra":[1],"vAlUe":""})", "", {"service", "B", ""}},
      // Nothing after the first value is read.
      {R"({"type":"hook"} trailing {)", "", {"hook", "", ""}},
      {"null", "", {}},
      {"", "EOF", {}},
      {" \n", "EOF", {}},
      {"[1]", "json: cannot decode array into SetEnvRequest", {}},
      {R"({"name":5})", "json: cannot decode number into SetEnvRequest.name of type string", {}},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.body = c.body;
    // Fresh for each row, so a value left by an earlier row cannot make a later one pass.
    SetEnvRequest got;
    Error e = decodeBody(req, &got);
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.body;
    // After an error the contents of got are not checked.
    if (c.err.empty()) {
      EXPECT_EQ(got.Type, c.want.Type) << c.body;
      EXPECT_EQ(got.Name, c.want.Name) << c.body;
      EXPECT_EQ(got.Value, c.want.Value) << c.body;
    }
  }
  // The body breaks off where a value should be. Only the start of the message is compared, so the
  // detail after it may vary.
  http::Request bad;
  bad.body = R"({"type": )";
  SetEnvRequest got;
  EXPECT_TRUE(decodeBody(bad, &got).Text().starts_with("invalid JSON: "))
      << decodeBody(bad, &got).Text();
  http::Request big;
  // Broken JSON on its own, yet the size error is expected: the too-large flag must win over what
  // parsing the partial body would report.
  big.body = "{";
  big.body_too_large = true;
  EXPECT_EQ(decodeBody(big, &got).Text(), "http: request body too large");
}

}  // namespace
}  // namespace hux::api
