/*
 * Turns the daemon's command line and environment into a daemon::Options and runs the daemon with
 * it. Parsing the flags fills the two directory globals, so the getters see an option only once
 * the flags are parsed. The run step either prints the version and returns, or calls runHuxd,
 * which collects the options and never comes back.
 */
#include "cmd/huxd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cmd/console.h"
#include "daemon/huxd.h"
#include "helpers/truthy.h"
#include "quillet/background_writer.h"
#include "version/version.h"

namespace hux::cmd {

std::string configDir;
std::string runDir;

namespace {

constexpr int64_t kDefaultCIMaxRestarts = 3;

constexpr const char* kLongHelp =
    "huxd - Huxwell Daemon\n"
    "\n"
    "A daemon that manages services and timers with hooks support.\n"
    "\n"
    "Usage:\n"
    "  huxd [options] [--] [command...]\n"
    "\n"
    "Options:\n"
    "  --version, -v  Print version information\n"
    "\n"
    "Examples:\n"
    "  huxd                           # Run as daemon\n"
    "  huxd --version                 # Print version\n"
    "  huxd -- /bin/sh -c \"...\"       # Run in exec mode";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string OptionEnvDefault(const std::string& option, const char* env, const char* def) {
  if (!option.empty()) return option;
  std::string v = Env(env);
  return v.empty() ? def : v;
}

// A decimal integer with an optional sign, within int64; nothing else.
bool ParseInt64(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Refuses an empty string and a lone sign.
  if (i == s.size()) return false;
  // Accumulate negatively so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    int d = s[i] - '0';
    // Keeps v * 10 - d from passing the minimum; the division rounds toward zero. With v =
    // -922337203685477580, a digit 8 just fits, while for 9 the bound is -922337203685477579 and
    // the number is refused.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so negating it would overflow: 9223372036854775808
    // without a minus sign ends here.
    if (v == kMin) return false;
    v = -v;
  }
  *out = v;
  return true;
}

}  // namespace

std::string getConfigDir() { return OptionEnvDefault(configDir, "HUX_CONFIG_DIR", "/etc/hux"); }
std::string getRunDir() { return OptionEnvDefault(runDir, "HUX_RUN_DIR", "/run"); }
bool isCIMode() { return helpers::IsTruthy(Env("HUX_CI")); }
bool isDebugMode() { return helpers::IsTruthy(Env("HUX_DEBUG")); }

int64_t getCIMaxRestarts() {
  std::string v = Env("HUX_CI_MAX_RESTARTS");
  int64_t n = 0;
  if (v.empty() || !ParseInt64(v, &n) || n < 0) return kDefaultCIMaxRestarts;
  return n;
}

daemon::Options huxdOptions(std::vector<std::string> args) {
  // Only one goes: {"--", "--"} leaves {"--"}, which still selects exec mode.
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  daemon::Options o;
  o.ConfigDir = getConfigDir();
  o.RunDir = getRunDir();
  o.CIMode = isCIMode();
  o.CIMaxRestarts = getCIMaxRestarts();
  o.Debug = isDebugMode();
  // Must be read before args is moved away on the next line.
  o.ExecMode = !args.empty();
  o.Args = std::move(args);
  o.Version = {version::Version, version::Commit, version::Branch, version::BuildDate};
  return o;
}

void runHuxd(const Context& ctx, std::vector<std::string> args) {
  int code = daemon::Run(ctx, huxdOptions(std::move(args)));
  // The log's last lines reach a reader that still reads, however slowly;
  // for one that has stopped, they end with the process.
  quillet::DrainStderr();
  // _exit flushes no stdio buffers and runs no exit handlers, so buffered output has to be written
  // first.
  std::fflush(nullptr);
  _exit(code & 0xff);
}

std::unique_ptr<cli::Command> NewHuxdCommand() {
  auto c = std::make_unique<cli::Command>("huxd", "huxd - Huxwell Daemon");
  c->long_help = kLongHelp;
  c->silence_errors = true;
  c->silence_usage = true;
  c->Flags().Bool("version", 'v', false, "Print version information");
  // The bound default stays empty so that the getters can tell "not given" and go on to the
  // environment.
  c->Flags().StringVar(&configDir, "config", "",
                       "Config directory (default /etc/hux, env HUX_CONFIG_DIR)");
  c->Flags().StringVar(&runDir, "run-dir", "", "Runtime directory (default /run, env HUX_RUN_DIR)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    if (cmd.GetBool("version")) {
      printVersion("huxd");
      return Error();
    }
    runHuxd(cmd.Context(), args);
  };
  return c;
}

}  // namespace hux::cmd
