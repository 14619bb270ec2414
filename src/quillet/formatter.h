// Line formatters. A Formatter turns one log record into the bytes of one
// line. It is called under the logger's mutex and must not log.
//
// TextFormatter writes
//   "[<time>] <colour><LEVEL padded to 7><reset> <message>[ [k=v k=v]]\n"
// with the time as "YYYY-MM-DD HH:MM:SS" in the local zone, the fields sorted
// by key in byte order, the message unchanged (newlines included: the logger
// escapes what needs it before), and the keys and values of the fields
// escaped (base/escape.h), wherever they came from.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/time.h"
#include "quillet/level.h"

namespace quillet {

// Fields attached to a line: key to the value's default text (%v).
using Fields = std::map<std::string, std::string, std::less<>>;

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends one line to *out. fields may be null.
  virtual void Format(std::string* out, hux::WallTime time, Level level, std::string_view message,
                      const Fields* fields) const = 0;
};

// The zero value is the normal formatter: colours on, default time layout.
struct TextFormatter : Formatter {
  TextFormatter() = default;
  TextFormatter(bool disable_colors, std::string timestamp_format)
      : DisableColors(disable_colors), TimestampFormat(std::move(timestamp_format)) {}

  // No colour sequences at all when true.
  bool DisableColors = false;
  // Empty: "YYYY-MM-DD HH:MM:SS" local time. "unix": whole seconds since the
  // epoch. Anything else: a strftime(3) layout applied to the local time.
  std::string TimestampFormat;

  void Format(std::string* out, hux::WallTime time, Level level, std::string_view message,
              const Fields* fields) const override;
  // Format of the message prefix + message, without joining the two first.
  void FormatJoined(std::string* out, hux::WallTime time, Level level, std::string_view prefix,
                    std::string_view message, const Fields* fields) const;

  // The two ends of a line around its message, as Format lays them out: the
  // head "[<time>] <colour><LEVEL><reset> " and the tail "[ [k=v ...]]\n".
  // A run of lines that share time, level and fields needs them only once.
  void AppendHead(std::string* out, hux::WallTime time, Level level) const;
  static void AppendTail(std::string* out, const Fields* fields);
};

}  // namespace quillet
