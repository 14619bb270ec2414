// The daemon's run, the same for the normal and the CI mode: one start-up
// sequence that builds the components in a fixed order on the main thread,
// and one teardown that stops them again in reverse order. What sets the CI
// mode apart is a RunPolicy handed to the sequence, never a second copy of
// it.
//
// Start-up, in this order (the exit code of a failing step in brackets):
//   1. signal handling: the daemon context, which SIGTERM or SIGINT ends;
//   2. the process manager, the only spawner and reaper [3];
//   3. the run's token registry; the daemon asks to be child subreaper (a
//      failure only warns);
//   4. the pid file [3];
//   5. "system.startup" and the start lines;
//   6. the supervisor notifier (a failure only warns);
//   7. the configuration [2]; a stop request ends the start-up here when
//      the policy says so [0];
//   8. the hook notify socket [3];
//   9. the hook runner [1];
//  10. the hook set-env API [3], which lives only while the pre-service
//      hook stages run [4];
//  11. exec mode, when the policy runs it: the exec [1];
//  12. the service manager with every service registered [1];
//  13. the syslog receiver [3], before the services, so that their first
//      lines reach it;
//  14. the services, one after the other in name order (none when they are
//      disabled), then the policy's check of them; a stop request ends the
//      start-up here when the policy says so [0];
//  15. the timer scheduler [1];
//  16. the health monitor and its endpoint [3];
//  17. the full state provider, the main API server [3] and, when the
//      policy serves it, the CI API server [3]; from here set-env is refused
//      and a shutdown request through the API ends the run.
// Then the policy's own part of the run (Operate) until the run ends.
//
// Teardown: every step that starts something pushes its stop onto one list
// (teardown.h) as soon as the start has succeeded. However the run ends, it
// ends by unwinding that list: a failed step with Ending::kStartupFailed, a
// stop request while the services started with kStartupCanceled, and the
// run's own end (the policy's part has returned, or a failure that the
// policy ends like the run) with kEnd. Except for a failed start-up, the
// stops are framed.
//
// The end of a run, in this order (the steps of the start-up that did not
// run have nothing to stop):
//   1. at kEnd: the policy's report, its first lines and STOPPING=1 to the
//      supervisor;
//   2. the API servers, the health monitor and the timer scheduler (timer
//      runs get SIGTERM at once);
//   3. the services, in the policy's order, each with its stop time-out
//      (capped by the shutdown's); from each stop's SIGTERM on, the
//      service's output pipes are read whatever the log's room, into the
//      output loop's stopping budget (process/output_loop.h), so that no
//      stop waits for the log;
//   4. the process manager: SIGTERM to every group still tracked, SIGKILL
//      after its bound. Then the log's end has one deadline
//      (quillet::EndDeadline, made here, once), which every step below draws
//      from: the end of the children's output (process::Manager::EndOutput)
//      hands what the pipes and the budget hold to the log's writer at the
//      reader's pace until only the writer's share is left, then gives up on
//      the rest, oldest first, counted in one line per stream ("log: gave up
//      on %d lines of %s %s at the end"), each stream's last line kept (cut
//      at a few KiB), and each run's stop line follows its output;
//   5. the syslog receiver, the hook runner and the rest, down to the
//      supervisor notifier; "system.shutdown.complete"; at kEnd the
//      policy's last line ("huxd shutdown complete");
//   6. on every way out, the pid file, the process manager (done already)
//      and the signal handling;
//   7. the log writer's drain by the same deadline (quillet::DrainStderr):
//      at it, everything but a small reserve of the daemon's own last lines
//      is given up on and counted, every count ahead of the last line.
// Every wait on this way is bounded: the stops by their time-outs, the
// log's end by its one deadline.
#pragma once

#include <memory>
#include <string>

#include "api/server.h"
#include "authtoken/authtoken.h"
#include "base/context.h"
#include "base/error.h"
#include "config/types.h"
#include "daemon/endpoints.h"
#include "daemon/options.h"
#include "daemon/pidfile.h"
#include "daemon/state_provider.h"
#include "daemon/teardown.h"
#include "events/events.h"
#include "health/http.h"
#include "health/monitor.h"
#include "hooks/executor.h"
#include "modes/modes.h"
#include "notify/socket.h"
#include "notify/tracker.h"
#include "process/manager.h"
#include "quillet/quillet.h"
#include "sdnotify/notifier.h"
#include "services/manager.h"
#include "signals/handler.h"
#include "syslog/server.h"
#include "timers/scheduler.h"

namespace hux::daemon {

// The end of a start-up that a stop request cut short; it ends the run with
// exit code 0. "startup canceled"
const Error& ErrStartupCanceled();

// What the start-up has made so far, for the sequence and its policy. Each
// member is absent (or empty) until its step has succeeded. Used on the main
// thread only.
struct RunComponents {
  RunComponents(const Options& o, modes::Mode m);

