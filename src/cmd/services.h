// The service commands: list-services and show-service (the unit files of
// the configuration directory, or the daemon's live view with --live), and
// start, stop and restart, which ask the daemon to act on one service.
// All output goes to standard output.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace hux::cmd {

// "NAME STATUS PID UPTIME RESTARTS" of GET /api/v1/services.
Error listServicesLive(const Context& ctx);
// "NAME FILE STATUS" of the YAML entries of <config>/services.d.
Error listServicesStatic();

Error showServiceLive(const Context& ctx, const std::string& name);
Error showServiceLiveWithEnvironment(const Context& ctx, const std::string& name);
// The detail at path (the service route, with or without ?showEnv=true),
// then the environment breakdown.
Error showServiceLiveAtURL(const Context& ctx, const std::string& path);
// The unit file for name, parsed with the defaults applied.
Error showServiceStatic(const std::string& name);

// POST /api/v1/services/<name>/<action>; "[OK] <message>" on success.
Error serviceAction(const Context& ctx, const std::string& name, const std::string& action);

}  // namespace hux::cmd
