// The text forms of unit-file values: duration text and randomized delays.
#include "config/types.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "config/errors.h"

namespace hux::config {

namespace {

// Reads a decimal (or hexadecimal) floating-point number, the whole text and
// nothing else: no surrounding blanks, no trailing characters.
Result<double> ParseFloat(std::string_view text) {
  const std::string s(text);
  auto syntax = [&] { return Errorf("parsing %q: invalid syntax", s); };
  if (s.empty() || s.find('\0') != std::string::npos) return syntax();
  const unsigned char first = static_cast<unsigned char>(s[0]);
  if (std::isspace(first)) return syntax();
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return syntax();
  if (errno == ERANGE && std::isinf(v)) return Errorf("parsing %q: value out of range", s);
  return v;
}

}  // namespace

Result<Duration> ParseDurationText(std::string_view text) {
  Result<Duration> d = ParseDuration(text);
  if (!d.ok()) return Errorf("%w: %s: %w", ErrInvalidDuration(), text, d.error());
  if (d->count() < 0) return Errorf("%w: %s must be non-negative", ErrInvalidDuration(), text);
  return *d;
}

Result<RandomizedDelay> ParseRandomizedDelay(std::string_view text) {
  RandomizedDelay r;
  if (text.empty()) return r;
  if (text.back() == '%') {
    Result<double> v = ParseFloat(text.substr(0, text.size() - 1));
    if (!v.ok()) return Errorf("%w: %s: %w", ErrInvalidPercentage(), text, v.error());
    // NaN fails both comparisons, so it is refused here too.
    if (!(*v >= 0 && *v <= 100)) return Errorf("%w: %s", ErrPercentageRange(), text);
    r.Percentage = *v;
    r.IsPercent = true;
    return r;
  }
  Result<Duration> d = ParseDurationText(text);
  if (!d.ok()) return d.error();
  r.Duration = *d;
  return r;
}

}  // namespace hux::config
