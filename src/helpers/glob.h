// Environment-name patterns: a plain name, "*" alone, or one "*" at the start
// or at the end of a name ("HUX_*", "*_PROXY"). Matching is case-sensitive
// and never allocates. These patterns decide which daemon and published
// variables a service or timer run may see.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hux::helpers {

// The sentinel every ValidateGlob error wraps: "invalid glob pattern".
const Error& ErrInvalidGlob();

// Absent when the pattern holds no "*", or exactly one "*" as its first or
// last character (the empty pattern and "*" are valid). Otherwise
// `invalid glob pattern: "<pattern>"`, wrapping ErrInvalidGlob().
Error ValidateGlob(std::string_view pattern);

// True when name matches pattern: "*" matches every name; a pattern equal to
// the name matches; "P*" matches names beginning with P (P itself included);
// "*S" matches names ending with S (S itself included). An empty pattern and a
// one-character pattern other than "*" match only an equal name.
bool MatchGlob(std::string_view pattern, std::string_view name);

// True when any pattern matches the name, tried in order; an empty list
// matches nothing.
bool MatchGlobAny(std::span<const std::string> patterns, std::string_view name);

}  // namespace hux::helpers
