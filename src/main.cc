// The entry of the one executable. Started as "huxctl" it is the control
// client, under any other name the daemon huxd.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "base/signal_hub.h"
#include "cmd/console.h"
#include "cmd/huxd.h"

int main(int argc, char** argv) {
  // Before anything can start a thread, so that every thread inherits the
  // mask and the SignalHub alone receives these signals.
  hux::BlockProcessSignals();

  // Without argument 0 the name cannot choose; the daemon is the default.
  std::string name = argc > 0 && argv[0] != nullptr ? hux::BasePath(argv[0]) : "huxd";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  int code;
  if (name == "huxctl") {
    // The control client is not part of this build yet.
    code = hux::cmd::ReportClientError(
        hux::NewError("huxctl: the control client is not available in this build"));
  } else {
    auto cmd = hux::cmd::NewHuxdCommand();
    code = hux::cmd::ReportDaemonError(cmd->Execute(args));
  }
  std::fflush(nullptr);
  _exit(code);
}
