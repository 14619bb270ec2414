/*
 * Turns the daemon's records into JSON objects, one function per record, without keeping state
 * between calls. Members appear in the order in which the statements add them, because Json is an
 * ordered type, so moving a line changes the wire form. Members that may be left out go through
 * the small Put helpers, and the rest are assigned directly and show up even when zero or empty.
 * Summary and detail forms share a head, to which the detail form appends, and nested records are
 * built by their own functions and placed under a key.
 */
#include "api/wire.h"

#include <chrono>

#include "api/text.h"

namespace hux::api {

namespace {

// The "omitted when empty" rule, one helper per kind of member.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// A template so that counts of different integer widths pass without narrowing. Only zero is
// dropped; a negative number is written.
template <class N>
void PutNumber(Json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
// Relies on formatTime giving "" for the zero time, which PutText then leaves out.
void PutTime(Json& j, const char* key, WallTime t) { PutText(j, key, formatTime(t)); }
// The map is copied into j as an object of strings, so j does not depend on m afterwards.
void PutMap(Json& j, const char* key, const EnvMap& m) {
  if (!m.empty()) j[key] = m;
}

// Members both the service summary and detail begin with.
Json ServiceHead(const ServiceInfo& s) {
  // Starting from object() matters: a default Json is null, and a record whose members are all
  // left out would dump as null instead of {}.
  Json j = Json::object();
  j["name"] = s.Name;
  j["status"] = s.Status;
  PutNumber(j, "pid", s.PID);
  PutText(j, "uptime", formatDuration(s.Uptime));
  // Written even when 0, unlike pid and uptime: a stopped service shows "restarts":0 but no pid.
  j["restarts"] = s.Restarts;
  return j;
}

// The timer counterpart of ServiceHead. The schedule is written even when empty, while unset times
// are left out.
Json TimerHead(const TimerInfo& t) {
  Json j = Json::object();
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["schedule"] = t.Schedule;
  PutTime(j, "next_trigger", t.NextTrigger);
  PutTime(j, "last_run", t.LastRun);
  // An exit code means something only once the timer has run.
  if (t.TotalRuns > 0) j["last_exit_code"] = t.LastExitCode;
  return j;
}

}  // namespace

Json ErrorResponseJSON(const std::string& title, int code, const std::string& details) {
  Json j = Json::object();
  j["error"] = title;
  j["code"] = code;
  PutText(j, "details", details);
  return j;
}

// With every map empty the result is {}. Whether "environment" appears at all is decided by the
// callers, from their optional.
Json EnvironmentBreakdownJSON(const EnvironmentBreakdown& e) {
  Json j = Json::object();
  PutMap(j, "defaults", e.Defaults);
  PutMap(j, "static", e.Static);
  PutMap(j, "system", e.System);
  PutMap(j, "hook", e.Hook);
  PutMap(j, "combined", e.Combined);
  return j;
}

Json ProcessInfoJSON(const ProcessInfo& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["kind"] = p.Kind;
  j["name"] = p.Name;
  PutText(j, "stage", p.Stage);
  j["pid"] = p.PID;
  j["pgid"] = p.PGID;
  // Goes round PutTime on purpose: the member is present whatever its value, and in UTC whatever
  // the local zone.
  j["started_at"] = FormatRFC3339UTC(p.StartedAt);
  j["uptime_ms"] = p.UptimeMs;
  PutText(j, "command", p.Command);
  return j;
}

Json ProcessGroupMemberJSON(const ProcessGroupMember& m) {
  Json j = Json::object();
  j["pid"] = m.PID;
  j["state"] = m.State;
  j["comm"] = m.Comm;
  return j;
}

Json NotifyStateJSON(const NotifyState& n) {
  Json j = Json::object();
  j["ready"] = n.Ready;
  PutText(j, "status", n.Status);
  j["watchdog_enabled"] = n.WatchdogEnabled;
  PutTime(j, "last_watchdog", n.LastWatchdog);
  return j;
}

Json ServiceSummaryJSON(const ServiceInfo& s) { return ServiceHead(s); }

Json ServiceDetailJSON(const ServiceInfo& s) {
  Json j = ServiceHead(s);
  PutTime(j, "start_time", s.StartTime);
  PutTime(j, "ready_time", s.ReadyTime);
  j["notify_type"] = s.NotifyType;
  // Tests the optional, not its content: an absent breakdown drops the member, an empty one gives
  // "environment":{}.
  if (s.Environment) j["environment"] = EnvironmentBreakdownJSON(*s.Environment);
  return j;
}

Json TimerSummaryJSON(const TimerInfo& t) { return TimerHead(t); }

// The cut to whole seconds comes before the zero test, so a delay of 1900ms gives 1, while 900ms
// becomes 0 and is left out.
Json TimerDetailJSON(const TimerInfo& t) {
  Json j = TimerHead(t);
  // Whole seconds, the fraction cut off.
  PutNumber(j, "randomized_delay",
            std::chrono::duration_cast<std::chrono::seconds>(t.RandomizedDelay).count());
  j["total_runs"] = t.TotalRuns;
  j["failed_runs"] = t.FailedRuns;
  j["running"] = t.Running;
  if (t.Environment) j["environment"] = EnvironmentBreakdownJSON(*t.Environment);
  return j;
}

Json InternalStateJSON(const InternalState& s) {
  Json j = Json::object();
  j["status"] = s.Status;
  j["uptime_seconds"] = s.UptimeSeconds;
  j["ci_mode"] = s.CIMode;
  j["phase"] = s.Phase;
  const ServiceCounts& sc = s.Services;
  // A braced list whose elements are all pairs starting with a string becomes an object, not an
  // array. The zero counts stay in.
  j["services"] = Json{{"total", sc.Total},     {"running", sc.Running}, {"stopped", sc.Stopped},
                       {"blocked", sc.Blocked}, {"failed", sc.Failed},   {"killed", sc.Killed}};
  const TimerCounts& tc = s.Timers;
  j["timers"] = Json{{"total", tc.Total}, {"active", tc.Active}, {"running", tc.Running}};
  Json hooks = Json::object();
  // null means no list is known, which differs from [] for a list without entries. Both branches
  // are made Json so that the conditional has one type.
  hooks["stages_completed"] =
      s.Hooks.StagesCompleted ? Json(*s.Hooks.StagesCompleted) : Json(nullptr);
  hooks["current_stage"] = s.Hooks.CurrentStage ? Json(*s.Hooks.CurrentStage) : Json(nullptr);
  j["hooks"] = std::move(hooks);
  Json health = Json::object();
  health["status"] = s.Health.Status;
  PutTime(health, "last_check", s.Health.LastCheck);
  health["consecutive_failures"] = s.Health.ConsecutiveFailures;
  j["health"] = std::move(health);
  return j;
}

Json InternalServiceStateJSON(const InternalServiceState& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["status"] = s.Status;
  PutNumber(j, "pid", s.PID);
  PutTime(j, "start_time", s.StartTime);
  PutTime(j, "ready_time", s.ReadyTime);
  j["uptime_seconds"] = s.UptimeSeconds;
  j["restart_count"] = s.RestartCount;
  // An unknown exit code is written as null here, so the member is present in either case;
  // InternalTimerStateJSON leaves it out instead.
  j["last_exit_code"] = s.LastExitCode ? Json(*s.LastExitCode) : Json(nullptr);
  if (s.NotifyState) j["notify_state"] = NotifyStateJSON(*s.NotifyState);
  PutMap(j, "environment", s.Environment);
  return j;
}

Json InternalTimerStateJSON(const InternalTimerState& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["status"] = s.Status;
  // The schedule object is added even if nothing is put in it, so readers may find "schedule":{}.
  Json sched = Json::object();
  PutText(sched, "on_calendar", s.Schedule.OnCalendar);
  PutTime(sched, "next_trigger", s.Schedule.NextTrigger);
  PutNumber(sched, "randomized_delay", s.Schedule.RandomizedDelay);
  j["schedule"] = std::move(sched);
  const ExecutionState& e = s.Execution;
  Json exec = Json::object();
  exec["running"] = e.Running;
  PutTime(exec, "last_trigger", e.LastTrigger);
  PutTime(exec, "last_end", e.LastEnd);
  // Asks whether a code exists, not whether it is nonzero, so an exit code of 0 is still written.
  if (e.LastExitCode) exec["last_exit_code"] = *e.LastExitCode;
  PutNumber(exec, "last_duration_ms", e.LastDurationMs);
  exec["total_runs"] = e.TotalRuns;
  exec["failed_runs"] = e.FailedRuns;
  j["execution"] = std::move(exec);
  j["conditions_met"] = s.ConditionsMet;
  return j;
}

Json HooksStateJSON(const HooksState& s) {
  Json stages = Json::object();
  // Stages come out in the iteration order of s.Stages.
  for (const auto& [name, st] : s.Stages) {
    Json j = Json::object();
    j["status"] = st.Status;
    j["hooks_total"] = st.HooksTotal;
    j["hooks_passed"] = st.HooksPassed;
    j["hooks_failed"] = st.HooksFailed;
    PutNumber(j, "duration_ms", st.DurationMs);
    PutTime(j, "last_run", st.LastRun);
    PutTime(j, "next_run", st.NextRun);
    PutNumber(j, "consecutive_passes", st.ConsecutivePasses);
    PutNumber(j, "consecutive_failures", st.ConsecutiveFailures);
    stages[name] = std::move(j);
  }
  Json env = Json::object();
  // Assigned directly instead of through PutMap, so an empty environment shows as {} and both keys
  // are present.
  env["hook_env"] = Json(s.Environment.HookEnv);
  env["service_env"] = Json(s.Environment.ServiceEnv);
  Json j = Json::object();
  j["stages"] = std::move(stages);
  j["environment"] = std::move(env);
  return j;
}

Json TestSummaryJSON(const TestSummary& s) {
  Json j = Json::object();
  j["total_started"] = s.TotalStarted;
  j["total_passed"] = s.TotalPassed;
  j["total_failed"] = s.TotalFailed;
  j["total_incomplete"] = s.TotalIncomplete;
  j["total_duration_ms"] = s.TotalDurationMs;
  // array() makes a run without tests dump as [] and not as null.
  Json tests = Json::array();
  for (const TestResult& t : s.Tests) {
    Json r = Json::object();
    r["name"] = t.Name;
    r["status"] = t.Status;
    r["description"] = t.Description;
    r["duration_ms"] = t.DurationMs;
    r["source_name"] = t.SourceName;
    r["source_kind"] = t.SourceKind;
    // Written even when empty, as for a test that came from no stage; only error is left out when
    // empty.
    r["source_stage"] = t.SourceStage;
    PutText(r, "error", t.Error);
    tests.push_back(std::move(r));
  }
  j["tests"] = std::move(tests);
  return j;
}

Json TestMessageResultJSON(const TestMessageResult& r) {
  Json j = Json::object();
  j["accepted"] = r.Accepted;
  PutText(j, "reason", r.Reason);
  return j;
}

}  // namespace hux::api
