// The fixed errors of unit-file loading.
#include "config/errors.h"

namespace hux::config {

// Each expansion defines one accessor around a function-local static. The Error is built on the
// first call, once even if several threads arrive together, and every later call returns a
// reference to that same object. Building it on demand also means code that runs during static
// initialisation of another source file can't see it before it exists.
#define HUX_CONFIG_ERROR(fn, text)         \
  const Error& fn() {                      \
    static const Error e = NewError(text); \
    return e;                              \
  }

// The texts hold no path or value; callers add those by wrapping with %w, as in: duplicate service
// name "web": a.yaml and b.yaml. Keep each name equal to its declaration in the header, since a
// mistyped one compiles here and leaves the declared function undefined at link time.
HUX_CONFIG_ERROR(ErrInvalidDuration, "invalid duration")
HUX_CONFIG_ERROR(ErrInvalidPercentage, "invalid percentage value")
HUX_CONFIG_ERROR(ErrPercentageRange, "percentage must be between 0 and 100")
HUX_CONFIG_ERROR(ErrEOF, "EOF")
HUX_CONFIG_ERROR(ErrMultipleDocuments, "decode YAML: multiple documents are not supported")
HUX_CONFIG_ERROR(ErrStatDirectory, "failed to stat directory")
HUX_CONFIG_ERROR(ErrWalkDirectory, "failed to walk directory")
HUX_CONFIG_ERROR(ErrDuplicateServiceName, "duplicate service name")
HUX_CONFIG_ERROR(ErrDuplicateTimerName, "duplicate timer name")
HUX_CONFIG_ERROR(ErrNotRegularFile, "not a regular file")
HUX_CONFIG_ERROR(ErrUnitFileTooLarge, "unit file too large")
HUX_CONFIG_ERROR(ErrUnsupportedAPIVersion, "unsupported apiVersion")
HUX_CONFIG_ERROR(ErrInvalidKind, "invalid kind")
HUX_CONFIG_ERROR(ErrNameRequired, "metadata.name is required")
HUX_CONFIG_ERROR(ErrInvalidResourceName, "invalid resource name")
HUX_CONFIG_ERROR(ErrCommandRequired, "spec.exec.command is required")
HUX_CONFIG_ERROR(ErrInvalidHookPattern, "invalid envAllowHookList pattern")
HUX_CONFIG_ERROR(ErrInvalidSysPattern, "invalid envAllowSysList pattern")
HUX_CONFIG_ERROR(ErrWorkingDir, "workingDir must exist and be a directory")
HUX_CONFIG_ERROR(ErrInvalidServiceCondition, "invalid service condition")
HUX_CONFIG_ERROR(ErrInvalidRestartPolicy, "invalid restart policy")
HUX_CONFIG_ERROR(ErrInvalidNotifyType, "invalid notifyType")
HUX_CONFIG_ERROR(ErrInvalidLogLevel, "invalid config log level")
HUX_CONFIG_ERROR(ErrRestartDelayOrder, "restartDelay must be <= restartDelayMax")
HUX_CONFIG_ERROR(ErrQueueDepth, "behavior.queueDepth must be >= 0")
HUX_CONFIG_ERROR(ErrScheduleRequired, "at least one schedule option required")
HUX_CONFIG_ERROR(ErrInvalidCalendar, "invalid calendar expression")
HUX_CONFIG_ERROR(ErrMaxInstances, "behavior.maxInstances must be >= 1")

#undef HUX_CONFIG_ERROR

}  // namespace hux::config
