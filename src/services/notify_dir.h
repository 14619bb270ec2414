// The directory of the per-service notify sockets, <runDir>/hux/notify.
//
// The runtime directory may be writable by others (a world-writable /run in
// a container, a shared test directory): a directory that another user made
// or a link to one would let that user replace a service's socket, read its
// readiness and watchdog messages with their tokens, or let a watchdog
// expire. So the daemon makes both levels itself (mode 0755), and uses one
// that already exists only when it is a real directory (not a symbolic
// link), owned by the daemon's effective user and writable by nobody else.
// Anything else is refused, never repaired: removing what another user
// placed in a shared directory is itself open to races.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hux::services {

// "unsafe notify directory": the directory, or <runDir>/hux, exists but may
// not be trusted. The message names the path and why.
const Error& ErrUnsafeNotifyDirectory();

// Makes the runtime directory (with its parents), <runDir>/hux and
// <runDir>/hux/notify where missing and checks the last two; returns the
// notify directory's path.
Result<std::string> PrepareNotifyDirectory(std::string_view run_dir);

// Removes the notify directory and <runDir>/hux when they are empty (what is
// not empty, or not there, is left as it is).
void RemoveNotifyDirectory(std::string_view run_dir);

}  // namespace hux::services
