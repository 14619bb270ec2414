#include "syslog/message.h"

#include <array>
#include <cstdint>

#include "base/escape.h"

namespace hux::syslog {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One character decoded from the front of s: the code point and the number
// of bytes it took. A byte that does not start a well-formed sequence
// (overlong forms, surrogates and values beyond U+10FFFF included) gives
// U+FFFD and a length of 1, so decoding always moves on.
struct Decoded {
  char32_t rune;
  size_t size;
};

Decoded DecodeUTF8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < n) return {kReplacement, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, n};
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t UTF8Size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Unicode white space, as senders pad their texts.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The size of the white space at the end of s, walking back over whole
// characters.
size_t TrailingSpace(std::string_view s) {
  size_t cut = 0;
  while (cut < s.size()) {
    const std::string_view rest = s.substr(0, s.size() - cut);
    // A character is at most 4 bytes; find where the last one starts.
    size_t start = rest.size() - 1;
    while (start > 0 && rest.size() - start < 4 &&
           (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = DecodeUTF8(rest.substr(start));
    if (start + d.size != rest.size() || !IsSpace(d.rune)) break;
    cut += d.size;
  }
  return cut;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = DecodeUTF8(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  s.remove_suffix(TrailingSpace(s));
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ParsedMessage ParseMessage(std::string_view datagram) {
  ParsedMessage m;
  // Many senders (Python's SysLogHandler among them) still end a datagram
  // with the NUL of the old protocol: it is no part of the text.
  if (!datagram.empty() && datagram.back() == '\0') datagram.remove_suffix(1);
  // "<", one to three digits, ">": the priority, hand-parsed.
  size_t digits = 0;
  while (digits < 4 && 1 + digits < datagram.size() && IsDigit(datagram[1 + digits])) ++digits;
  if (datagram.empty() || datagram[0] != '<' || digits == 0 || digits > 3 ||
      1 + digits >= datagram.size() || datagram[1 + digits] != '>') {
    m.Content.assign(datagram);
    return m;
  }
  int priority = 0;
  for (size_t i = 1; i <= digits; ++i) priority = priority * 10 + (datagram[i] - '0');
  m.Facility = priority / 8;
  m.Severity = priority % 8;
  m.Content.assign(TrimSpace(datagram.substr(digits + 2)));
  return m;
}

std::string SanitizeContent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() < kMaxContentSize ? text.size() : kMaxContentSize);
  while (!text.empty()) {
    const Decoded d = DecodeUTF8(text);
    text.remove_prefix(d.size);
    // The same characters as everywhere (base/escape.h), in the notation
    // that syslog content is written in.
    const bool control = IsControl(d.rune);
    const size_t need = control ? 4 : UTF8Size(d.rune);
    if (out.size() + need > kMaxContentSize) break;
    if (control) {
      out += "\\x";
      out += kHex[d.rune >> 4];
      out += kHex[d.rune & 0xF];
    } else {
      AppendUTF8(out, d.rune);
    }
  }
  return out;
}

std::string FacilityName(int facility) {
  static constexpr std::array<const char*, 12> kLow = {"kern", "user",   "mail",     "daemon",
                                                       "auth", "syslog", "lpr",      "news",
                                                       "uucp", "cron",   "authpriv", "ftp"};
  if (facility >= 0 && facility < static_cast<int>(kLow.size())) return kLow[facility];
  if (facility >= 16 && facility <= 23) return "local" + std::to_string(facility - 16);
  return "facility" + std::to_string(facility);
}

std::string SeverityName(int severity) {
  static constexpr std::array<const char*, 8> kNames = {"emerg",   "alert",  "crit", "err",
                                                        "warning", "notice", "info", "debug"};
  if (severity >= 0 && severity < static_cast<int>(kNames.size())) return kNames[severity];
  return "severity" + std::to_string(severity);
}

quillet::Level LevelForSeverity(int severity) {
  if (severity <= 3) return quillet::Level::kError;
  if (severity == 4) return quillet::Level::kWarn;
  if (severity <= 6) return quillet::Level::kInfo;
  return quillet::Level::kDebug;
}

}  // namespace hux::syslog
