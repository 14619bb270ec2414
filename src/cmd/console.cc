/*
 * Each console line is built as one string and written by a single fwrite: results go to standard
 * output, warnings and errors to standard error. In labelled, hook and error lines the outside
 * text is escaped before the colour codes and the line feed are put around it, so the program's
 * own control bytes survive. The two Report functions end a command: they print its error where
 * one is due and return the exit status.
 */
#include "cmd/console.h"

#include <unistd.h>

#include <cstdio>

#include "base/escape.h"
#include "base/format.h"
#include "cmd/errors.h"
#include "version/version.h"

namespace hux::cmd {

namespace {

// The length comes from the view, which need not end in a NUL byte. The text is not used as a
// format, so a percent sign passes unchanged.
void Write(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// The texts of labelled lines and of the error line quote outside text
// (names, paths, the daemon's messages): escaped (base/escape.h), so that
// they stay one line and cannot drive the terminal.
void PrintLabel(FILE* f, std::string_view color, std::string_view label, std::string_view text) {
  Write(f, colorize(color, label) + " " + EscapeControls(text) + "\n");
}

}  // namespace

void useLineBufferedOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

// Asked anew at each call, so a descriptor 1 redirected while the process runs counts from the
// next line on.
bool isTTY() { return isatty(STDOUT_FILENO) == 1; }

std::string colorize(std::string_view color, std::string_view text) {
  if (!isTTY()) return std::string(text);
  return Format("%s%s%s", color, text, kColorReset);
}

void printSuccess(std::string_view text) { PrintLabel(stdout, kColorGreen, "[OK]", text); }
void printInfo(std::string_view text) { PrintLabel(stdout, kColorBlue, "[INFO]", text); }
void printWarning(std::string_view text) { PrintLabel(stderr, kColorYellow, "[WARNING]", text); }

void printHookOutput(std::string_view color, std::string_view label, std::string_view text) {
  Write(stdout, colorize(color, FormatEscaped("%s %s", label, text)) + "\n");
}

std::string FormatErrorLine(std::string_view text, bool color) {
  std::string label = color ? Format("%s[ERROR]%s", kColorRed, kColorReset) : "[ERROR]";
  return label + " " + EscapeControls(text) + "\n";
}

void PrintError(std::string_view text) { Write(stderr, FormatErrorLine(text, isTTY())); }

std::string FormatVersion(std::string_view name) {
  return Format("%s version %s\n", name, version::Version) +
         Format("  commit:     %s\n", version::Commit) +
         Format("  branch:     %s\n", version::Branch) +
         Format("  build date: %s\n", version::BuildDate);
}

void printVersion(std::string_view name) { Write(stdout, FormatVersion(name)); }

int ReportClientError(const Error& err) {
  if (!err) return 0;
  if (Is(err, ErrUnhealthy())) return 1;
  PrintError(err.Text());
  return Is(err, ErrConnectionFailed()) ? 2 : 1;
}

int ReportDaemonError(const Error& err) {
  if (!err) return 0;
  PrintError(err.Text());
  return 1;
}

}  // namespace hux::cmd
