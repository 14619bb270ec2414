// Run modes of the daemon and the pass-through command runner.
//
// DetectMode reads the mode from an environment map: HUX_DISABLE_ENTRYPOINT
// truthy is pass-through (it wins), else HUX_DISABLE_SERVICES truthy is
// services-disabled, else normal.
//
// ExecuteCommand is the whole of pass-through mode: it runs one command as
// the daemon's only child and returns its exit status. The child
//   - inherits the daemon's standard input, output and error and its
//     environment unchanged (every other descriptor is close-on-exec);
//   - starts with an empty signal mask and default dispositions, in a
//     process group of its own (its group ID is its PID);
//   - gets the terminal's foreground when standard input is a terminal whose
//     foreground group is the daemon's, and the daemon takes it back when the
//     child has gone, so an interactive shell can read the terminal;
//   - receives SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to the daemon, which
//     are forwarded to its process group while it runs (the daemon keeps
//     those signals blocked and reads them through the SignalHub).
// A program name without "/" is looked up on PATH of the daemon's
// environment; empty and relative PATH entries are never searched, so a
// command cannot be picked up from whatever the working directory holds.
// When the context ends the child's group gets SIGKILL, and the child itself
// SIGKILL 3 s later if it is still there. Only this child is reaped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events/events.h"

namespace hux::modes {

using EnvMap = std::map<std::string, std::string, std::less<>>;

enum class Mode : int {
  kNormal = 0,
  kDisableEntrypoint = 1,  // pass-through
  kDisableServices = 2,
};

// "normal", "disable_entrypoint", "disable_services"; "unknown" otherwise.
std::string_view String(Mode m);

Mode DetectMode(const EnvMap& env);

// IsTruthy of env[name]; false when the name is absent.
bool IsEnvTrue(const EnvMap& env, std::string_view name);

// Runs args[0] with args[1..] (fallback alone when args is empty) and
// returns its exit status; -1 when it was ended by a signal or no status is
// known; 1, after the WARN line "command failed: %v", when it could not be
// started. Emits "command.start" and "command.exit" (phase "init") through
// callback when it is set.
int ExecuteCommand(const Context& ctx, const std::vector<std::string>& args,
                   const std::string& fallback, const events::EventCallback& callback);

}  // namespace hux::modes
