// Console output shared by both personalities: the error line and the
// version block, and how the entry turns a command's error into the exit
// status.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hux::cmd {

// "[ERROR] <text>\n"; with color the label is bold red ("\33[1;31m" ...
// "\33[0m").
std::string FormatErrorLine(std::string_view text, bool color);
// Writes the error line to standard error, the label coloured when standard
// output is a terminal.
void PrintError(std::string_view text);

// The version block for the command name:
//   "<name> version <Version>\n  commit:     ...\n  branch:     ...\n"
//   "  build date: ...\n"
std::string FormatVersion(std::string_view name);
// Writes the version block to standard output.
void printVersion(std::string_view name);

// The exit status of the client for the error its command returned: 0 for
// none; 1 and nothing printed when it wraps ErrUnhealthy; otherwise the
// error line, then 2 when it wraps ErrConnectionFailed and 1 for the rest.
int ReportClientError(const Error& err);
// The daemon command's: 0 for none, else the error line and 1.
int ReportDaemonError(const Error& err);

}  // namespace hux::cmd
