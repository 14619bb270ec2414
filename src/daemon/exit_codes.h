// The daemon's exit codes: one table for every runner. Run returns one of
// these (pass-through mode aside, which returns its command's own status).
//
// A step of the run that fails says how the run ends: its error carries the
// exit code (WithExitCode), and the runner ends with ExitCodeOf that error.
// The code travels with the error as it gains context, so no step returns a
// bare number beside its result.
#pragma once

#include "base/error.h"

namespace hux::daemon {

enum ExitCode : int {
  // Success, a clean shutdown, or a stop request that ended the start-up
  // after the configuration load or after the services.
  kExitSuccess = 0,
  // A core component (hook runner, service manager, timer scheduler) could
  // not be made, or exec mode failed.
  kExitComponentFailed = 1,
  // The configuration has errors.
  kExitConfigInvalid = 2,
  // The process manager, the pid file, a socket or a server could not be
  // set up.
  kExitSetupFailed = 3,
  // A pre-service hook stage failed, or the daemon context ended during the
  // pre-service hooks.
  kExitHookStageFailed = 4,
  // CI mode: a service failed, was killed or was blocked.
  kExitServiceFailed = 5,
  // CI mode: a service did not become ready.
  kExitServiceNotReady = 6,
  // CI mode: the tests stage failed, or a test failed or stayed incomplete.
  kExitTestsFailed = 7,
  // CI mode: the health check failed.
  kExitHealthcheckFailed = 8,
  // The ordered shutdown passed its time-out.
  kExitShutdownTimeout = 9,
  // CI mode: a timer failed, or the timers did not settle.
  kExitTimerFailed = 10,
};

// err as an error that ends the run with code: it reads like err and is err
// by identity (Is). The absent error stays absent.
Error WithExitCode(Error err, ExitCode code);

// The exit code err carries, the outermost one when it carries several: 0
// for the absent error, kExitComponentFailed for an error that carries none.
int ExitCodeOf(const Error& err);

}  // namespace hux::daemon
