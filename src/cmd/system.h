// The operations behind the system commands of huxctl (builders in
// commands.h): system-shutdown, health and trigger-healthcheck.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace hux::cmd {

// POST /api/v1/system/shutdown; "[INFO] Shutdown initiated" once accepted.
// The daemon shuts down after answering; the client does not wait for it.
Error systemShutdown(const Context& ctx);
// "Status: <status>" from the health endpoint, the reason as a warning, and
// ErrUnhealthy unless the status is "healthy" with HTTP status 200.
Error health(const Context& ctx);
// POST /api/v1/health/check; "[OK] Healthcheck triggered (N hooks)" when
// the daemon started a run.
Error triggerHealthcheck(const Context& ctx);

}  // namespace hux::cmd
