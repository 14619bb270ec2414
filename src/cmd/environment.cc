/*
 * Turns the environment member of a JSON detail into five maps and prints them layer by layer.
 * Reading and printing each walk a table that pairs a layer's name with its map, in the order in
 * which the layers are shown; a new layer needs an entry in both tables.
 */
#include "cmd/environment.h"

#include <cstdio>
#include <utility>

#include "authtoken/token_env.h"
#include "base/format.h"

namespace hux::cmd {

Error ReadEnvironment(const Json& detail, std::optional<EnvironmentBreakdown>* out) {
  out->reset();
  if (!detail.is_object()) return {};
  auto it = detail.find("environment");
  if (it == detail.end() || it->is_null()) return {};
  if (!it->is_object()) return NewError("member \"environment\": expected an object");
  // Filled locally and moved out only after all five layers were read, so on an error the caller's
  // value stays empty.
  EnvironmentBreakdown b;
  const std::pair<const char*, std::map<std::string, std::string>*> layers[] = {
      {"defaults", &b.Defaults}, {"static", &b.Static},     {"system", &b.System},
      {"hook", &b.Hook},         {"combined", &b.Combined},
  };
  for (const auto& [name, map] : layers) {
    if (Error e = ReadMember(*it, name, map)) return Errorf("member \"environment\": %w", e);
  }
  *out = std::move(b);
  return {};
}

std::string FormatEnvEntries(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [k, v] : authtoken::WithoutToken(env)) out += FormatEscaped("  %s=%s\n", k, v);
  return out;
}

void printEnvironmentBreakdown(const std::optional<EnvironmentBreakdown>& env) {
  static const std::map<std::string, std::string> kEmpty;
  const std::pair<const char*, const std::map<std::string, std::string>*> layers[] = {
      {"defaults", env ? &env->Defaults : &kEmpty}, {"static", env ? &env->Static : &kEmpty},
      {"system", env ? &env->System : &kEmpty},     {"hook", env ? &env->Hook : &kEmpty},
      {"combined", env ? &env->Combined : &kEmpty},
  };
  std::string out;
  for (const auto& [name, map] : layers) {
    out += FormatEscaped("\nEnvironment (%s):\n", name);
    // Tested after the token is filtered out: a layer that holds HUX_TOKEN alone prints "- none
    // -".
    const std::string entries = FormatEnvEntries(*map);
    out += entries.empty() ? "  - none -\n" : entries;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace hux::cmd
