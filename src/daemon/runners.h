// The runners Run hands over to outside pass-through mode. Each returns the
// daemon's exit code. ctx carries the logging settings; opts has its defaults
// filled; mode is the detected mode, or kDisableServices in exec mode.
#pragma once

#include "base/context.h"
#include "daemon/options.h"
#include "modes/modes.h"

namespace hux::daemon {

int runNormalMode(const Context& ctx, modes::Mode mode, const Options& opts);
int runCIMode(const Context& ctx, modes::Mode mode, const Options& opts);

}  // namespace hux::daemon
