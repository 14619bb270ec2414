// The fixed errors of unit-file loading. Each is one value, recognised with
// hux::Is() through every layer of wrapping; the texts are the daemon's own.
#pragma once

#include "base/error.h"

namespace hux::config {

// Text forms.
const Error& ErrInvalidDuration();    // "invalid duration"
const Error& ErrInvalidPercentage();  // "invalid percentage value"
const Error& ErrPercentageRange();    // "percentage must be between 0 and 100"

// Decoding and discovery.
const Error& ErrEOF();                   // "EOF": the file holds no document
const Error& ErrMultipleDocuments();     // "decode YAML: multiple documents are not supported"
const Error& ErrStatDirectory();         // "failed to stat directory"
const Error& ErrWalkDirectory();         // "failed to walk directory"
const Error& ErrDuplicateServiceName();  // "duplicate service name"
const Error& ErrDuplicateTimerName();    // "duplicate timer name"
const Error& ErrNotRegularFile();        // "not a regular file"
const Error& ErrUnitFileTooLarge();      // "unit file too large"

// Validation.
const Error& ErrUnsupportedAPIVersion();    // "unsupported apiVersion"
const Error& ErrInvalidKind();              // "invalid kind"
const Error& ErrNameRequired();             // "metadata.name is required"
const Error& ErrInvalidResourceName();      // "invalid resource name"
const Error& ErrCommandRequired();          // "spec.exec.command is required"
const Error& ErrInvalidHookPattern();       // "invalid envAllowHookList pattern"
const Error& ErrInvalidSysPattern();        // "invalid envAllowSysList pattern"
const Error& ErrWorkingDir();               // "workingDir must exist and be a directory"
const Error& ErrInvalidServiceCondition();  // "invalid service condition"
const Error& ErrInvalidRestartPolicy();     // "invalid restart policy"
const Error& ErrInvalidNotifyType();        // "invalid notifyType"
const Error& ErrInvalidLogLevel();          // "invalid config log level"
const Error& ErrRestartDelayOrder();        // "restartDelay must be <= restartDelayMax"
const Error& ErrQueueDepth();               // "behavior.queueDepth must be >= 0"
const Error& ErrScheduleRequired();         // "at least one schedule option required"
const Error& ErrInvalidCalendar();          // "invalid calendar expression"
const Error& ErrMaxInstances();             // "behavior.maxInstances must be >= 1"

}  // namespace hux::config
