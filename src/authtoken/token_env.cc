/*
 * Recognises the run token's variable, by name or as an entry, and removes it from an environment
 * map.
 */
#include "authtoken/token_env.h"

namespace hux::authtoken {

bool IsTokenEnvVar(std::string_view name) { return name == kTokenEnvVar; }

bool IsTokenEnvEntry(std::string_view entry) {
  // The size test keeps the index below in range; "HUX_TOKENS=1" fails at the 'S'.
  return entry.size() > kTokenEnvVar.size() && entry.starts_with(kTokenEnvVar) &&
         entry[kTokenEnvVar.size()] == '=';
}

std::map<std::string, std::string> WithoutToken(std::map<std::string, std::string> env) {
  env.erase(std::string(kTokenEnvVar));
  return env;
}

}  // namespace hux::authtoken
