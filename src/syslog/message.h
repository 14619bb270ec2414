// What the syslog receiver makes of one datagram: the priority prefix
// "<N>" (one to three digits) split into facility and severity, the text
// after it, the text made safe for one log line, and the names of both
// numbers. Nothing else of a syslog header (time stamp, host, tag) is parsed:
// whatever follows the priority is the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quillet/level.h"

namespace hux::syslog {

// The most bytes SanitizeContent writes.
inline constexpr size_t kMaxContentSize = 8192;
// A datagram without a priority: user.info.
inline constexpr int kDefaultFacility = 1;
inline constexpr int kDefaultSeverity = 6;

struct ParsedMessage {
  int Facility = kDefaultFacility;
  int Severity = kDefaultSeverity;
  std::string Content;
};

// One NUL byte at the end of the datagram is dropped first. Then, with a
// priority prefix: facility = N / 8, severity = N % 8, and the rest of the
// datagram, line breaks included, trimmed of white space at both ends.
// Without one: user.info and the whole datagram, untrimmed.
ParsedMessage ParseMessage(std::string_view datagram);

// The text as UTF-8 with every control character (U+0000 to U+001F, U+007F
// to U+009F) written as \xNN (upper-case hex) and every byte that does not
// start a valid character as U+FFFD. Stops before the first character or
// escape that would take the output beyond kMaxContentSize bytes.
std::string SanitizeContent(std::string_view text);

// "kern", "user", ... "local7"; "facility<N>" for a number without a name.
std::string FacilityName(int facility);
// "emerg" ... "debug"; "severity<N>" for any other number.
std::string SeverityName(int severity);
// ERROR for emerg to err, WARN for warning, INFO for notice and info, DEBUG
// for debug.
quillet::Level LevelForSeverity(int severity);

}  // namespace hux::syslog
