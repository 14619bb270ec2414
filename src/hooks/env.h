// The environment that hooks publish, one per daemon run.
//
// Two maps from variable name to value: hook values, visible to later hooks,
// and service values, visible to later hooks, to services (read at every
// start) and to timers (copied once when the scheduler is set up). A service
// value stands in both maps. Entries are only added or overwritten, never
// removed.
//
// Every operation is safe for concurrent use. Writers are serialised, readers
// share, and readers get copies, so no caller ever holds a reference into the
// maps. The lock is innermost: nothing else is locked while it is held.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hux::hooks {

using EnvMap = std::map<std::string, std::string>;

class EnvMaps {
 public:
  EnvMaps() = default;
  EnvMaps(const EnvMaps&) = delete;
  EnvMaps& operator=(const EnvMaps&) = delete;

  // Sets name in the hook values.
  void SetHookEnv(std::string_view name, std::string_view value);
  // Sets name in the hook values, then in the service values.
  void SetServiceEnv(std::string_view name, std::string_view value);

  // Copies of the maps.
  EnvMap GetHookEnv() const;
  EnvMap GetServiceEnv() const;

  // base, in its order, then NAME=VALUE for every service value, then for
  // every hook value. Since the later of two entries with one name wins in a
  // child's environment, a hook value overrides a service value of the same
  // name and both override base.
  std::vector<std::string> BuildHookEnv(const std::vector<std::string>& base) const;

 private:
  mutable std::shared_mutex env_mutex_;
  EnvMap hook_env_;     // GUARDED_BY(env_mutex_)
  EnvMap service_env_;  // GUARDED_BY(env_mutex_)
};

// Both maps empty.
std::shared_ptr<EnvMaps> NewEnvMaps();

// True when name is not empty and matches ^[A-Za-z_][A-Za-z0-9_]*$.
bool IsValidEnvVarName(std::string_view name);

// The longest environment string Linux passes to a program: NAME=value with
// its terminating NUL (MAX_ARG_STRLEN, 32 pages). A longer entry makes every
// exec that carries it fail with E2BIG, so a published value beyond it would
// break each later hook, service and timer start.
inline constexpr size_t kMaxEnvEntryBytes = 131072;

// Refuses a value whose entry NAME=value would be longer than
// kMaxEnvEntryBytes; the error names the limit and the longest value the
// name leaves room for.
Error CheckEnvEntrySize(std::string_view name, std::string_view value);

}  // namespace hux::hooks
