// The records of the control API: what the StateProvider hands the handlers,
// and the request bodies the handlers hand it.
//
// Times are wall-clock points; the zero point (WallTime{}) means "unset" and
// is written as "" or left out. Optional numbers and records are std::optional:
// an absent value is written as null or left out, as each record's writer
// says. Maps are ordered by name, so their JSON is stable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace hux::api {

using EnvMap = std::map<std::string, std::string>;

// The layers of a child's environment; each map is left out when empty.
struct EnvironmentBreakdown {
  EnvMap Defaults;
  EnvMap Static;
  EnvMap System;
  EnvMap Hook;
  EnvMap Combined;
};

// A service's readiness view.
struct NotifyState {
  bool Ready = false;
  std::string Status;  // the last status text the service reported
  bool WatchdogEnabled = false;
  WallTime LastWatchdog{};
};

// One service as the public routes show it.
struct ServiceInfo {
  std::string Name;
  std::string Status;  // the service state, such as "running" or "failed"
  int PID = 0;         // 0 when none
  Duration Uptime{};   // 0 unless running
  int Restarts = 0;
  WallTime StartTime{};
  WallTime ReadyTime{};
  std::string NotifyType;  // "none" or "sd-notify"
  // Only from GetServiceWithEnvironment.
  std::optional<EnvironmentBreakdown> Environment;
};

// One timer as the public routes show it.
struct TimerInfo {
  std::string Name;
  std::string Status;    // the timer state
  std::string Schedule;  // the first calendar expression; empty when none
  WallTime NextTrigger{};
  WallTime LastRun{};  // when the last run ended
  int LastExitCode = 0;
  Duration RandomizedDelay{};
  int TotalRuns = 0;
  int FailedRuns = 0;
  bool Running = false;
  // Only from GetTimerWithEnvironment.
  std::optional<EnvironmentBreakdown> Environment;
};

// One supervised child of the process manager. Written as it stands, with
// StartedAt in UTC.
struct ProcessInfo {
  std::string ID;     // such as "service:web"
  std::string Kind;   // "service", "timer" or "hook"
  std::string Name;   // service, timer or hook name
  std::string Stage;  // hook stage or timer run label; left out when empty
  int PID = 0;
  int PGID = 0;
  WallTime StartedAt{};
  int64_t UptimeMs = 0;  // whole milliseconds since the start
  std::string Command;   // program and arguments joined by blanks; left out when empty
};

// One member of a process group as /proc shows it.
struct ProcessGroupMember {
  int PID = 0;
  std::string State;  // one letter, such as "S"
  std::string Comm;
};

// ---- internal routes ----

struct ServiceCounts {
  int Total = 0;
  int Running = 0;
  int Stopped = 0;
  int Blocked = 0;
  int Failed = 0;
  int Killed = 0;
};

struct TimerCounts {
  int Total = 0;
  int Active = 0;
  int Running = 0;
};

struct HooksStatus {
  // Absent (written as null) while no stage has run a hook.
  std::optional<std::vector<std::string>> StagesCompleted;
  // Absent (written as null) when no stage runs.
  std::optional<std::string> CurrentStage;
};

struct HealthStatus {
  std::string Status;  // "starting", "healthy" or "unhealthy"
  WallTime LastCheck{};
  int ConsecutiveFailures = 0;
};

struct InternalState {
  std::string Status;  // "running"
  int64_t UptimeSeconds = 0;
  bool CIMode = false;
  std::string Phase;  // such as "services"
  ServiceCounts Services;
  TimerCounts Timers;
  HooksStatus Hooks;
  HealthStatus Health;
};

struct InternalServiceState {
  std::string Name;
  std::string Status;
  int PID = 0;
  WallTime StartTime{};
  WallTime ReadyTime{};
  int64_t UptimeSeconds = 0;
  int RestartCount = 0;
  std::optional<int> LastExitCode;  // written as null when absent
  std::optional<api::NotifyState> NotifyState;
  EnvMap Environment;  // the combined environment
};

struct ScheduleState {
  std::string OnCalendar;
  WallTime NextTrigger{};
  int RandomizedDelay = 0;  // whole seconds
};

struct ExecutionState {
  bool Running = false;
  WallTime LastTrigger{};
  WallTime LastEnd{};
  std::optional<int> LastExitCode;  // left out when absent
  int64_t LastDurationMs = 0;
  int TotalRuns = 0;
  int FailedRuns = 0;
};

struct InternalTimerState {
  std::string Name;
  std::string Status;
  ScheduleState Schedule;
  ExecutionState Execution;
  bool ConditionsMet = false;
};

struct StageState {
  std::string Status;  // "idle", "completed" or "failed"
  int HooksTotal = 0;
  int HooksPassed = 0;
  int HooksFailed = 0;
  int64_t DurationMs = 0;
  WallTime LastRun{};
  WallTime NextRun{};
  int ConsecutivePasses = 0;
  int ConsecutiveFailures = 0;
};

struct HookEnvironment {
  EnvMap HookEnv;
  EnvMap ServiceEnv;
};

struct HooksState {
  std::map<std::string, StageState> Stages;  // by stage name
  HookEnvironment Environment;
};

// The body of POST /api/v1/internal/set-env.
struct SetEnvRequest {
  std::string Type;  // "hook" or "service"
  std::string Name;
  std::string Value;
};

struct SetEnvResult {
  bool Accepted = false;
  std::string Reason;  // why it was refused
};

// ---- CI routes ----

struct TestResult {
  std::string Name;
  std::string Status;
  std::string Description;
  int64_t DurationMs = 0;
  std::string SourceName;
  std::string SourceKind;
  std::string SourceStage;
  std::string Error;  // left out when empty
};

struct TestSummary {
  int TotalStarted = 0;
  int TotalPassed = 0;
  int TotalFailed = 0;
  int TotalIncomplete = 0;
  int64_t TotalDurationMs = 0;
  std::vector<TestResult> Tests;  // in first-report order
};

// The body of POST /api/v1/internal/test.
struct TestMessageRequest {
  std::string Action;
  std::string Name;
  std::string Description;
  std::string Token;
};

struct TestMessageResult {
  bool Accepted = false;
  std::string Reason;  // left out when empty
};

}  // namespace hux::api
