// Records that the service manager fills and the control API (and the timer
// scheduler, for EnvironmentBreakdown) hands out. Header-only and free of any
// dependency on the manager itself, so readers of these records never link
// the service manager: only the standard library and base/time.h.
#pragma once

#include <map>
#include <string>

#include "base/time.h"

namespace hux::services {

// The layers of a child's environment, kept apart. Each map is owned by the
// holder of the record. Combined is what the child gets from the four layers
// (later layers win: Hook over System over Static over Defaults), without the
// entries the start path appends per run (WATCHDOG_USEC, NOTIFY_SOCKET,
// HUX_TOKEN); a run token therefore never appears in a breakdown.
struct EnvironmentBreakdown {
  std::map<std::string, std::string> Defaults;
  std::map<std::string, std::string> Static;
  std::map<std::string, std::string> System;
  std::map<std::string, std::string> Hook;
  std::map<std::string, std::string> Combined;
};

// A service's readiness view.
struct NotifyState {
  // The service became ready at least once (its ReadyTime is set).
  bool Ready = false;
  // The last non-empty STATUS text the service reported.
  std::string Status;
  // The current run's watchdog has been activated (false without a run).
  bool WatchdogEnabled = false;
  // The current run's activation or last ping; zero without a run.
  WallTime LastWatchdog{};
};

}  // namespace hux::services
