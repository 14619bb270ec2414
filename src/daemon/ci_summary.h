// The CI report: the plain-text summary a CI run ends with (services, timers,
// tests and one block of totals with the verdict), and the checks of the
// service records the CI runner picks its exit code with.
//
// Every input may be absent (a run that failed early has no service manager,
// timer scheduler or health monitor yet): an absent input contributes zeros
// and no rows. The inputs are read through their owners' own operations, one
// call at a time, so a reading is not one atomic snapshot; but the whole
// report is made from one reading, so its sections agree with each other.
// Nothing here holds a lock of its own.
//
// The functions taking plain records (Read*, calculate*, format*) are the
// report's layout over one reading; the others read the owners first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "health/monitor.h"
#include "hooks/executor.h"
#include "notify/tracker.h"
#include "services/manager.h"
#include "timers/scheduler.h"

namespace hux::daemon {

// The whole report: SERVICE SUMMARY, TIMER SUMMARY, TEST SUMMARY (the
// tracker's own block, or the all-zero one without a tracker) and CI RESULT,
// separated by one empty line. code is the CI run's exit code.
std::string GenerateCISummary(const services::Manager* mgr, const timers::Scheduler* sched,
                              const notify::TestTracker* tracker, const hooks::Executor* hooks,
                              health::Monitor* monitor, int code);

std::string GenerateServiceSummary(const services::Manager* mgr);
std::string GenerateTimerSummary(const timers::Scheduler* sched);
std::string formatEmptyTestSummary();

// (services, services that failed): "failed", "blocked" and "killed" count as
// failed, since a service that a signal ended did not do its job either.
// (0, 0) without a manager.
std::pair<int, int> countServices(const services::Manager* mgr);
// (timers, timers "failed"); (0, 0) without a scheduler.
std::pair<int, int> countTimers(const timers::Scheduler* sched);
// (any service "failed", "blocked" or "killed", any of those a readiness
// failure); (false, false) without a manager.
std::pair<bool, bool> checkServiceFailures(const services::Manager* mgr);
// The service's record exists and its error is, anywhere in its chain, the
// start time-out or one of the two ends of the wait for readiness.
bool isServiceHealthFailure(const services::Manager* mgr, std::string_view name);

// ---- The layout over plain records ----

// One reading of the service manager: how many names it has, and the record
// of every name that has one, in byte order of the names.
struct ServiceReading {
  int names = 0;
  std::vector<services::ServiceInfo> records;
};
ServiceReading ReadServices(const services::Manager& mgr);
// The timer states in byte order of their names.
std::vector<timers::TimerState> ReadTimers(const timers::Scheduler& sched);

struct serviceFailure {
  std::string name;
  int exitCode = 0;
  int restartCount = 0;
  Error err;  // may be absent
};

struct timerFailure {
  std::string name;
  int lastExitCode = 0;
  int64_t totalRuns = 0;
  int64_t failedRuns = 0;
};

// The counts of the SERVICE SUMMARY. failed counts "failed" and "killed"
// (both fail the run, and both are listed as failures); blocked has its own
// count. So failed + blocked is the CI RESULT's failed count.
struct ServiceStats {
  int total = 0;
  int stopped = 0, starting = 0, running = 0, reloading = 0, stopping = 0, blocked = 0, failed = 0;
  std::vector<serviceFailure> failures;  // in name order
};
ServiceStats calculateServiceStats(const ServiceReading& reading);

// The SERVICE SUMMARY section; reading is null without a service manager.
// Uptimes are measured up to now.
std::string formatServiceSummary(const ServiceReading* reading, WallTime now);
// The TIMER SUMMARY section over states in name order.
std::string formatTimerSummary(const std::vector<timers::TimerState>& states);

// The row descriptions.
std::string getServiceDescription(const services::ServiceInfo& info, WallTime now);
std::string getTimerDescription(const timers::TimerState& state);

// Every count the CI RESULT and the runner's own summary line show. Absent
// inputs count 0.
struct CICounts {
  int hooksTotal = 0, hooksFailed = 0;
  int servicesTotal = 0, servicesFailed = 0;
  int timersTotal = 0, timersFailed = 0;
  int testsTotal = 0, testsPassed = 0, testsFailed = 0;
  int healthchecksTotal = 0, healthchecksFailed = 0;
};
CICounts collectCICounts(const services::Manager* mgr, const timers::Scheduler* sched,
                         const notify::TestTracker* tracker, const hooks::Executor* hooks,
                         health::Monitor* monitor);
// The same service counts over one reading.
std::pair<int, int> countServiceRecords(const std::vector<services::ServiceInfo>& records);
std::pair<bool, bool> checkServiceRecords(const std::vector<services::ServiceInfo>& records);
bool isHealthFailure(const services::ServiceInfo& info);

// The CI RESULT section.
std::string formatOverallResult(const CICounts& counts, int code);

// One reading of every input. The whole report and the runner's summary
// line are made from one reading, so that each service and timer counts the
// same in every section, in the totals and in the "ci.summary" event.
struct CIReading {
  std::optional<ServiceReading> services;  // absent without a service manager
  std::vector<timers::TimerState> timers;  // in name order
  std::string tests;                       // the TEST SUMMARY block
  CICounts counts;
};
CIReading ReadCIInputs(const services::Manager* mgr, const timers::Scheduler* sched,
                       const notify::TestTracker* tracker, const hooks::Executor* hooks,
                       health::Monitor* monitor);
// The whole report over one reading; uptimes are measured up to now.
std::string formatCISummary(const CIReading& reading, WallTime now, int code);

}  // namespace hux::daemon
