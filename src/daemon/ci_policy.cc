// The CI mode's policy for the run's sequence (run_sequence.h): one
// verification run for a build pipeline. The sequence builds the same pieces
// in the same order; the CI mode runs every hook stage (the test stages
// too), gives the services its restart limit, waits until they are stable
// and checks them, serves the CI API beside the main one, never starts the
// health monitor's periodic loop, and then runs the "tests" stage, one
// health check and a check of the timers. It prints the CI report
// (ci_summary.h) and ends with an exit code that says what failed.
//
// It never waits for a signal: a SIGTERM or SIGINT ends the daemon context,
// every later wait returns at once and the run ends through the first check
// that fails. Once the service manager exists every way out is the run's own
// end: the report, then the fast teardown with short bounds (servers 2 s
// each, the services stopped one by one with their own stop time-outs and
// what is left of their groups killed, the process manager 2 s), then
// "system.shutdown.complete". A shutdown request through the API stops the
// process manager and ends the daemon context at once.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/ci_summary.h"
#include "daemon/ci_waits.h"
#include "daemon/exit_codes.h"
#include "daemon/hookstages.h"
#include "daemon/run_sequence.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

// The fast teardown's bounds.
constexpr Duration kServerStop = std::chrono::seconds(2);
constexpr Duration kProcessManagerStop = std::chrono::seconds(2);
constexpr Duration kGroupKillPause = std::chrono::milliseconds(100);
constexpr Duration kMonitorWait = std::chrono::seconds(2);

json TestsPhase(std::optional<bool> passed = std::nullopt) {
  json data = json::object();
  data["phase"] = "tests";
  if (passed) data["passed"] = *passed;
  return data;
}

class CIPolicy final : public RunPolicy {
 public:
  const ModeTraits& Traits() const override {
    static const ModeTraits traits = {
        .subreaperWarning = "failed to set subreaper during CI initialization: %v",
        .startLine = "huxd %s starting in CI mode (pid=%d)",
        .servicesSkippedLine = "%s set in CI mode, skipping service startup",
        .stopRequestEndsStartUp = false,
        // Positional arguments only keep the services from starting.
        .runsExec = false,
        .limitsRestarts = true,
        .servesCIAPI = true,
        .shutdownRequestStopsAtOnce = true,
        .reportsFailedHookStages = true,
        .failureEndsTheRun = true,
        .endStyle = StopStyle{.announce = false,
                              .serverBound = kServerStop,
                              .quietServers = true,
                              .flushHealthEvents = true},
        .endProcessManagerBound = kProcessManagerStop,
    };
    return traits;
  }

  // The services, once started, are waited for until they are stable; a
  // failed one ends the run. The second look also counts a service that the
  // restart limit stopped since, and comes when none was started too.
  Error CheckServices(RunComponents& c, bool started) override {
    if (started) {
      if (c.opts.CIMaxRestarts > 0 && !c.services->GetServiceNames().empty()) {
        waitForCIServicesStable(c.dctx, *c.services);
      }
      if (Error err = ServiceFailure(c, checkServiceFailures(c.services.get()),
                                     "One or more services failed to start")) {
        return err;
      }
    }
    return ServiceFailure(c, checkServiceFailures(c.services.get()),
                          "One or more services failed during CI startup (restart limit exceeded)");
  }

  Error Operate(RunComponents& c) override {
    // The "tests" stage; its hooks report their results through the CI API.
    c.Log().Infof("CI mode: executing tests.d hooks");
    c.Emit("system.phase.start", events::kPhaseTests, TestsPhase());
    if (Error err = runHookStage(c.dctx, *c.executor, std::string(hooks::kStageTests), c.opts)) {
      c.Log().Errorf("CI mode: tests.d hooks failed: %v", err);
      c.Emit("system.phase.complete", events::kPhaseTests, TestsPhase(false));
      return WithExitCode(err, kExitTestsFailed);
    }
    c.Emit("system.phase.complete", events::kPhaseTests, TestsPhase(true));
    if (c.Tracker() && c.Tracker()->HasFailures()) {
      c.Log().Errorf("CI mode: tests reported failed or incomplete results");
      return WithExitCode(NewError("tests reported failed or incomplete results"),
                          kExitTestsFailed);
    }
    // A service that ended during the tests fails the run here, with the
    // code that says so (a failed one would only block the check run).
    if (Error err = ServiceFailure(c, checkServiceRecords(ReadServices(*c.services).records),
                                   kFailedDuringTheRun)) {
      return err;
    }

    // One health check run, bounded as every other: a hook that hangs is
    // killed and fails the run instead of holding it for ever.
    c.Log().Infof("CI mode: executing healthcheck.d hooks");
    {
      auto [healthy, err] = c.monitor->RunOnceBounded(c.dctx);
      if (err || !healthy) {
        c.Log().Errorf("CI mode: healthcheck failed: %v", err);
        return WithExitCode(err ? err : NewError("healthcheck failed"), kExitHealthcheckFailed);
      }
    }

    c.Log().Infof("CI mode: all tests and healthchecks passed");
    return CheckTimers(c);
  }

