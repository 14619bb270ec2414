/*
 * Defines each fixed error as a function that returns a reference to one static object, so
 * repeated calls give the same error for comparison by identity.
 */
#include "cmd/errors.h"

namespace hux::cmd {

// The static is built on the first call, once even with several threads, so code that runs during
// static initialization can use it too.
#define HUX_SENTINEL(name, text)              \
  const Error& name() {                       \
    static const Error kErr = NewError(text); \
    return kErr;                              \
  }

HUX_SENTINEL(ErrAPIError, "API error")
HUX_SENTINEL(ErrRequestFailed, "request failed")
HUX_SENTINEL(ErrResponseTooLarge, "response exceeds maximum size")
HUX_SENTINEL(ErrConfigNotFound, "not found")
HUX_SENTINEL(ErrUnhealthy, "unhealthy")
HUX_SENTINEL(ErrConnectionFailed, "connection failed")
HUX_SENTINEL(ErrInvalidLogLevel, "invalid command log level")
HUX_SENTINEL(ErrInvalidEnvType, "invalid env type")
HUX_SENTINEL(ErrSetEnvValueTooLarge, "set-env value exceeds maximum size")
HUX_SENTINEL(ErrSetEnvRejected, "set-env rejected")
HUX_SENTINEL(ErrInvalidTestAction, "invalid test action")
HUX_SENTINEL(ErrTestMessageRejected, "test message rejected")

#undef HUX_SENTINEL

}  // namespace hux::cmd
