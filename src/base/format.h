// printf-style formatting in the verbs the daemon's texts are written in:
//   %s %d %q %v %x %t %f %w %%, with flags '-', '0', '+', widths and precision.
// %v prints a value's default text: a Duration as duration text ("1m30s"), an
// absent Error as "<nil>", a bool as true/false, a list as [a b c].
// %q quotes a text with backslash escapes (\n \t \" \\ \xNN for a byte that is not
// UTF-8, \uXXXX or \UXXXXXXXX for a code point that does not print) or a char as 'c'.
// %w prints an Error's text; Errorf (below) also records it as a cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace hux {

using Duration = std::chrono::nanoseconds;

// One formatting argument. Constructed implicitly from the supported types;
// it refers to its argument and must not outlive the call.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kChar, kString, kError, kDuration, kStrings };

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           std::is_signed_v<T>) FmtArg(T v)
      : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           std::is_unsigned_v<T>) FmtArg(T v)
      : kind_(Kind::kUint), u_(v) {}  // NOLINT
  template <class T>
  requires std::is_enum_v<T> FmtArg(T v)
      : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}                    // NOLINT
  FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}                          // NOLINT
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}                              // NOLINT
  FmtArg(char v) : kind_(Kind::kChar), i_(static_cast<unsigned char>(v)) {}  // NOLINT
  FmtArg(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}            // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v) {}                // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v) {}              // NOLINT
  FmtArg(const Error& v) : kind_(Kind::kError), e_(&v) {}                    // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> v)  // NOLINT
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(v).count()) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), l_(&v) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error& e() const { return *e_; }
  const std::vector<std::string>& l() const { return *l_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view s_;
  const Error* e_ = nullptr;
  const std::vector<std::string>* l_ = nullptr;
};

// Formats with a list of arguments. Unknown verbs and missing arguments are
// written as Go's fmt writes them ("%!d(MISSING)").
std::string FormatList(std::string_view fmt, const FmtArg* args, size_t n);
// Like FormatList, also collecting the Error of every %w argument in order.
std::string FormatCollect(std::string_view fmt, const FmtArg* args, size_t n,
                          std::vector<Error>* wrapped);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return FormatList(fmt, list, sizeof...(A));
}

// Format for a line of a view that shows outside text (base/escape.h): the
// format is the program's own and is kept as written, newlines included;
// what every argument adds passes through EscapeControls, so that no
// argument can end the line or drive the terminal.
std::string FormatListEscaped(std::string_view fmt, const FmtArg* args, size_t n);
template <class... A>
std::string FormatEscaped(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return FormatListEscaped(fmt, list, sizeof...(A));
}

// An error whose text is the formatted text and whose causes are the %w
// arguments, in order.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  std::vector<Error> wrapped;
  std::string text = FormatCollect(fmt, list, sizeof...(A), &wrapped);
  return Error::Make(std::move(text), std::move(wrapped));
}

// Duration text: "0s", "1.5ms", "250µs", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(Duration d);
// Parses duration text: an optional sign, then one or more number-unit pairs
// (units ns, us, µs, μs, ms, s, m, h; numbers may have a fraction), or a lone
// "0". Errors read as 'time: invalid duration "x"'.
Result<Duration> ParseDuration(std::string_view text);

// Double-quoted text with backslash escapes; valid UTF-8 that prints (base/printable.h)
// stays (base/escape.h writes both notations).
std::string Quote(std::string_view text);

}  // namespace hux
