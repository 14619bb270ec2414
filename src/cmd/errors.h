// The fixed errors of the command line, each recognised by identity anywhere
// in a chain of wrapped errors (hux::Is). Their texts stand alone when the
// error is not wrapped.
#pragma once

#include "base/error.h"

namespace hux::cmd {

const Error& ErrAPIError();             // "API error"
const Error& ErrRequestFailed();        // "request failed"
const Error& ErrResponseTooLarge();     // "response exceeds maximum size"
const Error& ErrConfigNotFound();       // "not found"
const Error& ErrUnhealthy();            // "unhealthy": exit 1, no error line
const Error& ErrConnectionFailed();     // "connection failed": exit 2
const Error& ErrInvalidLogLevel();      // "invalid command log level"
const Error& ErrInvalidEnvType();       // "invalid env type"
const Error& ErrSetEnvValueTooLarge();  // "set-env value exceeds maximum size"
const Error& ErrSetEnvRejected();       // "set-env rejected"
const Error& ErrInvalidTestAction();    // "invalid test action"
const Error& ErrTestMessageRejected();  // "test message rejected"

}  // namespace hux::cmd
