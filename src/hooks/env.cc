/*
 * Keeps two maps of environment values behind one lock and turns them into NAME=value entries.
 * Hook values go into one map, service values into both, and getters return copies. The name and
 * size checks are separate functions that the setters do not call.
 */
#include "hooks/env.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"

namespace hux::hooks {

namespace {

void Set(EnvMap& m, std::string_view name, std::string_view value) {
  m.insert_or_assign(std::string(name), std::string(value));
}

void AppendEntries(const EnvMap& m, std::vector<std::string>* out) {
  for (const auto& [name, value] : m) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    out->push_back(std::move(entry));
  }
}

}  // namespace

void EnvMaps::SetHookEnv(std::string_view name, std::string_view value) {
  std::unique_lock lock(env_mutex_);
  Set(hook_env_, name, value);
}

// Both maps change under one lock, so no reader sees the value in just one. A later SetHookEnv for
// the same name changes the hook map alone.
void EnvMaps::SetServiceEnv(std::string_view name, std::string_view value) {
  std::unique_lock lock(env_mutex_);
  Set(hook_env_, name, value);
  Set(service_env_, name, value);
}

EnvMap EnvMaps::GetHookEnv() const {
  std::shared_lock lock(env_mutex_);
  return hook_env_;
}

EnvMap EnvMaps::GetServiceEnv() const {
  std::shared_lock lock(env_mutex_);
  return service_env_;
}

std::vector<std::string> EnvMaps::BuildHookEnv(const std::vector<std::string>& base) const {
  std::vector<std::string> out;
  std::shared_lock lock(env_mutex_);
  out.reserve(base.size() + service_env_.size() + hook_env_.size());
  out.insert(out.end(), base.begin(), base.end());
  // Repeated names are kept: base A=1, then SetServiceEnv A=2 and SetHookEnv A=3, gives all three
  // entries in that order.
  AppendEntries(service_env_, &out);
  AppendEntries(hook_env_, &out);
  return out;
}

std::shared_ptr<EnvMaps> NewEnvMaps() { return std::make_shared<EnvMaps>(); }

bool IsValidEnvVarName(std::string_view name) {
  // The pattern ^[A-Za-z_][A-Za-z0-9_]*$, checked by hand: ASCII only, so
  // no locale or regex engine can widen it.
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  // A digit is allowed from the second character on: "A1" passes, "1A" does not.
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

Error CheckEnvEntrySize(std::string_view name, std::string_view value) {
  // NAME, '=', the value and the NUL.
  const size_t entry = name.size() + 1 + value.size() + 1;
  if (entry <= kMaxEnvEntryBytes) return Error();
  // The 2 stands for '=' and the NUL. Capping the subtrahend stops the unsigned result from
  // wrapping when the name alone exceeds the limit; the room is then 0.
  const size_t room = kMaxEnvEntryBytes - std::min(kMaxEnvEntryBytes, name.size() + 2);
  return Errorf(
      "value of %s is %d bytes; at most %d fit, since Linux passes no environment entry "
      "(NAME=value and its NUL) longer than %d bytes",
      name, value.size(), room, kMaxEnvEntryBytes);
}

}  // namespace hux::hooks
