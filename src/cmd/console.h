// Console output shared by both personalities: the error line and the
// version block, and how the entry turns a command's error into the exit
// status; and the client's labelled lines.
//
// Labels are coloured only when standard output is a terminal, also for the
// labels written to standard error: whether colour is wanted follows where
// the results go.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hux::cmd {

// ANSI colours of labels and coloured lines.
inline constexpr const char* kColorGreen = "\33[1;32m";
inline constexpr const char* kColorBlue = "\33[1;34m";
inline constexpr const char* kColorYellow = "\33[1;33m";
inline constexpr const char* kColorRed = "\33[1;31m";
inline constexpr const char* kColorCyan = "\33[1;36m";
inline constexpr const char* kColorWhite = "\33[1;37m";
inline constexpr const char* kColorReset = "\33[0m";

// Makes standard output line-buffered; the entry calls it before the client
// writes anything. Every line then leaves the process when it ends, and
// standard error is unbuffered, so a line printed before a request or before
// a label on standard error is out first: in a pipe that both streams share
// the lines keep their order, and a client killed while it waits for the
// daemon has already written everything it printed.
void useLineBufferedOutput();

// Whether standard output is a terminal.
bool isTTY();
// color, text, reset when standard output is a terminal; else text.
std::string colorize(std::string_view color, std::string_view text);

// "<label> <text>\n" with the label coloured on a terminal.
void printSuccess(std::string_view text);  // "[OK]", green, standard output
void printInfo(std::string_view text);     // "[INFO]", blue, standard output
void printWarning(std::string_view text);  // "[WARNING]", yellow, standard error
// "<label> <text>\n" on standard output; on a terminal the whole line but
// the newline stands between color and the reset.
void printHookOutput(std::string_view color, std::string_view label, std::string_view text);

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
