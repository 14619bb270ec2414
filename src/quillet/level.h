// Log levels. A Level is a signed 32-bit number; a line is written when its
// level is at or above the threshold in force. The named levels run from
// TRACE (0) to PANIC (7); any other value is valid but prints "UNKNOWN".
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace quillet {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int32_t value) : value_(value) {}

  constexpr int32_t value() const { return value_; }
  // "TRACE", "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL", "PANIC", or
  // "UNKNOWN" for a value outside 0..7.
  std::string_view String() const;

  friend constexpr bool operator==(Level, Level) = default;
  friend constexpr auto operator<=>(Level, Level) = default;

  static const Level kTrace;
  static const Level kDebug;
  static const Level kInfo;
  static const Level kNotice;
  static const Level kWarn;
  static const Level kError;
  static const Level kFatal;
  static const Level kPanic;

 private:
  int32_t value_ = 0;
};

inline constexpr Level Level::kTrace{0};
inline constexpr Level Level::kDebug{1};
inline constexpr Level Level::kInfo{2};
inline constexpr Level Level::kNotice{3};
inline constexpr Level Level::kWarn{4};
inline constexpr Level Level::kError{5};
inline constexpr Level Level::kFatal{6};
inline constexpr Level Level::kPanic{7};

}  // namespace quillet
