// The daemon's command line: the command record NewHuxdCommand builds, and
// how its options, positional arguments and environment become the daemon's
// Options.
//
//   huxd [--version|-v] [--config DIR] [--run-dir DIR] [--] [command...]
//
// Options and positional arguments may be mixed; everything after the first
// "--" is positional, so a command with options of its own needs "--" in
// front of it. The parser prints neither errors nor usage: the entry prints
// the error line. --help/-h prints the long help and the option list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/command.h"
#include "daemon/options.h"

namespace hux::cmd {

// The values of --config and --run-dir (empty when not given), shared by the
// daemon command and the client root; only one of them is built in a
// process.
extern std::string configDir;
extern std::string runDir;

std::unique_ptr<cli::Command> NewHuxdCommand();

// The option, else HUX_CONFIG_DIR / HUX_RUN_DIR, else "/etc/hux" / "/run";
// an empty value counts as unset.
std::string getConfigDir();
std::string getRunDir();
// IsTruthy of HUX_CI / HUX_DEBUG in the process environment.
bool isCIMode();
bool isDebugMode();
// HUX_CI_MAX_RESTARTS when it is a decimal 64-bit integer (optional sign)
// of at least 0; otherwise 3.
int64_t getCIMaxRestarts();

// The Options of a daemon run with these positional arguments (a leading
// "--" dropped once).
daemon::Options huxdOptions(std::vector<std::string> args);
// Runs the daemon and ends the process with its exit status (-1 as 255).
[[noreturn]] void runHuxd(const Context& ctx, std::vector<std::string> args);

}  // namespace hux::cmd
