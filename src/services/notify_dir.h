// The directory of the per-service notify sockets, <runDir>/hux/notify.
//
// The runtime directory may be shared (a world-writable /run in a container,
// a shared test directory): a directory that another user made or a link to
// one would let that user replace a service's socket, read its readiness
// and watchdog messages with their tokens, or let a watchdog expire. So the
// runtime directory is used only when nobody else can change the names in
// it (see HeldDir::Open: a directory that others may write needs the sticky
// bit), and both levels below it are the daemon's own (HeldDir::OpenOwn:
// made with mode 0755, never a link, writable by nobody else). Every level is
// opened once and held: the sockets are bound, their modes set and their
// files removed through the notify directory's descriptor, never through a
// path that could have been swapped meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "base/dirs.h"
#include "base/error.h"

namespace hux::services {

// "unsafe notify directory": the directory, <runDir>/hux or the runtime
// directory itself may not be trusted. The message names the path and why.
const Error& ErrUnsafeNotifyDirectory();

// Makes the runtime directory (with its parents), <runDir>/hux and
// <runDir>/hux/notify where missing, checks them and holds the last one.
Result<HeldDir> PrepareNotifyDirectory(std::string_view run_dir);

// Removes the notify directory and <runDir>/hux when they are empty (what is
// not empty, not there or not the daemon's own is left as it is).
void RemoveNotifyDirectory(std::string_view run_dir);

}  // namespace hux::services
