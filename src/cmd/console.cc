#include "cmd/console.h"

#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "cmd/errors.h"
#include "version/version.h"

namespace hux::cmd {

namespace {

void Write(FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

std::string FormatErrorLine(std::string_view text, bool color) {
  std::string label = color ? "\33[1;31m[ERROR]\33[0m" : "[ERROR]";
  return Format("%s %s\n", label, text);
}

void PrintError(std::string_view text) {
  Write(stderr, FormatErrorLine(text, isatty(STDOUT_FILENO) == 1));
}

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
