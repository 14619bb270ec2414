/*
 * Builds the command tree of the control client. NewRootCommand creates the root, binds its
 * options, then calls each builder in kCommandTable once and adds the result, so a new command
 * stays out of reach until its builder is in the table. The values of --config and --run-dir land
 * in variables that outlive the root and are shared with code outside it.
 */
#include "cmd/root.h"

#include "cmd/commands.h"
#include "cmd/console.h"
#include "cmd/huxd.h"

namespace hux::cmd {

namespace {

constexpr const char* kLongHelp =
    "huxctl - Huxwell CLI\n"
    "\n"
    "A command-line tool for managing services and timers controlled by huxd.\n"
    "\n"
    "Usage:\n"
    "  huxctl <command> [options]\n"
    "\n"
    "Examples:\n"
    "  huxctl list-services\n"
    "  huxctl start myservice\n"
    "  huxctl show-service myservice --live\n"
    "  huxctl list-timers --live";

using Builder = std::unique_ptr<cli::Command> (*)();

// The commands in the order they are added (help lists them sorted).
constexpr Builder kCommandTable[] = {
    newListServicesCommand,   newShowServiceCommand,        newStartCommand,
    newStopCommand,           newRestartCommand,            newListTimersCommand,
    newShowTimerCommand,      newTriggerTimerCommand,       newSystemShutdownCommand,
    newHealthCommand,         newTriggerHealthcheckCommand, newLogCommand,
    newTestCommand,           newSetEnvCommand,             newListProcessesCommand,
    newShowProcessCommand,
};

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("huxctl", "huxctl - Huxwell CLI");
  root->long_help = kLongHelp;
  root->silence_errors = true;
  root->silence_usage = true;
  const bool* version = root->Flags().Bool("version", 'v', false, "Print version information");
  root->PersistentFlags().StringVar(&configDir, "config", "",
                                    "Config directory (default /etc/hux, env HUX_CONFIG_DIR)");
  root->PersistentFlags().StringVar(&runDir, "run-dir", "",
                                    "Runtime directory (default /run, env HUX_RUN_DIR)");
  // Handles a call that names no command. version points at the flag's storage and is read only
  // when the command runs, after parsing; copying the value here would freeze the default, false.
  root->run = [version](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    if (*version) {
      printVersion("huxctl");
    } else {
      cmd.Print(cmd.HelpText());
    }
    return {};
  };
  for (Builder b : kCommandTable) root->AddCommand(b());
  return root;
}

}  // namespace hux::cmd
