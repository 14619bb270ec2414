// The environment breakdown of a live service or timer detail: the five
// layers of a child's environment as the daemon reports them, and their
// printer.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "cmd/json_decode.h"
#include "services/records.h"

namespace hux::cmd {

// The daemon's own record: the wire form carries exactly its five layers.
using EnvironmentBreakdown = services::EnvironmentBreakdown;

// Reads member "environment" of a detail object: absent or null gives no
// breakdown.
Error ReadEnvironment(const Json& detail, std::optional<EnvironmentBreakdown>* out);

// "  NAME=value\n" per entry of env, the views' one form of an environment.
// A HUX_TOKEN entry is left out: a run token is never shown, whichever layer
// or unit file it came from.
std::string FormatEnvEntries(const std::map<std::string, std::string>& env);

// For the layers defaults, static, system, hook and combined:
// "\nEnvironment (<layer>):\n", then "  NAME=value\n" per entry, or
// "  - none -\n" when the layer is empty or there is no breakdown at all.
// On standard output.
void printEnvironmentBreakdown(const std::optional<EnvironmentBreakdown>& env);

}  // namespace hux::cmd
