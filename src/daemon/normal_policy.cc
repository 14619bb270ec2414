// The normal mode's policy for the run's sequence (run_sequence.h): after the
// start-up the periodic health checks start and the main task waits until
// the daemon context ends (SIGTERM, SIGINT or a shutdown request through the
// API); then the ordered shutdown stops everything within its time-out.
//
// Its texts and switches: the pre-service hooks other than the test stages,
// exec mode, a stop request that ends the start-up after the configuration
// load or after the services (exit 0), and a shutdown whose stops are
// announced ("Stopping ...") and bounded by 5 s per server. The services
// stop in parallel, each stop time-out capped, within T; past T the run ends
// with 9.
#include <algorithm>
#include <chrono>

#include "daemon/endpoints.h"
#include "daemon/exit_codes.h"
#include "daemon/run_sequence.h"
#include "daemon/run_steps.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

class NormalPolicy final : public RunPolicy {
 public:
  const ModeTraits& Traits() const override {
    static const ModeTraits traits = {
        .subreaperWarning = "failed to set subreaper: %v",
        .startLine = "huxd %s starting (pid=%d)",
        .servicesSkippedLine =
            "%s set, skipping service startup (services registered but not started)",
        .stopRequestEndsStartUp = true,
        .runsExec = true,
        .limitsRestarts = false,
        .servesCIAPI = false,
        .shutdownRequestStopsAtOnce = false,
        .reportsFailedHookStages = false,
        .failureEndsTheRun = false,
        .endStyle = StopStyle{.announce = true,
                              .serverBound = kServerStopTimeout,
                              .quietServers = false,
                              .flushHealthEvents = false},
        .endProcessManagerBound = Duration::zero(),
    };
    return traits;
  }

  Error CheckServices(RunComponents&, bool) override { return Error(); }

  Error Operate(RunComponents& c) override {
    // The periodic health checks, and a first check now.
    startHealthMonitor(c.dctx, *c.monitor);
    // The main wait. From the line on, a stop request takes the ordered
    // shutdown (tests wait for it).
    c.Log().Debugf("Startup complete, waiting for a stop request");
    c.dctx.Done().Wait();
    return Error();
  }

  int Report(RunComponents&, int code) override { return code; }

  void BeginEnd(RunComponents& c, int stopped) override {
    c.Log().Infof("Shutdown initiated");
    json data = json::object();
    data["signal"] = "context_canceled";
    data["services_stopped"] = stopped;
    c.Emit("system.shutdown.initiated", events::kPhaseShutdown, std::move(data));
  }

  // The services stopped in parallel, each stop time-out capped; then their
  // supervision tasks, given at least a little time to finish.
  Error StopServicesAtEnd(RunComponents& c) override {
    auto log = c.Log();
    const Duration T = c.shutdownTimeout;
    const SteadyTime deadline = SaturatingAdd(std::chrono::steady_clock::now(), T);
    auto [ctx, cancel] = WithTimeout(WithoutCancel(c.dctx), T);
    c.services->StopAll(ctx, c.opts.EventCallback, true);
    cancel();
    Error result;
    if (std::chrono::steady_clock::now() > deadline) {
      log.Warnf("Shutdown exceeded %v timeout (services required force-kill)", T);
      result = WithExitCode(NewError("shutdown exceeded its timeout"), kExitShutdownTimeout);
    } else if (!c.services->WaitAll(deadline - std::chrono::steady_clock::now())) {
      log.Warnf("Some services did not stop within %v timeout", T);
      result = WithExitCode(NewError("services did not stop in time"), kExitShutdownTimeout);
    }
    const Duration monitor_wait =
        std::max(Duration(deadline - std::chrono::steady_clock::now()), MonitorWaitMin(c.opts));
    if (!c.services->WaitMonitors(monitor_wait)) {
      log.Warnf("Some service monitors did not complete within %v timeout",
                std::chrono::round<std::chrono::milliseconds>(monitor_wait));
    }
    return result;
  }

  void EndComplete(RunComponents& c, int) override { c.Log().Infof("huxd shutdown complete"); }
};

}  // namespace

int runNormalMode(const Context& ctx, modes::Mode mode, const Options& opts) {
  NormalPolicy policy;
  return RunDaemon(ctx, mode, opts, policy);
}

}  // namespace hux::daemon
