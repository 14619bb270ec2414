// The start conditions of a service, evaluated at every start and before
// every restart.
//
// Environment conditions look at the condition environment: the daemon's
// environment with the published service values over it (no defaults, no
// unit-file values, no allow lists). File conditions examine their path
// following symbolic links: a path that does not exist is absent, one that
// can be examined is present, and any other failure fails the condition in
// both its forms. Conditions are checked in order and the first one that
// does not hold decides.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/types.h"
#include "hooks/env.h"

namespace hux::services {

// The daemon environment (when present) with the published service values
// (when present) put over it.
std::map<std::string, std::string> ConditionEnvironment(
    const std::map<std::string, std::string>* system_env, const hooks::EnvMaps* env_maps);

// A condition matches when the name is present (HasValue false) or present
// with exactly Value (HasValue true), and holds when the match differs from
// Negative.
bool EnvConditionsMet(const std::vector<config::ServiceEnvCondition>& conds,
                      const std::map<std::string, std::string>& env);
bool FileConditionsMet(const std::vector<config::ServiceFileCondition>& conds);
// Both kinds; true when there are none.
bool ServiceConditionsMet(const config::ServiceConfig& cfg,
                          const std::map<std::string, std::string>& env);

}  // namespace hux::services
