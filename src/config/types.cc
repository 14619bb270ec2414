// The text forms of unit-file values: duration text and randomized delays.
#include "config/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "config/errors.h"

namespace hux::config {

namespace {

// Reads a decimal floating-point number, the whole text and nothing else: an
// optional sign, digits with an optional fraction and exponent, or inf,
// infinity or nan in any case. No surrounding blanks and no hexadecimal
// form, so 0x10 is no number here.
Result<double> ParseFloat(std::string_view text) {
  auto syntax = [&] { return Errorf("parsing %q: invalid syntax", text); };
  std::string_view s = text;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return syntax();
  double v = 0;
  const char* const last = s.data() + s.size();
  auto [end, ec] = std::from_chars(s.data(), last, v, std::chars_format::general);
  if (end != last) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // The text is a well-formed decimal: strtod tells overflow from underflow.
    const std::string digits(s);
    v = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) return Errorf("parsing %q: value out of range", text);
  } else if (ec != std::errc()) {
    return syntax();
  }
  return neg ? -v : v;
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
