// The state provider's reading of a caller (state_provider.h): what the
// set-env authorisation reads from the process file system: a process's
// parent, and whether /proc shows the daemon's own PID namespace at
// all. PIDs a connection's credentials report are in the daemon's namespace;
// a /proc mounted from another namespace would answer for other processes
// under those numbers, so the parent rule must not trust it then.
#pragma once

#include <string_view>

#include "base/error.h"

namespace hux::daemon {

// The parent PID of pid from <proc_root>/<pid>/stat, or 0 when the file
// cannot be read or its layout is unexpected. The command name may itself
// hold ")" and blanks: the fields are read after the last ")".
int getParentPID(int pid, std::string_view proc_root = "/proc");

// Nil when <proc_root>/self names the calling process's own PID, that is
// when /proc belongs to this process's PID namespace; otherwise the reason.
Error CheckProcPIDNamespace(std::string_view proc_root = "/proc");

}  // namespace hux::daemon