  const Options& opts;
  // The detected mode; services disabled in exec mode.
  const modes::Mode mode;
  // T: the bound of the services' stop at a shutdown.
  const Duration shutdownTimeout;

  std::unique_ptr<signals::Handler> signalHandler;
  Context dctx;  // the daemon context
  CancelFunc cancel;
  std::shared_ptr<process::Manager> processMgr;
  std::shared_ptr<authtoken::Registry> registry;
  std::unique_ptr<PIDFile> pidFile;
  sdnotify::Notifier notifier;
  config::LoadResult load;  // its timers move into the scheduler when it is made
  // The hook notify socket; it owns the run's test tracker.
  std::shared_ptr<notify::Socket> notifySocket;
  std::shared_ptr<hooks::Executor> executor;
  std::unique_ptr<api::Server> setEnvAPI;
  std::shared_ptr<services::Manager> services;
  std::unique_ptr<syslog::Server> syslog;
  std::shared_ptr<timers::Scheduler> timers;
  std::shared_ptr<health::Monitor> monitor;
  std::unique_ptr<health::HTTPServer> healthEndpoint;
  std::shared_ptr<stateProviderImpl> provider;
  std::unique_ptr<api::Server> mainAPI;
  std::unique_ptr<api::Server> ciAPI;

  quillet::Entry Log() const { return quillet::FromContext(dctx); }
  // An event to Options::EventCallback, when set.
  void Emit(const char* type, const char* phase,
            nlohmann::ordered_json data = nlohmann::ordered_json::object()) const;
  // The test tracker of the run, or null before the hook notify socket.
  const notify::TestTracker* Tracker() const;
};

// How one mode differs from the other: fixed texts and switches, read by the
// sequence, and the places where the mode acts on its own.
struct ModeTraits {
  // The WARN line of a failed subreaper request (with the error).
  const char* subreaperWarning;
  // The INFO start line (with the version and the process ID).
  const char* startLine;
  // The INFO line of disabled services (with "HUX_DISABLE_SERVICES").
  const char* servicesSkippedLine;
  // A stop request ends the start-up after the configuration load and
  // after the services, with exit code 0.
  bool stopRequestEndsStartUp;
  // Options::ExecMode replaces the daemon with its command after the hooks.
  bool runsExec;
  // The service manager gets Options::CIMaxRestarts as its restart limit.
  bool limitsRestarts;
  // The CI API server listens beside the main one.
  bool servesCIAPI;
  // A shutdown request through the API stops the process manager, ends the
  // daemon context and stops the signal handling at once, instead of only
  // ending the daemon context.
  bool shutdownRequestStopsAtOnce;
  // The policy reports a failed pre-service hook stage (Report).
  bool reportsFailedHookStages;
  // Once the service manager exists, a failure ends the run as its own end
  // (kEnd, with Report), not as a failed start-up.
  bool failureEndsTheRun;
  // How the endpoints stop at the run's end.
  StopStyle endStyle;
  // The bound of the process manager's stop right after the services at the
  // run's end; 0 means T.
  Duration endProcessManagerBound;
};

class RunPolicy {
 public:
  virtual ~RunPolicy() = default;

  virtual const ModeTraits& Traits() const = 0;

  // After the services step (started: whether services were started): an
  // error with an exit code ends the run.
  virtual Error CheckServices(RunComponents& c, bool started) = 0;
  // The mode's own part, once the start-up is complete; returns when the run
  // is to end: nothing, or an error with the exit code.
  virtual Error Operate(RunComponents& c) = 0;
  // Before the run's own end, and after a failed pre-service hook stage when
  // the traits say so; returns the run's exit code (code, unless the policy
  // finds more).
  virtual int Report(RunComponents& c, int code) = 0;
  // The first lines of the run's own end; stopped: the services that hold a
  // process.
  virtual void BeginEnd(RunComponents& c, int stopped) = 0;
  // Stops the services at the run's own end; an error carries the exit code
  // that the run then ends with.
  virtual Error StopServicesAtEnd(RunComponents& c) = 0;
  // The last line of the run's own end, which ends with code.
  virtual void EndComplete(RunComponents& c, int code) = 0;
};

// Runs the start-up sequence, the policy's part and the teardown; returns
// the exit code. ctx carries the logging settings; opts has its defaults
// filled; mode is the detected mode, or kDisableServices in exec mode.
int RunDaemon(const Context& ctx, modes::Mode mode, const Options& opts, RunPolicy& policy);

// The runners Run hands over to outside pass-through mode: RunDaemon with
// the normal mode's policy (normal_policy.cc) or the CI mode's
// (ci_policy.cc).
int runNormalMode(const Context& ctx, modes::Mode mode, const Options& opts);
int runCIMode(const Context& ctx, modes::Mode mode, const Options& opts);

}  // namespace hux::daemon
