/*
 * Turns the state of services, timers, tests, hooks and health checks into the text and the counts
 * of the CI report. The Read functions take a sorted copy from the live managers, and the count,
 * check and format functions that take records work on such copies alone. ReadCIInputs joins these
 * into one CIReading, and formatCISummary lays it out as four sections: services, timers, tests,
 * result. CIPolicy's Report takes that reading first, settles the exit code from its service
 * records and then formats it, so that code and service section agree. Variants that take a
 * manager pointer make a new reading at each call and accept null.
 */
#include "daemon/ci_summary.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/escape.h"
#include "base/format.h"

namespace hux::daemon {

namespace {

using services::State;

// 80 columns and the newline, so it can be appended as a complete line. It frames each title and
// closes each section.
const std::string kRule = std::string(80, '=') + "\n";

// The indent is converted to an unsigned size, so it must not be negative; callers pass 28 to 30.
std::string Title(int indent, std::string_view words) {
  return kRule + std::string(static_cast<size_t>(indent), ' ') + std::string(words) + "\n" + kRule;
}

// "  <icon> <name padded to 25> <description>". The report is logged as the
// lines it lays out, so every name, description and error in it is escaped
// (base/escape.h) as it is put in: FormatEscaped throughout.
std::string Row(std::string_view icon, const std::string& name, const std::string& desc) {
  // 25 is a minimum width: a longer name is not cut, it pushes its description to the right.
  return FormatEscaped("  %s %-25s %s\n", icon, name, desc);
}

// The question mark covers the states that are neither good nor bad at the end: stopped, starting,
// stopping and reloading.
const char* ServiceIcon(State s) {
  switch (s) {
    case State::kRunning:
      return "✓";
    case State::kFailed:
      return "✗";
    case State::kKilled:
      return "☠";
    case State::kBlocked:
      return "!";
    default:
      return "?";
  }
}

// An inactive timer gets the question mark, as it has nothing more to run but did not fail.
const char* TimerIcon(timers::State s) {
  switch (s) {
    case timers::State::kActive:
    case timers::State::kRunning:
      return "✓";
    case timers::State::kFailed:
      return "✗";
    default:
      return "?";
  }
}

// Works on the caller's now, so every row of one section is measured against the same instant: a
// start 12.5 s before it gives 12.5.
double UptimeSeconds(const services::ServiceInfo& info, WallTime now) {
  return std::chrono::duration<double>(now - info.StartTime).count();
}

// A default-constructed time stands for "not set"; getTimerDescription prints a word in place of
// such a time.
bool IsZero(WallTime t) { return t == WallTime{}; }

// A service that ended in this state did not do its job: "failed",
// "blocked" and "killed" (a signal ended it) all fail the run.
bool FailsTheRun(State s) {
  // A stopped service is left out, so one that ended normally does not fail the run.
  return s == State::kFailed || s == State::kBlocked || s == State::kKilled;
}

// (timers, timers "failed") of one reading.
std::pair<int, int> countTimerRecords(const std::vector<timers::TimerState>& states) {
  int failed = 0;
  for (const timers::TimerState& t : states) {
    // The timer's present state decides, not its history: an active timer with FailedRuns above 0
    // is not counted.
    if (t.State == timers::State::kFailed) ++failed;
  }
  return {static_cast<int>(states.size()), failed};
}

}  // namespace

// Names and records are fetched by separate calls, so a name for which GetInfo finds nothing still
// counts in names but leaves no record. Hence names can be larger than records.size(), and callers
// must not index one by the other.
ServiceReading ReadServices(const services::Manager& mgr) {
  std::vector<std::string> names = mgr.GetServiceNames();
  // Sorting here gives the records, and so the report's rows, the same order on every run.
  std::sort(names.begin(), names.end());
  ServiceReading r;
  r.names = static_cast<int>(names.size());
  for (const std::string& name : names) {
    if (std::optional<services::ServiceInfo> info = mgr.GetInfo(name)) {
      r.records.push_back(std::move(*info));
    }
  }
  return r;
}

std::vector<timers::TimerState> ReadTimers(const timers::Scheduler& sched) {
  std::vector<timers::TimerState> states = sched.GetAllTimerStates();
  // Timers with equal names may come out in either order, since std::sort is not stable.
  std::sort(
      states.begin(), states.end(),
      [](const timers::TimerState& a, const timers::TimerState& b) { return a.Name < b.Name; });
  return states;
}

// The total comes from the names and the other counts from the records, so they can add up to less
// than the total. Blocked has its own count here, while countServiceRecords includes it among the
// failed: one failed and one blocked service give failed 1 and blocked 1 here, but 2 failed in the
// CI result.
ServiceStats calculateServiceStats(const ServiceReading& reading) {
  ServiceStats s;
  s.total = reading.names;
  for (const services::ServiceInfo& info : reading.records) {
    switch (info.State) {
      case State::kStopped:
        ++s.stopped;
        break;
      case State::kStarting:
        ++s.starting;
        break;
      case State::kRunning:
        ++s.running;
        break;
      case State::kReloading:
        ++s.reloading;
        break;
      case State::kStopping:
        ++s.stopping;
        break;
      case State::kBlocked:
        ++s.blocked;
        break;
      // A service that a signal ended failed like one that exited badly: the
      // run ends with 5 for either, so both count and are listed here.
      case State::kFailed:
      case State::kKilled:
        ++s.failed;
        // Filled by position: exit code and restart count must keep the order of serviceFailure's
        // fields, or the list below the results would swap them.
        s.failures.push_back({info.Name, info.ExitCode, info.RestartCount, info.Err});
        break;
    }
  }
  return s;
}

// The state word is padded to ten columns in each text ("failed" plus four spaces, "reloading"
// plus one), so the brackets line up below each other. Keep that width when adding a state.
std::string getServiceDescription(const services::ServiceInfo& info, WallTime now) {
  switch (info.State) {
    case State::kFailed:
      return FormatEscaped("failed    (exit code: %d, restarts: %d)", info.ExitCode,
                           info.RestartCount);
    case State::kKilled:
      // For a killed service the stored error is printed as the signal, in place of an exit code.
      return FormatEscaped("killed    (signal: %v, restarts: %d)", info.Err, info.RestartCount);
    case State::kBlocked:
      return "blocked   (startup conditions are not met)";
    case State::kRunning:
      return FormatEscaped("running   (PID %d, uptime %.1fs, restarts: %d)", info.PID,
                           UptimeSeconds(info, now), info.RestartCount);
    case State::kStopped:
      return FormatEscaped("stopped   (exit code: %d, restarts: %d)", info.ExitCode,
                           info.RestartCount);
    case State::kStarting:
      // Without a process there is no PID to show, so the shorter text is used. The stopping and
      // reloading cases do the same and drop the uptime too.
      if (info.PID > 0) {
        return FormatEscaped("starting  (PID %d, restarts: %d)", info.PID, info.RestartCount);
      }
      return FormatEscaped("starting  (restarts: %d)", info.RestartCount);
    case State::kStopping:
      if (info.PID > 0) {
        return FormatEscaped("stopping  (PID %d, uptime %.1fs, restarts: %d)", info.PID,
                             UptimeSeconds(info, now), info.RestartCount);
      }
      return FormatEscaped("stopping  (restarts: %d)", info.RestartCount);
    case State::kReloading:
      if (info.PID > 0) {
        return FormatEscaped("reloading (PID %d, uptime %.1fs, restarts: %d)", info.PID,
                             UptimeSeconds(info, now), info.RestartCount);
      }
      return FormatEscaped("reloading (restarts: %d)", info.RestartCount);
  }
  return "unknown";
}

// A null reading, meaning no service manager, gives the same text as a reading without names: all
// counts zero and no result rows.
std::string formatServiceSummary(const ServiceReading* reading, WallTime now) {
  const ServiceStats s = reading ? calculateServiceStats(*reading) : ServiceStats{};
  std::string out = Title(28, "SERVICE SUMMARY");
  out += FormatEscaped("Services total:     %d\n", s.total);
  out += FormatEscaped("Services stopped:   %d\n", s.stopped);
  out += FormatEscaped("Services starting:  %d\n", s.starting);
  out += FormatEscaped("Services running:   %d\n", s.running);
  out += FormatEscaped("Services reloading: %d\n", s.reloading);
  out += FormatEscaped("Services stopping:  %d\n", s.stopping);
  out += FormatEscaped("Services blocked:   %d\n", s.blocked);
  out += FormatEscaped("Services failed:    %d\n", s.failed);
  if (reading && reading->names > 0) {
    out += "\nService Results:\n";
    for (const services::ServiceInfo& info : reading->records) {
      out += Row(ServiceIcon(info.State), info.Name, getServiceDescription(info, now));
    }
    // Only failed and killed services are in this list; a blocked one shows in its row and in its
    // own count.
    if (!s.failures.empty()) {
      out += "\nFailed services:\n";
      for (const serviceFailure& f : s.failures) {
        out += FormatEscaped("  - %s: exit code %d (restarted %d times)", f.name, f.exitCode,
                             f.restartCount);
        // This text is appended without FormatEscaped, so it has to be escaped here by hand.
        if (f.err) out += ", error: " + EscapeControls(f.err.Text());
        out += "\n";
      }
    }
  }
  out += kRule;
  return out;
}

// The two numbers after "runs:" are all runs and failed runs: 5 runs with 2 failures read "runs:
// 5/2 failed".
std::string getTimerDescription(const timers::TimerState& t) {
  switch (t.State) {
    case timers::State::kActive:
      return FormatEscaped(
          "active    (next: %s, runs: %d/%d failed)",
          IsZero(t.NextTrigger) ? std::string("none") : FormatRFC3339(t.NextTrigger), t.TotalRuns,
          t.FailedRuns);
    case timers::State::kFailed:
      return FormatEscaped("failed    (last exit: %d, runs: %d/%d failed)", t.LastExitCode,
                           t.TotalRuns, t.FailedRuns);
    case timers::State::kRunning:
      return FormatEscaped(
          "running   (started: %s, runs: %d/%d failed)",
          IsZero(t.ActualStart) ? std::string("unknown") : FormatRFC3339(t.ActualStart),
          t.TotalRuns, t.FailedRuns);
    case timers::State::kInactive:
      return "inactive  (no future triggers)";
  }
  return "unknown";
}

// Rows and failures keep the order of the list passed in, so the caller sorts it first, as
// ReadTimers does.
std::string formatTimerSummary(const std::vector<timers::TimerState>& states) {
  int active = 0, running = 0, inactive = 0, failed = 0;
  std::vector<timerFailure> failures;
  for (const timers::TimerState& t : states) {
    switch (t.State) {
      case timers::State::kActive:
        ++active;
        break;
      case timers::State::kRunning:
        ++running;
        break;
      case timers::State::kInactive:
        ++inactive;
        break;
      case timers::State::kFailed:
        ++failed;
        failures.push_back({t.Name, t.LastExitCode, t.TotalRuns, t.FailedRuns});
        break;
    }
  }
  std::string out = Title(29, "TIMER SUMMARY");
  out += FormatEscaped("Timers total:    %d\n", states.size());
  out += FormatEscaped("Timers active:   %d\n", active);
  out += FormatEscaped("Timers running:  %d\n", running);
  out += FormatEscaped("Timers inactive: %d\n", inactive);
  out += FormatEscaped("Timers failed:   %d\n", failed);
  if (!states.empty()) {
    out += "\nTimer Results:\n";
    for (const timers::TimerState& t : states) {
      out += Row(TimerIcon(t.State), t.Name, getTimerDescription(t));
    }
    if (!failures.empty()) {
      out += "\nFailed timers:\n";
      for (const timerFailure& f : failures) {
        out += FormatEscaped("  - %s: last exit code %d (%d runs, %d failed)\n", f.name,
                             f.lastExitCode, f.totalRuns, f.failedRuns);
      }
    }
  }
  out += kRule;
  return out;
}

// Takes the place of the tracker's own summary when there is no tracker, so the report keeps its
// test section.
std::string formatEmptyTestSummary() {
  std::string out = Title(30, "TEST SUMMARY");
  out += "Tests total:       0\n";
  out += "Tests started:     0\n";
  out += "Tests passed:      0\n";
  out += "Tests failed:      0\n";
  out += kRule;
  return out;
}

// The first number counts records, not names. With 3 names, 2 records and 1 failure this returns
// {2, 1}, while countServices returns {3, 1}.
std::pair<int, int> countServiceRecords(const std::vector<services::ServiceInfo>& records) {
  int failed = 0;
  for (const services::ServiceInfo& info : records) {
    if (FailsTheRun(info.State)) ++failed;
  }
  return {static_cast<int>(records.size()), failed};
}

// Looks at the error alone, not at the state. These three errors mark a service that never became
// ready, as opposed to one that failed in another way.
bool isHealthFailure(const services::ServiceInfo& info) {
  return info.Err && (Is(info.Err, services::ErrStartTimeout()) ||
                      Is(info.Err, services::ErrNotifyClosedWhileWaiting()) ||
                      Is(info.Err, services::ErrStoppedWhileWaiting()));
}

// Returns (failed, health), where health is set only together with failed.
std::pair<bool, bool> checkServiceRecords(const std::vector<services::ServiceInfo>& records) {
  bool failed = false, health = false;
  for (const services::ServiceInfo& info : records) {
    if (!FailsTheRun(info.State)) continue;
    failed = true;
    // The loop goes on after a first failure, since a later record may still be a health failure.
    // A service that exited badly followed by one with a start time-out gives {true, true}, and
    // CIPolicy's ServiceFailure then picks the not-ready code because it tests health first.
    if (isHealthFailure(info)) health = true;
  }
  return {failed, health};
}

std::pair<int, int> countServices(const services::Manager* mgr) {
  if (!mgr) return {0, 0};
  ServiceReading r = ReadServices(*mgr);
  return {r.names, countServiceRecords(r.records).second};
}

std::pair<int, int> countTimers(const timers::Scheduler* sched) {
  if (!sched) return {0, 0};
  // Only numbers are wanted here, so the states are counted without the sort of ReadTimers.
  return countTimerRecords(sched->GetAllTimerStates());
}

// Reads the services anew each time, which lets CheckServices in the policy see a service that
// failed between its two looks.
std::pair<bool, bool> checkServiceFailures(const services::Manager* mgr) {
  if (!mgr) return {false, false};
  return checkServiceRecords(ReadServices(*mgr).records);
}

// False for an unknown name too. Unlike checkServiceRecords it does not ask whether the service is
// in a failing state.
bool isServiceHealthFailure(const services::Manager* mgr, std::string_view name) {
  if (!mgr) return false;
  std::optional<services::ServiceInfo> info = mgr->GetInfo(name);
  return info && isHealthFailure(*info);
}

// Each source may be null: its counts then stay as CICounts sets them up, and r.services stays
// empty, which formatCISummary passes on as a null reading.
CIReading ReadCIInputs(const services::Manager* mgr, const timers::Scheduler* sched,
                       const notify::TestTracker* tracker, const hooks::Executor* hooks,
                       health::Monitor* monitor) {
  CIReading r;
  if (mgr) r.services = ReadServices(*mgr);
  if (sched) r.timers = ReadTimers(*sched);
  r.tests = tracker ? tracker->GenerateSummary() : formatEmptyTestSummary();
  CICounts& c = r.counts;
  if (hooks) {
    hooks::HookStats h = hooks->GetStats();
    c.hooksTotal = h.Total;
    c.hooksFailed = h.Failed;
  }
  if (r.services) {
    c.servicesTotal = r.services->names;
    c.servicesFailed = countServiceRecords(r.services->records).second;
  }
  // Needs no null check: without a scheduler the list is empty and both counts become 0.
  std::tie(c.timersTotal, c.timersFailed) = countTimerRecords(r.timers);
  if (tracker) {
    notify::TestCounts t = tracker->GetSummary();
    c.testsTotal = t.Total;
    c.testsPassed = t.Passed;
    c.testsFailed = t.Failed;
  }
  if (monitor) {
    int passed = 0;
    // The middle value is unpacked only because the tuple has three parts; CICounts is given the
    // total and the failures.
    std::tie(c.healthchecksTotal, passed, c.healthchecksFailed) = monitor->GetTracker().Stats();
  }
  return r;
}

CICounts collectCICounts(const services::Manager* mgr, const timers::Scheduler* sched,
                         const notify::TestTracker* tracker, const hooks::Executor* hooks,
                         health::Monitor* monitor) {
  return ReadCIInputs(mgr, sched, tracker, hooks, monitor).counts;
}

// The status follows the exit code alone, not the counts above it: with 2 failed hooks and code 0
// it still reads PASSED. The caller must therefore have settled the code before this is called.
std::string formatOverallResult(const CICounts& c, int code) {
  std::string out = Title(30, "CI RESULT");
  out += FormatEscaped("  Hooks:         %d (%d failed)\n", c.hooksTotal, c.hooksFailed);
  out += FormatEscaped("  Services:      %d (%d failed)\n", c.servicesTotal, c.servicesFailed);
  out += FormatEscaped("  Timers:        %d (%d failed)\n", c.timersTotal, c.timersFailed);
  out += FormatEscaped("  Tests:         %d (%d failed)\n", c.testsTotal, c.testsFailed);
  out +=
      FormatEscaped("  Healthchecks:  %d (%d failed)\n", c.healthchecksTotal, c.healthchecksFailed);
  out += "\n";
  out += FormatEscaped("  Status:        %s\n", code == 0 ? "PASSED" : "FAILED");
  out += kRule;
  return out;
}

std::string GenerateServiceSummary(const services::Manager* mgr) {
  const WallTime now = std::chrono::system_clock::now();
  if (!mgr) return formatServiceSummary(nullptr, now);
  ServiceReading r = ReadServices(*mgr);
  return formatServiceSummary(&r, now);
}

std::string GenerateTimerSummary(const timers::Scheduler* sched) {
  return formatTimerSummary(sched ? ReadTimers(*sched) : std::vector<timers::TimerState>{});
}

// Uses only what it is given and reads no manager, so the same reading, time and code give the
// same text.
std::string formatCISummary(const CIReading& r, WallTime now, int code) {
  std::string out = formatServiceSummary(r.services ? &*r.services : nullptr, now);
  out += "\n";
  out += formatTimerSummary(r.timers);
  out += "\n";
  out += r.tests;
  out += "\n";
  out += formatOverallResult(r.counts, code);
  return out;
}

// The code is printed as passed in; it is not checked against the new reading, as CIPolicy's
// Report does before it formats.
std::string GenerateCISummary(const services::Manager* mgr, const timers::Scheduler* sched,
                              const notify::TestTracker* tracker, const hooks::Executor* hooks,
                              health::Monitor* monitor, int code) {
  return formatCISummary(ReadCIInputs(mgr, sched, tracker, hooks, monitor),
                         std::chrono::system_clock::now(), code);
}

}  // namespace hux::daemon
