/*
 * Checks the syslog text functions against tables of literal inputs and expected outputs:
 * splitting off the priority, escaping and cutting the text, and naming the two numbers. No socket
 * or server takes part. Strings that hold a NUL are built with an explicit length, because a plain
 * literal would end at the first one.
 */
#include "syslog/message.h"

#include <gtest/gtest.h>

#include <string>

namespace hux::syslog {
namespace {

// "<34>" is 4 * 8 + 2, so facility 4 and severity 2. "<999>" gives 124 and 7, as the number has no
// upper bound beyond its three digits. A prefix that is not well formed leaves the defaults 1 and
// 6 and the text whole.
TEST(SyslogParse, PriorityPrefix) {
  const struct {
    std::string datagram;
    int facility, severity;
    std::string content;
  } cases[] = {
      // A classic header stays part of the content.
      {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed\n", 4, 2,
       "Oct 11 22:14:15 mymachine su: 'su root' failed"},
      {"<191>x", 23, 7, "x"},
      {"<999>x", 124, 7, "x"},
      {"<0>", 0, 0, ""},
      {"<13> \t\r\n ", 1, 5, ""},
      {"<13>\xC2\xA0 padded \xE2\x80\x83", 1, 5, "padded"},  // Unicode spaces trimmed
      {"<13>two\nlines", 1, 5, "two\nlines"},
      // No priority: user.info and the datagram as it came.
      {"<1234>x", 1, 6, "<1234>x"},
      {"<>x", 1, 6, "<>x"},
      {"<12", 1, 6, "<12"},
      {"<1a>x", 1, 6, "<1a>x"},
      {" <13>x", 1, 6, " <13>x"},
      {"plain text\n", 1, 6, "plain text\n"},
      {"", 1, 6, ""},
      // One trailing NUL, the old terminator, goes before the trim; a second
      // one, or one inside the text, stays (and is escaped later).
      {std::string("<12>python says hello\0", 22), 1, 4, "python says hello"},
      {std::string("<13>padded \n\0", 13), 1, 5, "padded"},
      {std::string("<13>\0", 5), 1, 5, ""},
      {std::string("<13>x\0\0", 7), 1, 5, std::string("x\0", 2)},
      {std::string("<13>a\0b", 7), 1, 5, std::string("a\0b", 3)},
      {std::string("plain\0", 6), 1, 6, "plain"},
      {std::string("\0", 1), 1, 6, ""},
  };
  for (const auto& c : cases) {
    const ParsedMessage m = ParseMessage(c.datagram);
    EXPECT_EQ(m.Facility, c.facility) << c.datagram;
    EXPECT_EQ(m.Severity, c.severity) << c.datagram;
    EXPECT_EQ(m.Content, c.content) << c.datagram;
  }
}

TEST(SyslogParse, SanitizeEscapesControlsAndReplacesBadBytes) {
  // After a failed decode only one byte is skipped, so a two-byte overlong form gives two U+FFFD
  // and a three-byte surrogate three. The literal before "c1" is split because a hex escape would
  // otherwise take in the "c".
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\tb\nc", "a\\x09b\\x0Ac"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7F", "del\\x7F"},
      {"\xC2\x85"
       "c1",
       "\\x85c1"},  // U+0085, a C1 control
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},          // sequence cut short
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeContent(c.in), c.out) << c.in;
}

TEST(SyslogParse, SanitizeStopsAtTheLastWholePieceThatFits) {
  const std::string full(kMaxContentSize, 'a');
  EXPECT_EQ(SanitizeContent(full), full);
  EXPECT_EQ(SanitizeContent(full + "b"), full);
  const std::string almost(kMaxContentSize - 1, 'a');
  // 8191 + 2 bytes would pass the limit of 8192, so the character is left out whole.
  EXPECT_EQ(SanitizeContent(almost + "\xC3\xA9"), almost);  // a 2-byte character
  EXPECT_EQ(SanitizeContent(almost + "\n"), almost);        // a 4-byte escape
  const std::string room(kMaxContentSize - 4, 'a');
  // The first escape fills the room exactly (8188 + 4 = 8192); the second finds none.
  EXPECT_EQ(SanitizeContent(room + "\n\n"), room + "\\x0A");
}

// Facilities 12 to 15 and those from 24 up have no name and fall back to the number.
TEST(SyslogParse, NamesAndLevels) {
  const struct {
    int value;
    const char* name;
  } facilities[] = {{0, "kern"},        {3, "daemon"},       {10, "authpriv"}, {11, "ftp"},
                    {12, "facility12"}, {15, "facility15"},  {16, "local0"},   {23, "local7"},
                    {24, "facility24"}, {124, "facility124"}};
  for (const auto& f : facilities) EXPECT_EQ(FacilityName(f.value), f.name) << f.value;

  const char* severities[] = {"emerg",   "alert",  "crit", "err",
                              "warning", "notice", "info", "debug"};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(SeverityName(s), severities[s]);
  EXPECT_EQ(SeverityName(8), "severity8");

  using quillet::Level;
  const Level levels[] = {Level::kError, Level::kError, Level::kError, Level::kError,
                          Level::kWarn,  Level::kInfo,  Level::kInfo,  Level::kDebug};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(LevelForSeverity(s), levels[s]) << s;
}

}  // namespace
}  // namespace hux::syslog
