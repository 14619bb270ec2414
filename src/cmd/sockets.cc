/*
 * Resolves the client's socket paths, each through getSocketPathFromEnv, so the rule for overrides
 * lives in one place.
 */
#include "cmd/sockets.h"

#include <cstdlib>

#include "base/paths.h"
#include "cmd/huxd.h"

namespace hux::cmd {

std::string getSocketPathFromEnv(const char* env_name, const char* file_name) {
  const char* v = std::getenv(env_name);
  // The null test must come first, since getenv returns null for an unset variable; HUX_SOCKET= is
  // set but empty and falls through too.
  if (v != nullptr && *v != '\0') return v;
  return JoinPath(getRunDir(), file_name);
}

std::string getSocketPath() { return getSocketPathFromEnv("HUX_SOCKET", "huxd.sock"); }
std::string getHealthSocketPath() {
  return getSocketPathFromEnv("HUX_HEALTH_SOCKET", "huxd-health.sock");
}
std::string getNotifySocketPath() {
  return getSocketPathFromEnv("HUX_NOTIFY_SOCKET", "huxd-notify.sock");
}
std::string getCISocketPath() { return getSocketPathFromEnv("HUX_CI_SOCKET", "huxd-ci.sock"); }

}  // namespace hux::cmd
