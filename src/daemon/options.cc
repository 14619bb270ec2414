/*
 * Completes the run settings on copies of the record: empty fields first get defaults, then paths
 * are made absolute. RunDir is settled before the socket paths, since they are derived from it.
 */
#include "daemon/options.h"

#include <cstdlib>
#include <utility>

#include "base/paths.h"

namespace hux::daemon {

namespace {

constexpr int64_t kDefaultCIMaxRestarts = 3;

}  // namespace

std::string LookupEnv(const std::optional<modes::EnvMap>& env, std::string_view name) {
  if (env) {
    auto it = env->find(name);
    if (it != env->end() && !it->second.empty()) return it->second;
  }
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

Options Options::WithDefaults() const {
  Options o = *this;
  if (o.ConfigDir.empty()) o.ConfigDir = "/etc/hux";
  if (o.RunDir.empty()) o.RunDir = "/run";
  if (o.HealthSocketPath.empty()) o.HealthSocketPath = JoinPath(o.RunDir, "huxd-health.sock");
  if (o.SyslogSocketPath.empty()) {
    o.SyslogSocketPath = o.RunDir == "/run" ? "/dev/log" : JoinPath(o.RunDir, "dev-log.sock");
  }
  if (o.CISocketPath.empty()) {
    std::string from_env = LookupEnv(o.Env, "HUX_CI_SOCKET");
    o.CISocketPath = !from_env.empty() ? from_env : JoinPath(o.RunDir, "huxd-ci.sock");
  }
  // In CI mode 0 counts as unset and becomes 3, while 7 stays 7.
  if (o.CIMode && o.CIMaxRestarts == 0) o.CIMaxRestarts = kDefaultCIMaxRestarts;
  return o;
}

Result<Options> Options::WithAbsolutePaths() const {
  Options o = *this;
  // The pointers lead into the copy o, so storing through them changes the result and not this
  // record; the labels serve the error text.
  for (auto [what, path] : {std::pair{"configuration directory", &o.ConfigDir},
                            {"runtime directory", &o.RunDir},
                            {"health socket", &o.HealthSocketPath},
                            {"syslog socket", &o.SyslogSocketPath},
                            {"CI socket", &o.CISocketPath}}) {
    if (path->empty()) continue;
    Result<std::string> abs = AbsPath(*path);
    if (!abs.ok()) return Errorf("resolve %s %q: %w", what, *path, abs.error());
    *path = std::move(*abs);
  }
  return o;
}

}  // namespace hux::daemon
