// The lower-case description of a signal number, as log lines and error
// texts print a signal with %v: "terminated" for SIGTERM, "killed" for
// SIGKILL, "interrupt" for SIGINT. Fixed texts, independent of the locale;
// a number without a description reads "signal N".
#pragma once

#include <string>

namespace hux {

std::string SignalDescription(int sig);

}  // namespace hux
