/*
 * Compares the report's text byte for byte with expected blocks, and its counts with the checks an
 * exit code is picked from. Hand-built service and timer records go straight to the layout
 * functions, so states such as killed or reloading are covered without running a process. Other
 * tests register services with a real manager, or feed a real test tracker and health monitor, to
 * cover the reading side. Section layout appears here as literal text, so a changed label, column
 * or blank line in the report has to be changed here too.
 */
#include "daemon/ci_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "authtoken/authtoken.h"
#include "config/types.h"
#include "process/manager.h"

namespace hux::daemon {
namespace {

using services::ServiceInfo;
using services::State;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Ends in a newline, so that sections can be joined by plain concatenation and the empty line
// between two of them is a single added newline.
const std::string kRule = std::string(80, '=') + "\n";
// A fixed moment passed in as the current time: uptimes and printed times then come out the same
// on each run, whatever the clock says.
const WallTime kNow = WallTime(seconds(1'800'000'000));

// Builds one record in the state a row needs. The defaults matter to the layout: a pid of 0 leaves
// the PID and uptime out of starting, stopping and reloading rows, and an absent error leaves out
// the error part of the failure line. The restart count is given apart from the state, as the rows
// print it for stopped and failed services too.
ServiceInfo Svc(std::string name, State state, int pid = 0, int exit_code = 0, int restarts = 0,
                Error err = Error()) {
  ServiceInfo i;
  i.Name = std::move(name);
  i.State = state;
  i.PID = pid;
  i.ExitCode = exit_code;
  i.RestartCount = restarts;
  i.Err = std::move(err);
  // 12.340 s before kNow, which the rows print as "uptime 12.3s": one decimal, with the rest
  // dropped. Rows without an uptime ignore this field.
  i.StartTime = kNow - milliseconds(12'340);
  return i;
}

// The section when there is nothing to list: the counts are followed directly by the closing rule,
// with no blank line and no "Service Results:" heading. The title is indented to sit near the
// middle of the 80 columns, so the indent differs between sections.
const std::string kEmptyServices = kRule + std::string(28, ' ') + "SERVICE SUMMARY\n" + kRule +
                                   "Services total:     0\n"
                                   "Services stopped:   0\n"
                                   "Services starting:  0\n"
                                   "Services running:   0\n"
                                   "Services reloading: 0\n"
                                   "Services stopping:  0\n"
                                   "Services blocked:   0\n"
                                   "Services failed:    0\n" +
                                   kRule;
// Same shape as the empty service section, but its numbers start three columns further left, since
// the longest label, "Timers inactive:", is shorter.
const std::string kEmptyTimers = kRule + std::string(29, ' ') + "TIMER SUMMARY\n" + kRule +
                                 "Timers total:    0\n"
                                 "Timers active:   0\n"
                                 "Timers running:  0\n"
                                 "Timers inactive: 0\n"
                                 "Timers failed:   0\n" +
                                 kRule;

// Null for all five inputs must still give four complete sections of zeros. The verdict is FAILED
// although nothing failed by count, because it follows the exit code, here 9, and not the totals.
TEST(CISummaryTest, ReportWithoutAnyInput) {
  EXPECT_EQ(GenerateCISummary(nullptr, nullptr, nullptr, nullptr, nullptr, 9),
            kEmptyServices + "\n" + kEmptyTimers + "\n" + kRule + std::string(30, ' ') +
                "TEST SUMMARY\n" + kRule +
                "Tests total:       0\n"
                "Tests started:     0\n"
                "Tests passed:      0\n"
                "Tests failed:      0\n" +
                kRule + "\n" + kRule + std::string(30, ' ') + "CI RESULT\n" + kRule +
                "  Hooks:         0 (0 failed)\n"
                "  Services:      0 (0 failed)\n"
                "  Timers:        0 (0 failed)\n"
                "  Tests:         0 (0 failed)\n"
                "  Healthchecks:  0 (0 failed)\n"
                "\n"
                "  Status:        FAILED\n" +
                kRule);
}

// A run whose pre-service stage failed has a test tracker but no manager,
// scheduler or monitor: the tracker's own block with no tests.
TEST(CISummaryTest, ReportOfAFailedStageUsesTheTrackersBlock) {
  notify::TestTracker tracker;
  const std::string report = GenerateCISummary(nullptr, nullptr, &tracker, nullptr, nullptr, 4);
  // The tracker is asked for its block a second time here; the two texts can be equal because no
  // test message arrives in between. The totals equal a default CICounts, since a tracker without
  // tests adds nothing to them.
  EXPECT_EQ(report, kEmptyServices + "\n" + kEmptyTimers + "\n" + tracker.GenerateSummary() + "\n" +
                        formatOverallResult(CICounts{}, 4));
  // Both headings are tied to having rows, so an absent manager or scheduler must not leave a
  // heading with nothing below it.
  EXPECT_EQ(report.find("Service Results:"), std::string::npos);
  EXPECT_EQ(report.find("Timer Results:"), std::string::npos);
}

// Covers the eight states in one section, with and without a process where the row depends on it.
// The counts must add up to the total: 1 stopped, 2 starting, 2 running, 2 reloading, 2 stopping,
// 1 blocked and 3 failed make 13. The failed count takes in the killed "crash", which is listed
// below with exit code 0, whereas the blocked "gate" has a count of its own and no line under
// "Failed services:".
TEST(CISummaryTest, ServiceSectionRowsAndFailures) {
  ServiceReading r;
  // Given in name order, because the layout prints records as they come; sorting belongs to the
  // reading step.
  r.records = {
      Svc("api", State::kRunning, 41, 0, 2),
      Svc("batch", State::kFailed, 0, 3, 1, Errorf("%w", services::ErrCIRestartLimit())),
      Svc("cron", State::kFailed, 0, 1, 0),  // no error: the line ends with "times)"
      Svc("crash", State::kKilled, 0, 0, 0, NewError("killed by signal SIGSEGV")),
      Svc("gate", State::kBlocked),
      Svc("idle", State::kStopped, 0, 7, 4),
      Svc("launch", State::kStarting, 55),
      Svc("launch0", State::kStarting),
      Svc("leaving", State::kStopping, 56, 0, 1),
      Svc("leaving0", State::kStopping),
      Svc("reload", State::kReloading, 57),
      Svc("reload0", State::kReloading),
      Svc(std::string(30, 'x'), State::kRunning, 58),  // a longer name is not cut
  };
  // The total is kept apart from the records, since a manager may know a name that has no record.
  // Here the two are equal, so it has to be set by hand or the section would not say 13.
  r.names = static_cast<int>(r.records.size());

  // Names are padded to a common column and never cut: the name of 30 letters pushes the rest of
  // its row to the right and still keeps one space before the state. A starting row shows its PID
  // without an uptime, while stopping and reloading rows show both.
  EXPECT_EQ(formatServiceSummary(&r, kNow),
            kRule + std::string(28, ' ') + "SERVICE SUMMARY\n" + kRule +
                "Services total:     13\n"
                "Services stopped:   1\n"
                "Services starting:  2\n"
                "Services running:   2\n"
                "Services reloading: 2\n"
                "Services stopping:  2\n"
                "Services blocked:   1\n"
                "Services failed:    3\n"
                "\n"
                "Service Results:\n"
                "  ✓ api                       running   (PID 41, uptime 12.3s, restarts: 2)\n"
                "  ✗ batch                     failed    (exit code: 3, restarts: 1)\n"
                "  ✗ cron                      failed    (exit code: 1, restarts: 0)\n"
                "  ☠ crash                     killed    (signal: killed by signal SIGSEGV, "
                "restarts: 0)\n"
                "  ! gate                      blocked   (startup conditions are not met)\n"
                "  ? idle                      stopped   (exit code: 7, restarts: 4)\n"
                "  ? launch                    starting  (PID 55, restarts: 0)\n"
                "  ? launch0                   starting  (restarts: 0)\n"
                "  ? leaving                   stopping  (PID 56, uptime 12.3s, restarts: 1)\n"
                "  ? leaving0                  stopping  (restarts: 0)\n"
                "  ? reload                    reloading (PID 57, uptime 12.3s, restarts: 0)\n"
                "  ? reload0                   reloading (restarts: 0)\n"
                "  ✓ " +
                std::string(30, 'x') +
                " running   (PID 58, uptime 12.3s, restarts: 0)\n"
                "\n"
                "Failed services:\n"
                "  - batch: exit code 3 (restarted 1 times), error: exceeded CI restart limit\n"
                "  - cron: exit code 1 (restarted 0 times)\n"
                "  - crash: exit code 0 (restarted 0 times), error: killed by signal SIGSEGV\n" +
                kRule);
}

// A manager whose services are only registered: every name in byte order,
// upper case first, each "stopped"; no failure list.
TEST(CISummaryTest, ServiceSectionReadsTheManagerInByteOrder) {
  // The services are registered but not started, so no process runs and the states stay at
  // "stopped".
  auto mgr = services::NewManager(Background(), "/run", nullptr, nullptr, process::NewManager(),
                                  authtoken::NewRegistry());
  ASSERT_TRUE(mgr.ok()) << mgr.error().Text();
  // Registered in neither byte order nor its reverse, so the expected rows can't come from the
  // order of registration. Upper case sorts first because "Z" is 0x5A and "a" is 0x61.
  for (const char* name : {"beta", "alpha", "Zeta"}) {
    auto cfg = std::make_shared<config::ServiceConfig>();
    cfg->Name = name;
    cfg->Command = "/bin/true";
    (*mgr)->RegisterService(cfg);
  }
  const std::string out = GenerateServiceSummary(mgr->get());
  const std::string rows =
      "Service Results:\n"
      "  ? Zeta                      stopped   (exit code: 0, restarts: 0)\n"
      "  ? alpha                     stopped   (exit code: 0, restarts: 0)\n"
      "  ? beta                      stopped   (exit code: 0, restarts: 0)\n" +
      kRule;
  EXPECT_NE(out.find("Services total:     3\nServices stopped:   3\n"), std::string::npos) << out;
  // Stops the test before the subtraction below could wrap around: with a shorter output, substr
  // would throw and hide the text that explains the failure.
  ASSERT_GE(out.size(), rows.size());
  // Compares the tail of the section, which also proves that no "Failed services:" list stands
  // between the last row and the closing rule.
  EXPECT_EQ(out.substr(out.size() - rows.size()), rows) << out;
  EXPECT_EQ(countServices(mgr->get()), std::make_pair(3, 0));
  EXPECT_EQ(checkServiceFailures(mgr->get()), std::make_pair(false, false));
  // Two ways to a false answer: "alpha" has a record without a readiness error, and "missing" has
  // no record at all.
  EXPECT_FALSE(isServiceHealthFailure(mgr->get(), "alpha"));
  EXPECT_FALSE(isServiceHealthFailure(mgr->get(), "missing"));
}

// Leaves the trigger and start times at their zero value, which the rows print as "next: none" and
// "started: unknown"; a test that wants a time sets it afterwards.
timers::TimerState Tmr(std::string name, timers::State state, int64_t runs = 0, int64_t failed = 0,
                       int last_exit = 0) {
  timers::TimerState t;
  t.Name = std::move(name);
  t.State = state;
  t.TotalRuns = runs;
  t.FailedRuns = failed;
  t.LastExitCode = last_exit;
  return t;
}

// The list of failed timers goes by state, not by failed runs: "Backup" has one failed run but is
// active, so "clean" is the sole entry. The inactive "once" shows no run count, although it has
// made one run.
TEST(CISummaryTest, TimerSectionRowsAndFailures) {
  const WallTime next = kNow + seconds(90);
  const WallTime started = kNow - seconds(3);
  std::vector<timers::TimerState> states = {
      Tmr("Backup", timers::State::kActive, 2, 1),   Tmr("backup", timers::State::kActive),
      Tmr("clean", timers::State::kFailed, 3, 2, 4), Tmr("once", timers::State::kInactive, 1),
      Tmr("rotate", timers::State::kRunning, 5),     Tmr("sync", timers::State::kRunning),
  };
  // These indexes follow the order of the list above: 0 is "Backup" and 4 is "rotate". Their
  // neighbours "backup" and "sync" keep zero times, so both forms of the active and running rows
  // appear.
  states[0].NextTrigger = next;
  states[4].ActualStart = started;

  // The expected times go through the same formatter as the report, so this checks where a time
  // stands in the row and not how it is written.
  EXPECT_EQ(formatTimerSummary(states),
            kRule + std::string(29, ' ') + "TIMER SUMMARY\n" + kRule +
                "Timers total:    6\n"
                "Timers active:   2\n"
                "Timers running:  2\n"
                "Timers inactive: 1\n"
                "Timers failed:   1\n"
                "\n"
                "Timer Results:\n"
                "  ✓ Backup                    active    (next: " +
                FormatRFC3339(next) +
                ", runs: 2/1 failed)\n"
                "  ✓ backup                    active    (next: none, runs: 0/0 failed)\n"
                "  ✗ clean                     failed    (last exit: 4, runs: 3/2 failed)\n"
                "  ? once                      inactive  (no future triggers)\n"
                "  ✓ rotate                    running   (started: " +
                FormatRFC3339(started) +
                ", runs: 5/0 failed)\n"
                "  ✓ sync                      running   (started: unknown, runs: 0/0 failed)\n"
                "\n"
                "Failed timers:\n"
                "  - clean: last exit code 4 (3 runs, 2 failed)\n" +
                kRule);
}

// Which records fail the run, and which of those did not become ready. A
// killed service fails the run like a failed one; a blocked one too.
TEST(CISummaryTest, ServiceFailureChecks) {
  // Wrapped once, as "start service ...: <cause>", so that the check has to follow the error
  // chain; comparing the outermost error alone would miss it.
  const Error timeout = Errorf("start service %q: %w", "db", services::ErrStartTimeout());
  struct Case {
    const char* what;
    std::vector<ServiceInfo> records;
    int failed;
    bool any_failed, health;
  };
  // Besides the three readiness errors, the table holds near misses: an error made from plain
  // text, which must not match because errors are compared by identity, and a failed record with
  // no error, which still fails the run but is no readiness failure.
  const std::vector<Case> cases = {
      {"all running", {Svc("a", State::kRunning), Svc("b", State::kStopped)}, 0, false, false},
      {"restart limit",
       {Svc("a", State::kFailed, 0, 1, 3, Errorf("%w", services::ErrCIRestartLimit()))},
       1,
       true,
       false},
      {"start timeout",
       {Svc("a", State::kRunning), Svc("db", State::kFailed, 0, 0, 0, timeout)},
       1,
       true,
       true},
      {"notify closed",
       {Svc("a", State::kFailed, 0, 0, 0,
            Errorf("x: %w", services::ErrNotifyClosedWhileWaiting()))},
       1,
       true,
       true},
      {"stopped while waiting",
       {Svc("a", State::kFailed, 0, 0, 0, Errorf("x: %w", services::ErrStoppedWhileWaiting()))},
       1,
       true,
       true},
      {"same text, other error",
       {Svc("a", State::kFailed, 0, 0, 0, NewError("start timeout"))},
       1,
       true,
       false},
      {"blocked",
       {Svc("a", State::kBlocked, 0, 0, 0, Errorf("%w", services::ErrServiceConditionsNotMet()))},
       1,
       true,
       false},
      {"killed",
       {Svc("a", State::kKilled, 0, 0, 0, NewError("killed by signal SIGKILL"))},
       1,
       true,
       false},
      {"no error", {Svc("a", State::kFailed)}, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The total is the number of records whatever their state: "start timeout" has two records
    // with one failed, so the pair is (2, 1).
    EXPECT_EQ(countServiceRecords(c.records),
              std::make_pair(static_cast<int>(c.records.size()), c.failed));
    EXPECT_EQ(checkServiceRecords(c.records), std::make_pair(c.any_failed, c.health));
  }
}

// The number after label in text, or -1.
int CountAfter(const std::string& text, const std::string& label) {
  // A missing label gives -1, which no count can equal, so the comparison fails instead of passing
  // as 0. The conversion stops at the first character that is not a digit, so the text after the
  // number does no harm.
  size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + label.size()));
}

// Over every end state of a service, the SERVICE SUMMARY, the totals (CI
// RESULT, summary line, event) and the check that picks the exit code agree:
// what fails the run counts as failed everywhere, and the row keeps the
// state's own icon and word.
TEST(CISummaryTest, EveryCountAgreesWithTheExitCode) {
  const Error timeout = Errorf("start service %q: %w", "a", services::ErrStartTimeout());
  struct Case {
    ServiceInfo info;
    int section_failed, section_blocked;
    bool fails_run;
    std::string row;
  };
  // The state decides, not the exit code: the timed-out service has exit code 0 and still counts
  // as failed. Each row text is cut off where the rest adds nothing to the check.
  const std::vector<Case> cases = {
      {Svc("a", State::kRunning, 7), 0, 0, false, "✓ a                         running   (PID 7"},
      {Svc("a", State::kStopped), 0, 0, false,
       "? a                         stopped   (exit code: 0"},
      {Svc("a", State::kFailed, 0, 3, 0, NewError("exit status 3")), 1, 0, true,
       "✗ a                         failed    (exit code: 3"},
      {Svc("a", State::kFailed, 0, 0, 0, timeout), 1, 0, true,
       "✗ a                         failed    (exit code: 0"},
      {Svc("a", State::kKilled, 0, 0, 1, NewError("killed by signal killed")), 1, 0, true,
       "☠ a                         killed    (signal: killed by signal killed, restarts: 1)"},
      {Svc("a", State::kBlocked), 0, 1, true, "! a                         blocked   (startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(services::StateText(c.info.State)));
    // One name and one record, so the section's total and the pair from countServiceRecords both
    // speak of a single service.
    const ServiceReading r{1, {c.info}};
    const std::string section = formatServiceSummary(&r, kNow);
    EXPECT_EQ(CountAfter(section, "Services failed:    "), c.section_failed) << section;
    EXPECT_EQ(CountAfter(section, "Services blocked:   "), c.section_blocked) << section;
    // The list must appear exactly when the failed count is above zero. A blocked service fails
    // the run without it: its counts are 0 failed and 1 blocked, and no list is printed.
    EXPECT_EQ(section.find("Failed services:") != std::string::npos, c.section_failed > 0)
        << section;
    EXPECT_NE(section.find("  " + c.row), std::string::npos) << section;
    // The CI RESULT's failed services are the section's failed and blocked.
    EXPECT_EQ(countServiceRecords(r.records),
              std::make_pair(1, c.section_failed + c.section_blocked));
    // Looks at the first flag alone. The second would differ between the two failed rows, as the
    // time-out is a readiness failure and the exit status is not.
    EXPECT_EQ(checkServiceRecords(r.records).first, c.fails_run);
  }
}

// The counts differ from line to line where they can, so a value printed on the wrong line shows
// up. The passed tests stay at 0 here and leave no trace in the section.
TEST(CISummaryTest, OverallResult) {
  CICounts c;
  c.hooksTotal = 12;
  c.hooksFailed = 1;
  c.servicesTotal = 3;
  c.servicesFailed = 2;
  c.timersTotal = 4;
  c.timersFailed = 0;
  c.testsTotal = 10;
  c.testsFailed = 3;
  c.healthchecksTotal = 2;
  c.healthchecksFailed = 1;
  const std::string body =
      "  Hooks:         12 (1 failed)\n"
      "  Services:      3 (2 failed)\n"
      "  Timers:        4 (0 failed)\n"
      "  Tests:         10 (3 failed)\n"
      "  Healthchecks:  2 (1 failed)\n"
      "\n";
  const std::string head = kRule + std::string(30, ' ') + "CI RESULT\n" + kRule;
  // Code 0 prints PASSED even with failures in the counts above it: the section reports the
  // runner's decision and does not make one from the numbers.
  EXPECT_EQ(formatOverallResult(c, 0), head + body + "  Status:        PASSED\n" + kRule);
  for (int code : {1, 5, 9, 10}) {
    EXPECT_EQ(formatOverallResult(c, code), head + body + "  Status:        FAILED\n" + kRule);
  }
}

// Tests counted from the tracker: an incomplete test counts in the total
// only; the passed count is kept for the runner's event. Health checks from
// the monitor's tracker.
TEST(CISummaryTest, CountsFromTheOwners) {
  notify::TestTracker tracker;
  // Writing out std::pair for the first element gives the whole list its type; with bare braces
  // throughout, the loop would not compile.
  for (auto [action, name] : {std::pair{"pass", "a"}, {"fail", "b"}, {"start", "c"}}) {
    notify::TestMessage m;
    m.Type = "test";
    m.Action = action;
    m.Name = name;
    tracker.HandleTestMessage(m, std::nullopt);
  }
  health::Monitor monitor{health::MonitorConfig{}};
  // "20-bad" is recorded twice on purpose: results are counted, not distinct names, so one good
  // and two bad results give 3 with 2 failed.
  monitor.GetTracker().RecordResult("10-ok", true, milliseconds(5), Error());
  monitor.GetTracker().RecordResult("20-bad", false, milliseconds(5), NewError("exit 1"));
  monitor.GetTracker().RecordResult("20-bad", false, milliseconds(5), NewError("exit 1"));
  CICounts c = collectCICounts(nullptr, nullptr, &tracker, nullptr, &monitor);
  EXPECT_EQ(c.healthchecksTotal, 3);
  EXPECT_EQ(c.healthchecksFailed, 2);
  EXPECT_EQ(c.testsTotal, 3);
  EXPECT_EQ(c.testsPassed, 1);
  EXPECT_EQ(c.testsFailed, 1);
  // Goes through the full report as well, to show that the same totals reach the printed lines: 3
  // tests are shown with 1 failed, and the unfinished one is in the total alone.
  const std::string report = GenerateCISummary(nullptr, nullptr, &tracker, nullptr, &monitor, 7);
  EXPECT_NE(report.find("  Tests:         3 (1 failed)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  Healthchecks:  3 (2 failed)\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace hux::daemon
