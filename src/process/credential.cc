/*
 * Turns user and group texts into numeric IDs: digits alone go through ParseID, other texts are
 * looked up as names. A user must be found in the user database even when numeric, since its
 * primary group comes from there, while a numeric group is accepted once parsed. Each level wraps
 * the error below it with %w, so the message gains context and the sentinel can still be
 * recognised.
 */
#include "process/credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "base/format.h"

namespace hux::process {

// A function-local static is built on first use, under the language's own locking, so the sentinel
// exists whenever it is asked for, even during static initialisation.
const Error& ErrNoCredentialSpecified() {
  static const Error e = NewError("no credential specified");
  return e;
}
const Error& ErrInvalidUserSpecification() {
  static const Error e = NewError("invalid user specification");
  return e;
}
const Error& ErrInvalidGroupSpecification() {
  static const Error e = NewError("invalid group specification");
  return e;
}
const Error& ErrInvalidNumericID() {
  static const Error e = NewError("invalid numeric ID");
  return e;
}
const Error& ErrNumericIDOutOfRange() {
  static const Error e = NewError("numeric ID out of range");
  return e;
}

namespace {

// Decides between ID and name. A sign is not a digit, so "-1" and "+7" are looked up as names; an
// empty text is not a number.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasNulByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// sysconf gives -1 when the system states no size; 1024 is then only a starting point, as the
// lookups grow their buffer.
size_t InitialBufferSize(int which) {
  long n = sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

// The user database entry of uid or name; false when there is none (or the
// lookup failed: the database's own error is not kept).
bool LookupUser(const std::string* name, uid_t uid, uid_t* out_uid, gid_t* out_gid) {
  std::vector<char> buf(InitialBufferSize(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    // A non-null name selects the lookup by name, and uid is then ignored.
    int rc = name ? getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &res)
                  : getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // ERANGE means the entry did not fit. Doubling from 1024 reaches the limit of 1 MiB after ten
    // rounds; an ERANGE at that size ends as a failed lookup.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry can come back as rc 0 with a null result, so both are tested. The outputs
    // are written only on success.
    if (rc != 0 || res == nullptr) return false;
    *out_uid = pw.pw_uid;
    *out_gid = pw.pw_gid;
    return true;
  }
}

// Uses the same growing buffer as LookupUser, but by name only: ResolveGroup never looks up a
// numeric group.
bool LookupGroup(const std::string& name, gid_t* out_gid) {
  std::vector<char> buf(InitialBufferSize(_SC_GETGR_R_SIZE_MAX));
  for (;;) {
    struct group gr;
    struct group* res = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    *out_gid = gr.gr_gid;
    return true;
  }
}

Result<Credential> ResolveUser(std::string_view text) {
  // A text holding a NUL byte would be looked up cut short: it names no user.
  if (HasNulByte(text)) return Errorf("%w: %q", ErrInvalidUserSpecification(), text);
  uid_t uid = 0;
  gid_t gid = 0;
  if (AllDigits(text)) {
    Result<uint32_t> id = ParseID(text);
    // Passed on without ErrInvalidUserSpecification, so "4294967296" as a user reports only the
    // range error. ResolveGroup wraps its own sentinel as well.
    if (!id.ok()) return id.error();
    if (!LookupUser(nullptr, *id, &uid, &gid)) {
      return Errorf("%w: %q", ErrInvalidUserSpecification(), text);
    }
  } else {
    std::string name(text);
    if (!LookupUser(&name, 0, &uid, &gid)) {
      return Errorf("%w: %q", ErrInvalidUserSpecification(), text);
    }
  }
  return Credential{static_cast<uint32_t>(uid), static_cast<uint32_t>(gid)};
}

Result<uint32_t> ResolveGroup(std::string_view text) {
  if (HasNulByte(text)) return Errorf("%w: %q", ErrInvalidGroupSpecification(), text);
  if (AllDigits(text)) {
    Result<uint32_t> id = ParseID(text);
    // Two %w: the error matches both the group sentinel and the reason ParseID gave.
    if (!id.ok()) return Errorf("%w: %w", ErrInvalidGroupSpecification(), id.error());
    return *id;
  }
  gid_t gid = 0;
  if (!LookupGroup(std::string(text), &gid)) {
    return Errorf("%w: %q", ErrInvalidGroupSpecification(), text);
  }
  return static_cast<uint32_t>(gid);
}

}  // namespace

// Syntax and the signed 64-bit range are checked first and give "invalid"; a well-formed number
// that does not fit 32 bits is "out of range".
Result<uint32_t> ParseID(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // from_chars stops at the first non-digit, so end must be compared with the end of the text to
  // reject "1x". For an unsigned type it takes no sign, so a second one, as in "+-5", fails too.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  bool parsed = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                magnitude <= (negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1);
  if (!parsed) return Errorf("%w: %q", ErrInvalidNumericID(), text);
  // Negating while unsigned avoids signed overflow at 2^63. For "-5", 0 - 5 wraps to 2^64 - 5,
  // which converts to -5.
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < 0 || value > 4294967295LL) return Errorf("%w: %d", ErrNumericIDOutOfRange(), value);
  return static_cast<uint32_t>(value);
}

Result<Credential> ResolveCredential(std::string_view user, std::string_view group) {
  if (user.empty() && group.empty()) {
    return Errorf("resolve credential: %w", ErrNoCredentialSpecified());
  }
  Credential cred;
  if (!user.empty()) {
    Result<Credential> u = ResolveUser(user);
    if (!u.ok()) return Errorf("resolve user %q: %w", user, u.error());
    cred = *u;
  } else {
    // The group cannot be empty on this path, so the default Gid of 0 is replaced below.
    cred.Uid = static_cast<uint32_t>(getuid());
  }
  if (!group.empty()) {
    Result<uint32_t> g = ResolveGroup(group);
    if (!g.ok()) return Errorf("resolve group %q: %w", group, g.error());
    // Overrides the primary group that came with the user.
    cred.Gid = *g;
  }
  return cred;
}

}  // namespace hux::process
