// This build has no CI runner: it says so and fails.
#include "daemon/runners.h"
#include "quillet/quillet.h"

namespace hux::daemon {

int runCIMode(const Context& ctx, modes::Mode, const Options&) {
  quillet::FromContext(ctx).Errorf("CI mode is not available in this build");
  return 1;
}

}  // namespace hux::daemon
