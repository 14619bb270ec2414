// Defaults of a service record and the base child environment.
#include <chrono>

#include "config/types.h"

namespace hux::config {

using namespace std::chrono_literals;

// Runs after the checks in validateService. Every test reads zero or empty as not given, so a
// written 0s timeout ends up as the default too.
void ServiceConfig::ApplyDefaults() {
  if (Restart.empty()) Restart = "never";
  if (StartTimeout == Duration::zero()) StartTimeout = 30s;
  if (StopTimeout == Duration::zero()) StopTimeout = 8s;
  if (NotifyType.empty()) NotifyType = "none";
  if (WatchdogTimeout == Duration::zero()) WatchdogTimeout = 30s;
  if (RestartDelay == Duration::zero()) RestartDelay = 1s;
  // validateRestartDelays compares the delays before this runs and repeats 1s and 60s, so change
  // both places together.
  if (RestartDelayMax == Duration::zero()) RestartDelayMax = 60s;
  if (RestartDelayReset == Duration::zero()) RestartDelayReset = 300s;
  if (LogLevel.empty()) LogLevel = "info";
}

std::map<std::string, std::string> DefaultEnv() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}};
}

std::vector<std::string> DefaultEnvSlice() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
}

}  // namespace hux::config
