/*
 * Checks and matches name patterns by plain string comparison. Matching does not call the
 * validation, so a pattern refused there is still compared here.
 */
#include "helpers/glob.h"

#include "base/format.h"

namespace hux::helpers {

const Error& ErrInvalidGlob() {
  static const Error kErr = NewError("invalid glob pattern");
  return kErr;
}

Error ValidateGlob(std::string_view pattern) {
  const size_t first = pattern.find('*');
  if (first == std::string_view::npos) return {};
  const bool one_star = pattern.find('*', first + 1) == std::string_view::npos;
  if (one_star && (first == 0 || first == pattern.size() - 1)) return {};
  return Errorf("%w: %q", ErrInvalidGlob(), pattern);
}

bool MatchGlob(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern == name) return true;
  // Keeps the empty pattern away from back() and front(), which need at least one character.
  if (pattern.size() <= 1) return false;
  // The trailing star is tried first, so "*A*" has the literal prefix "*A": it matches "*AB" but
  // not "BA".
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  if (pattern.front() == '*') return name.ends_with(pattern.substr(1));
  return false;
}

bool MatchGlobAny(std::span<const std::string> patterns, std::string_view name) {
  for (const std::string& p : patterns) {
    if (MatchGlob(p, name)) return true;
  }
  return false;
}

}  // namespace hux::helpers
