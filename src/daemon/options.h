// The daemon's run settings. Run works on its own copy of an Options record
// and never changes the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "events/events.h"
#include "modes/modes.h"

namespace hux::daemon {

// Build identity, only logged.
struct VersionInfo {
  std::string Version;
  std::string Commit;
  std::string Branch;
  std::string BuildDate;
};

struct Options {
  std::string ConfigDir;  // unit files and hook directories
  std::string RunDir;     // pid file and sockets
  // Bound of the ordered shutdown; 0 means 10 s (applied by the runners).
  Duration ShutdownTimeout{0};
  bool CIMode = false;        // the one-shot CI runner instead of the normal one
  int64_t CIMaxRestarts = 0;  // restart limit per service in CI mode
  bool Debug = false;         // log at DEBUG
  std::string HealthSocketPath;
  std::string SyslogSocketPath;
  std::string CISocketPath;
  // Receives every event of the run; may be empty.
  events::EventCallback EventCallback;
  // The positional command (exec and pass-through modes).
  std::vector<std::string> Args;
  // Consulted instead of the process environment for mode detection,
  // HUX_DEBUG, HUX_CI_SOCKET and the system environment of services and
  // timers; absent means the process environment.
  std::optional<modes::EnvMap> Env;
  // Run the pre-service hooks, then replace the daemon with Args.
  bool ExecMode = false;
  VersionInfo Version;

  // Settings of the ordered shutdown that tests shorten; 0 means the
  // default. The daemon command never sets them.
  // The cap on each service's own stop time-out during the shutdown (8 s).
  Duration ServiceStopCap{0};
  // The least time given to the services' supervision tasks to finish (2 s).
  Duration MonitorWaitMin{0};

  // A copy with the defaults filled in: ConfigDir "/etc/hux", RunDir "/run",
  // the health socket RunDir/huxd-health.sock, the syslog socket "/dev/log"
  // when RunDir is exactly "/run" and RunDir/dev-log.sock otherwise, the CI
  // socket from HUX_CI_SOCKET (Env when non-empty there, else the process
  // environment when non-empty) or RunDir/huxd-ci.sock, and in CI mode a
  // restart limit of 3 in place of 0. Values already set stay.
  Options WithDefaults() const;

  // A copy whose directories and socket paths are absolute and lexically
  // cleaned, each relative one taken from the daemon's working directory.
  // Hooks and services run in directories of their own, so every path the
  // daemon hands on must not depend on where it was started. Call it after
  // WithDefaults: the syslog socket's "/run" rule looks at RunDir as given.
  // Fails only when a path is relative and the working directory cannot be
  // read, or a path holds a NUL byte.
  Result<Options> WithAbsolutePaths() const;
};

// The value of name in env when it is set and non-empty there, else in the
// process environment; empty when neither has one.
std::string LookupEnv(const std::optional<modes::EnvMap>& env, std::string_view name);

}  // namespace hux::daemon
