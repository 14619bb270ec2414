/*
 * Formats the client's console output, finds configuration files by name, escapes URL path
 * segments and works out the daemon's socket paths. Colour is decided afresh at each call by
 * asking whether stdout is a terminal, so piped output carries no escape codes. The four socket
 * getters differ only in the variable and file name they hand to one shared helper, and nothing is
 * cached between calls.
 */
#include "cmd/client_pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/paths.h"
#include "cmd/errors.h"
#include "cmd/huxd.h"

namespace hux::cmd {

namespace {
// Writes by size, so a NUL or a percent sign in the text goes out unchanged.
void Write(FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }
// Unset and empty variables both come back as an empty string; the null test matters because a
// std::string must not be built from a null pointer.
std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}
// A non-empty variable replaces the whole path and is not joined to the run directory, so a
// relative value stays relative.
std::string SocketFromEnv(const char* var, const char* file) {
  std::string v = Env(var);
  return v.empty() ? JoinPath(getRunDir(), file) : v;
}
}  // namespace

bool isTTY() { return isatty(STDOUT_FILENO) == 1; }
std::string colorize(std::string_view color, std::string_view text) {
  if (!isTTY()) return std::string(text);
  return std::string(color) + std::string(text) + std::string(kColorReset);
}
void printSuccess(std::string_view text) {
  Write(stdout, colorize(kColorGreen, "[OK]") + " " + std::string(text) + "\n");
}
void printInfo(std::string_view text) {
  Write(stdout, colorize(kColorBlue, "[INFO]") + " " + std::string(text) + "\n");
}
void printWarning(std::string_view text) {
  Write(stderr, colorize(kColorYellow, "[WARNING]") + " " + std::string(text) + "\n");
}
// Unlike the tagged messages, the whole line is coloured, and the newline follows the reset code.
void printHookOutput(std::string_view color, std::string_view label, std::string_view text) {
  std::string line = std::string(label) + " " + std::string(text);
  if (isTTY()) line = std::string(color) + line + std::string(kColorReset);
  Write(stdout, line + "\n");
}

void printOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void printEnvironmentBreakdown(const Json* env) {
  for (const char* layer : {"defaults", "static", "system", "hook", "combined"}) {
    std::string out = Format("\nEnvironment (%s):\n", layer);
    const Json* m = env && env->contains(layer) ? &(*env)[layer] : nullptr;
    // A null env, an absent layer, a layer that is no object and an empty one all print the same
    // placeholder, so the five headings appear whatever the input.
    if (!m || !m->is_object() || m->empty()) {
      out += "  - none -\n";
    } else {
      for (auto& [k, v] : m->items()) out += Format("  %s=%s\n", k, v.is_string() ? v.get<std::string>() : "");
    }
    printOut(out);
  }
}

bool isYAMLFile(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: in "conf.d/web" the dot is at 4 and the
  // slash at 6, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".yaml" || ext == ".yml";
}

Result<std::string> findConfigFile(const std::string& dir, const std::string& name) {
  // Keeps the lookup inside dir. The test is on the substring, so "a..b" is refused too.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return Errorf("%w: invalid name %q", ErrConfigNotFound(), name);
  struct stat st;
  // The order decides when both files exist: .yaml wins over .yml.
  for (const char* ext : {".yaml", ".yml"}) {
    std::string p = JoinPath(dir, name + ext);
    if (stat(p.c_str(), &st) == 0) return p;
  }
  return Errorf("%w: %s '%s'", ErrConfigNotFound(), BasePath(dir), name);
}

std::string escapePathSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 non-negative, which isalnum and the kHex index both
  // need. A slash is 0x2F, so its halves 2 and 15 give "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string getSocketPath() { return SocketFromEnv("HUX_SOCKET", "huxd.sock"); }
std::string getHealthSocketPath() {
  return SocketFromEnv("HUX_HEALTH_SOCKET", "huxd-health.sock");
}
std::string getNotifySocketPath() {
  return SocketFromEnv("HUX_NOTIFY_SOCKET", "huxd-notify.sock");
}
std::string getCISocketPath() { return SocketFromEnv("HUX_CI_SOCKET", "huxd-ci.sock"); }

Result<std::string> doGet(const Context&, const std::string&) {
  return NewError("transport pending");
}
Result<std::string> doPost(const Context&, const std::string&) {
  return NewError("transport pending");
}
Result<std::pair<std::string, int>> doHealthGet(const Context&, const std::string&) {
  return NewError("transport pending");
}
Result<std::string> doPostBody(const Context&, const std::string&, const std::string&,
                               const std::string&) {
  return NewError("transport pending");
}

}  // namespace hux::cmd
