// The builders of the client's commands, one source file per group:
// services.cc, timers.cc, processes.cc, system.cc, hook_commands.cc. Each
// returns its command with use line, short and long help, argument check,
// options (none has a one-letter form) and run step. The root adds them in
// the order of kCommandTable in root.cc.
#pragma once

#include <memory>

#include "cli/command.h"

namespace hux::cmd {

// Services.
std::unique_ptr<cli::Command> newListServicesCommand();
std::unique_ptr<cli::Command> newShowServiceCommand();
std::unique_ptr<cli::Command> newStartCommand();
std::unique_ptr<cli::Command> newStopCommand();
std::unique_ptr<cli::Command> newRestartCommand();

// Timers.
std::unique_ptr<cli::Command> newListTimersCommand();
std::unique_ptr<cli::Command> newShowTimerCommand();
std::unique_ptr<cli::Command> newTriggerTimerCommand();

// System.
std::unique_ptr<cli::Command> newSystemShutdownCommand();
std::unique_ptr<cli::Command> newHealthCommand();
std::unique_ptr<cli::Command> newTriggerHealthcheckCommand();

// Hooks.
std::unique_ptr<cli::Command> newLogCommand();
std::unique_ptr<cli::Command> newTestCommand();
std::unique_ptr<cli::Command> newSetEnvCommand();

// Processes.
std::unique_ptr<cli::Command> newListProcessesCommand();
std::unique_ptr<cli::Command> newShowProcessCommand();

}  // namespace hux::cmd
