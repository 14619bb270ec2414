// Run tokens: a secret handed to every child run (service start, timer run,
// hook) so that what arrives on the daemon's sockets can be attributed to that
// run. A token is 32 bytes from getrandom(2), written as URL-safe base64
// without padding (43 characters of A-Z a-z 0-9 - _). Tokens live in memory
// only and stay valid from Issue until Revoke.
//
// The free functions accept a null registry: Issue then fails with
// "authtoken: token registry disabled", Verify with ErrTokenUnknown(), and
// Revoke does nothing. The registry's lock is innermost; nothing but the map
// operations runs under it. A token is a secret: never log or show one.
//
// A run's token is revoked when the run ends, while messages it sent just
// before may still wait in a reader's queue. The revoke fence lets such a
// reader (the hook notify socket) handle them first: Revoke calls it, outside
// the lock, before it forgets a token that is still stored.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace hux::authtoken {

// What a token stands for. JSON: {"kind", "name", "stage"}.
struct Payload {
  std::string Kind;   // "service", "timer" or "hook"
  std::string Name;   // service name, timer name or hook file base name
  std::string Stage;  // the hook stage; empty for services and timers

  friend bool operator==(const Payload&, const Payload&) = default;
};

void to_json(nlohmann::ordered_json& j, const Payload& p);

// "authtoken: token unknown or revoked": Verify's miss. Callers recognise it
// with Is() and wrap it with their own context.
const Error& ErrTokenUnknown();
// "authtoken: token registry disabled": Issue through a null registry.
const Error& ErrRegistryDisabled();
// "authtoken: failed to issue token": wraps a failure of the random source as
// "authtoken: failed to issue token: <cause>".
const Error& ErrIssueFailed();

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A fresh token bound to {kind, name, stage}. Nothing is stored on error.
  Result<std::string> Issue(std::string kind, std::string name, std::string stage);
  // A copy of the token's payload, or ErrTokenUnknown().
  Result<Payload> Verify(std::string_view token) const;
  // Forgets the token; unknown tokens are ignored. A stored token is
  // forgotten after the revoke fence has returned.
  void Revoke(std::string_view token);
  // Sets the function that Revoke calls first (empty: none). It must not
  // revoke, and must return in bounded time.
  void SetRevokeFence(std::function<void()> fence);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex store_mu_;
  // Guarded by store_mu_.
  std::unordered_map<std::string, Payload, Hash, std::equal_to<>> tokens_;
  mutable std::mutex fence_mu_;
  std::shared_ptr<const std::function<void()>> fence_;  // guarded by fence_mu_
};

// One registry per daemon run, shared by hooks, services, timers and the
// state provider.
std::shared_ptr<Registry> NewRegistry();

Result<std::string> Issue(Registry* reg, std::string kind, std::string name, std::string stage);
Result<Payload> Verify(const Registry* reg, std::string_view token);
void Revoke(Registry* reg, std::string_view token);

inline Result<std::string> Issue(const std::shared_ptr<Registry>& reg, std::string kind,
                                 std::string name, std::string stage) {
  return Issue(reg.get(), std::move(kind), std::move(name), std::move(stage));
}
inline Result<Payload> Verify(const std::shared_ptr<Registry>& reg, std::string_view token) {
  return Verify(reg.get(), token);
}
inline void Revoke(const std::shared_ptr<Registry>& reg, std::string_view token) {
  Revoke(reg.get(), token);
}

// Fills buf with secure random bytes from getrandom(2); a seam for tests.
using RandomSource = Error (*)(unsigned char* buf, size_t len);
Error SystemRandom(unsigned char* buf, size_t len);
// Replaces the random source for the whole process (nullptr restores
// SystemRandom). For tests only; not thread-safe against concurrent Issue.
void SetRandomSourceForTesting(RandomSource src);

// URL-safe base64 without padding.
std::string EncodeBase64URL(const unsigned char* data, size_t len);

}  // namespace hux::authtoken