  // The report, its summary line and the "ci.summary" event, all over one
  // reading. The reading of the services has the last word on a run that has
  // passed so far: a service that ended during the check run or the wait for
  // the timers fails it.
  int Report(RunComponents& c, int code) override {
    const CIReading reading = ReadCIInputs(c.services.get(), c.timers.get(), c.Tracker(),
                                           c.executor.get(), c.monitor.get());
    if (code == 0 && reading.services) {
      code = ExitCodeOf(
          ServiceFailure(c, checkServiceRecords(reading.services->records), kFailedDuringTheRun));
    }
    const std::string report = formatCISummary(reading, std::chrono::system_clock::now(), code);
    if (report.empty()) return code;
    // A report of many lines, logged as one message and laid out as written:
    // its names and errors were escaped as they were put in.
    c.Log().Joined(quillet::Level::kNotice, "", "CI Summary:\n" + report);

    const CICounts& n = reading.counts;
    c.Log().Infof(
        "CI summary: %d services (%d failed), %d timers (%d failed), %d tests (%d failed), %d "
        "hooks (%d failed), %d healthchecks (%d failed)",
        n.servicesTotal, n.servicesFailed, n.timersTotal, n.timersFailed, n.testsTotal,
        n.testsFailed, n.hooksTotal, n.hooksFailed, n.healthchecksTotal, n.healthchecksFailed);
    json data = json::object();
    data["services_total"] = n.servicesTotal;
    data["services_failed"] = n.servicesFailed;
    data["timers_total"] = n.timersTotal;
    data["timers_failed"] = n.timersFailed;
    data["tests_total"] = n.testsTotal;
    data["tests_failed"] = n.testsFailed;
    data["tests_passed"] = n.testsPassed;
    data["hooks_total"] = n.hooksTotal;
    data["hooks_failed"] = n.hooksFailed;
    data["healthchecks_total"] = n.healthchecksTotal;
    data["healthchecks_failed"] = n.healthchecksFailed;
    data["passed"] = code == 0;
    data["exit_code"] = code;
    c.Emit("ci.summary", events::kPhaseShutdown, std::move(data));
    return code;
  }

  void BeginEnd(RunComponents& c, int) override { c.Log().Infof("CI mode: cleaning up"); }

  // Each service with its own stop time-out, one after the other; then what
  // is left of their process groups.
  Error StopServicesAtEnd(RunComponents& c) override {
    auto log = c.Log();
    log.Infof("CI mode: terminating services immediately");
    const std::vector<std::string> names = c.services->GetServiceNames();
    for (const std::string& name : names) {
      if (!c.services->GetInfo(name)) continue;
      // The result shows in the service's record.
      (void)c.services->StopService(c.dctx, name, c.opts.EventCallback, false);
    }
    c.dctx.Done().WaitFor(kGroupKillPause);
    for (const std::string& name : names) {
      std::optional<services::ServiceInfo> info = c.services->GetInfo(name);
      if (info && info->PID > 0) {
        c.processMgr->KillProcessGroupAndSettle(c.dctx, info->PID, "ci-immediate-shutdown");
      }
    }
    if (!c.services->WaitMonitors(kMonitorWait)) {
      log.Warnf("CI mode: some service monitors did not complete within timeout");
    }
    log.Infof("CI mode: all services terminated");
    return Error();
  }

  void EndComplete(RunComponents& c, int code) override {
    if (code == 0) c.Log().Infof("CI mode: huxd shutdown complete");
  }

 private:
  static constexpr const char* kFailedDuringTheRun =
      "One or more services failed during the CI run";

  // Nothing while no service has failed, been killed or been blocked (the
  // pair of checkServiceFailures); otherwise 6 when one never became ready,
  // else 5 after failed_line, each after its ERROR line.
  static Error ServiceFailure(RunComponents& c, std::pair<bool, bool> failed_health,
                              const char* failed_line) {
    auto [failed, health] = failed_health;
    if (health) {
      c.Log().Errorf("One or more services failed to reach healthy state within timeout");
      return WithExitCode(NewError("a service did not become ready"), kExitServiceNotReady);
    }
    if (failed) {
      c.Log().Errorf(failed_line);
      return WithExitCode(NewError("a service failed"), kExitServiceFailed);
    }
    return Error();
  }

  // The timers' start-up runs, then their results.
  static Error CheckTimers(RunComponents& c) {
    if (c.timers && c.timers->HasTimers() && !waitForCITimersStable(c.dctx, *c.timers)) {
      c.Log().Errorf("CI mode: timers did not settle before the verification deadline");
      return WithExitCode(NewError("timers did not settle"), kExitTimerFailed);
    }
    if (countTimers(c.timers.get()).second > 0) {
      c.Log().Errorf("One or more timers failed during CI execution");
      return WithExitCode(NewError("a timer failed"), kExitTimerFailed);
    }
    return Error();
  }
};

}  // namespace

int runCIMode(const Context& ctx, modes::Mode mode, const Options& opts) {
  // A no-op after Run, which has filled them already.
  const Options filled = opts.WithDefaults();
  CIPolicy policy;
  return RunDaemon(ctx, mode, filled, policy);
}

}  // namespace hux::daemon
