/*
 * Issues, looks up and forgets run tokens. Issue draws random bytes, encodes them as text and
 * stores that text as the map key for the payload, and Verify and Revoke find the entry by the
 * same text. store_mu_ guards the map, shared for lookups and exclusive for changes. The fence
 * pointer has its own lock, and the two locks are never held together. The free functions add the
 * null check and forward to the registry.
 */
#include "authtoken/authtoken.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/format.h"

namespace hux::authtoken {

namespace {

constexpr size_t kTokenBytes = 32;

std::atomic<RandomSource> g_random{nullptr};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Payload& p) {
  j = nlohmann::ordered_json{{"kind", p.Kind}, {"name", p.Name}, {"stage", p.Stage}};
}

const Error& ErrTokenUnknown() {
  static const Error kErr = NewError("authtoken: token unknown or revoked");
  return kErr;
}

const Error& ErrRegistryDisabled() {
  static const Error kErr = NewError("authtoken: token registry disabled");
  return kErr;
}

const Error& ErrIssueFailed() {
  static const Error kErr = NewError("authtoken: failed to issue token");
  return kErr;
}

Error SystemRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    // getrandom may return fewer bytes than asked, so each pass requests only the rest. An
    // interrupted call retries with got unchanged.
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

void SetRandomSourceForTesting(RandomSource src) { g_random.store(src); }

std::string EncodeBase64URL(const unsigned char* data, size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds len * 4 / 3 up: 32 bytes give 130 / 3 = 43, which is ten groups of four characters plus
  // three for the last two bytes.
  out.reserve((len * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A single leftover byte needs two characters, the second filled up with four zero bits: "f"
  // (0x66) splits into 25 and 32, giving "Zg".
  if (len - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (len - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> Registry::Issue(std::string kind, std::string name, std::string stage) {
  unsigned char raw[kTokenBytes];
  RandomSource src = g_random.load();
  if (Error err = (src ? src : SystemRandom)(raw, sizeof raw)) {
    return Errorf("%w: %w", ErrIssueFailed(), err);
  }
  std::string token = EncodeBase64URL(raw, sizeof raw);
  Payload payload{std::move(kind), std::move(name), std::move(stage)};
  {
    std::unique_lock lock(store_mu_);
    tokens_.insert_or_assign(token, std::move(payload));
  }
  return token;
}

Result<Payload> Registry::Verify(std::string_view token) const {
  // Held until the payload has been copied into the result, so a concurrent Revoke cannot erase
  // the entry during the copy.
  std::shared_lock lock(store_mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return ErrTokenUnknown();
  return it->second;
}

void Registry::Revoke(std::string_view token) {
  std::shared_ptr<const std::function<void()>> fence;
  {
    // Copying the pointer keeps the function alive through the call below, even if SetRevokeFence
    // replaces it meanwhile.
    std::lock_guard l(fence_mu_);
    fence = fence_;
  }
  if (fence) {
    {
      // This lock ends before the fence runs, so the fence itself may call Verify.
      std::shared_lock lock(store_mu_);
      if (tokens_.find(token) == tokens_.end()) return;  // nothing to order
    }
    (*fence)();
  }
  std::unique_lock lock(store_mu_);
  // Looked up again because another Revoke may have erased the token while no lock was held.
  auto it = tokens_.find(token);
  if (it != tokens_.end()) tokens_.erase(it);
}

void Registry::SetRevokeFence(std::function<void()> fence) {
  // An empty function is stored as a null pointer, which is what Revoke tests for.
  auto f = fence ? std::make_shared<const std::function<void()>>(std::move(fence)) : nullptr;
  std::lock_guard l(fence_mu_);
  fence_ = std::move(f);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Result<std::string> Issue(Registry* reg, std::string kind, std::string name, std::string stage) {
  if (reg == nullptr) return ErrRegistryDisabled();
  return reg->Issue(std::move(kind), std::move(name), std::move(stage));
}

Result<Payload> Verify(const Registry* reg, std::string_view token) {
  if (reg == nullptr) return ErrTokenUnknown();
  return reg->Verify(token);
}

void Revoke(Registry* reg, std::string_view token) {
  if (reg != nullptr) reg->Revoke(token);
}

}  // namespace hux::authtoken
