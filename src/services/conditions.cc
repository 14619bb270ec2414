/*
 * Decides whether a service may start by testing its environment and file conditions.
 * ConditionEnvironment builds the map in which EnvConditionsMet looks names up, while
 * FileConditionsMet asks the file system afresh on each call. ServiceConditionsMet joins the two
 * and skips the file checks when an environment condition fails.
 */
#include "services/conditions.h"

#include <errno.h>
#include <sys/stat.h>

namespace hux::services {

std::map<std::string, std::string> ConditionEnvironment(
    const std::map<std::string, std::string>* system_env, const hooks::EnvMaps* env_maps) {
  std::map<std::string, std::string> env;
  if (system_env) env = *system_env;
  if (env_maps) {
    for (auto& [k, v] : env_maps->GetServiceEnv()) env.insert_or_assign(k, v);
  }
  return env;
}

bool EnvConditionsMet(const std::vector<config::ServiceEnvCondition>& conds,
                      const std::map<std::string, std::string>& env) {
  for (const config::ServiceEnvCondition& c : conds) {
    auto it = env.find(c.Name);
    bool match = it != env.end() && (!c.HasValue || it->second == c.Value);
    // Equal values mean the condition fails: an absent name with Negative set compares false with
    // true, so the loop goes on.
    if (match == c.Negative) return false;
  }
  return true;
}

bool FileConditionsMet(const std::vector<config::ServiceFileCondition>& conds) {
  for (const config::ServiceFileCondition& c : conds) {
    // A path with a NUL byte cannot be examined.
    if (c.Path.find('\0') != std::string::npos) return false;
    struct stat st;
    bool present;
    if (::stat(c.Path.c_str(), &st) == 0) {
      present = true;
    } else if (errno == ENOENT) {
      present = false;
    } else {
      return false;
    }
    if (present != c.Exists) return false;
  }
  return true;
}

bool ServiceConditionsMet(const config::ServiceConfig& cfg,
                          const std::map<std::string, std::string>& env) {
  return EnvConditionsMet(cfg.EnvConditions, env) && FileConditionsMet(cfg.FileConditions);
}

}  // namespace hux::services
