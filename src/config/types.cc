// The text forms of unit-file values: duration text and randomized delays.
#include "config/types.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "config/errors.h"

namespace hux::config {

namespace {

// True when s is a decimal floating-point number without a sign: digits
// with an optional fraction and exponent, or inf, infinity, nan or
// nan(chars) in any case.
bool IsDecimalFloat(std::string_view s) {
  auto lower_is = [](std::string_view t, std::string_view word) {
    if (t.size() != word.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(t[i])) != word[i]) return false;
    }
    return true;
  };
  if (lower_is(s, "inf") || lower_is(s, "infinity") || lower_is(s, "nan")) return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() >= 5 && lower_is(s.substr(0, 4), "nan(") && s.back() == ')') {
    for (char c : s.substr(4, s.size() - 5)) {
      if (!digit(c) && c != '_' && !std::isalpha(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  size_t i = 0, digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t from = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == from) return false;
  }
  return i == s.size();
}

// Reads a decimal floating-point number, the whole text and nothing else: an
// optional sign, digits with an optional fraction and exponent, or inf,
// infinity or nan in any case. No surrounding blanks and no hexadecimal
// form, so 0x10 is no number here. The syntax is checked first, so strtod
// (which would take blanks and hexadecimal too) only converts.
Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (!IsDecimalFloat(s)) return Errorf("parsing %q: invalid syntax", text);
  const std::string digits(s);
  errno = 0;
  const double v = std::strtod(digits.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return Errorf("parsing %q: value out of range", text);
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
