// The control client's root command "huxctl": its table of commands, the
// options every command inherits (--config, --run-dir, bound to the storage
// the daemon command shares) and the root's own --version.
//
// Errors and usage are silenced on the root, which covers every command: the
// entry's error line is the only report of a failure.
#pragma once

#include <memory>

#include "cli/command.h"

namespace hux::cmd {

// Built anew at each start; only one root (or daemon command) per process.
std::unique_ptr<cli::Command> NewRootCommand();

}  // namespace hux::cmd
