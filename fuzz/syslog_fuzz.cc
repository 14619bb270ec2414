// libFuzzer entry point for syslog datagrams: the bytes are one datagram.
// Beyond not crashing: the parser drops one trailing NUL (the old protocol's
// terminator) and reads the rest; a priority prefix there splits into a
// facility and severity that give it back and the content is part of what
// follows it; without one the rest is user.info as it came; and the cleaned
// text is valid UTF-8 without control characters, within its size limit, and
// left unchanged by a second cleaning.
#include <cstddef>
#include <cstdint>
#include <string>

#include "syslog/message.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Valid UTF-8 with no C0 or C1 control character and no DEL.
bool IsCleanUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;  // C1
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hux::syslog;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const ParsedMessage m = ParseMessage(datagram);
  // What the parser reads: the datagram less one trailing NUL.
  const std::string_view bytes =
      datagram.ends_with('\0') ? datagram.substr(0, datagram.size() - 1) : datagram;
  Check(m.Facility >= 0 && m.Severity >= 0 && m.Severity < 8);
  size_t digits = 0;
  while (1 + digits < bytes.size() && bytes[1 + digits] >= '0' && bytes[1 + digits] <= '9') {
    ++digits;
  }
  const bool prefixed = bytes.starts_with('<') && digits >= 1 && digits <= 3 &&
                        1 + digits < bytes.size() && bytes[1 + digits] == '>';
  if (prefixed) {
    Check(m.Facility * 8 + m.Severity == std::stoi(std::string(bytes.substr(1, digits))));
    Check(bytes.substr(2 + digits).find(m.Content) != std::string_view::npos);
  } else {
    Check(m.Facility == kDefaultFacility && m.Severity == kDefaultSeverity && m.Content == bytes);
  }
  Check(!FacilityName(m.Facility).empty() && !SeverityName(m.Severity).empty());

  const std::string clean = SanitizeContent(m.Content);
  Check(clean.size() <= kMaxContentSize);
  Check(IsCleanUTF8(clean));
  Check(SanitizeContent(clean) == clean);
  return 0;
}
