// This build has neither the normal nor the CI runner: each says so and
// fails. The runners replace this file.
#include "daemon/runners.h"
#include "quillet/quillet.h"

namespace hux::daemon {

int runNormalMode(const Context& ctx, modes::Mode, const Options&) {
  quillet::FromContext(ctx).Errorf("normal mode is not available in this build");
  return 1;
}

int runCIMode(const Context& ctx, modes::Mode, const Options&) {
  quillet::FromContext(ctx).Errorf("CI mode is not available in this build");
  return 1;
}

}  // namespace hux::daemon
