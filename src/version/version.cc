#include "version/version.h"

// The values come from the build (src/version/CMakeLists.txt); the fallbacks
// keep a build without them working.
#ifndef HUX_BUILD_VERSION
#define HUX_BUILD_VERSION "unknown"
#endif
#ifndef HUX_BUILD_COMMIT
#define HUX_BUILD_COMMIT "unknown"
#endif
#ifndef HUX_BUILD_BRANCH
#define HUX_BUILD_BRANCH "unknown"
#endif
#ifndef HUX_BUILD_DATE
#define HUX_BUILD_DATE "unknown"
#endif

namespace hux::version {

const char* const Version = HUX_BUILD_VERSION;
const char* const Commit = HUX_BUILD_COMMIT;
const char* const Branch = HUX_BUILD_BRANCH;
const char* const BuildDate = HUX_BUILD_DATE;

}  // namespace hux::version
