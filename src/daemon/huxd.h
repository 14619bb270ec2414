// Run: the daemon's single entry. The daemon command (or an embedding
// caller) hands it a context and Options and ends the process with the
// integer it returns.
//
// Run reads the environment (Options::Env, else the process environment) and
//   - in pass-through mode (HUX_DISABLE_ENTRYPOINT truthy) emits
//     "system.mode.detected" {"mode": "disable_entrypoint"} and returns what
//     modes::ExecuteCommand returns for Args (or "/bin/sh"): nothing else
//     runs, the context is used as given;
//   - otherwise fills the defaults, makes the directories and socket paths
//     absolute (Options::WithAbsolutePaths; a failure is logged and ends the
//     run with 3), puts the logging settings into the context (text format,
//     standard error, DEBUG when Debug is set or HUX_DEBUG is truthy, else
//     INFO), emits "system.mode.detected" with
//     "exec" when ExecMode is set and the detected mode's text otherwise, and
//     hands over to the CI runner (CIMode) or the normal runner, with exec
//     mode counting as services disabled.
// Events go to Options::EventCallback on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/options.h"
#include "modes/modes.h"

namespace hux::daemon {

int Run(const Context& ctx, const Options& opts);

// Entries "NAME=VALUE" split at the first "="; entries without "=" are
// dropped; a later entry for a name replaces an earlier one.
modes::EnvMap EnvironToMap(const std::vector<std::string>& entries);
// EnvironToMap of the process environment.
modes::EnvMap GetSystemEnv();

// The context Run hands to the runners: ctx with the text formatter,
// standard error and the level chosen from opts.
Context ContextWithLogging(const Context& ctx, const Options& opts);

}  // namespace hux::daemon
