// The run token in environments. A child finds its own token in HUX_TOKEN,
// which whoever spawns it appends for that run. Any other HUX_TOKEN entry
// (one in the daemon's own environment, a unit file's or a published value)
// is neither handed on, where the child would find it before its own, nor
// shown: every view of an environment goes through WithoutToken.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace hux::authtoken {

inline constexpr std::string_view kTokenEnvVar = "HUX_TOKEN";

// Whether an environment variable's name is the run token's.
bool IsTokenEnvVar(std::string_view name);
// Whether a "NAME=value" entry carries a run token.
bool IsTokenEnvEntry(std::string_view entry);

// env without its run token entry.
std::map<std::string, std::string> WithoutToken(std::map<std::string, std::string> env);

}  // namespace hux::authtoken
