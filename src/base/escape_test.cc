#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace hux {
namespace {

using namespace std::string_literals;

// The hostile texts every place that shows outside text is tested with.
struct Hostile {
  std::string in;
  std::string shown;  // as EscapeControls writes it
};
const Hostile kHostile[] = {
    {"ok\n[2026-01-01 00:00:00] INFO    forged", "ok\\n[2026-01-01 00:00:00] INFO    forged"},
    {"cr\rover", "cr\\rover"},
    {"tab\tstop", "tab\\tstop"},
    {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
    {"nul\0!"s, "nul\\x00!"},
    {"\x01\x07\x08\x0b\x0c\x1f", "\\x01\\a\\b\\v\\f\\x1f"},
    {"del\x7f", "del\\x7f"},
    {"nel\xc2\x85line", "nel\\u0085line"},  // U+0085, a C1 line break
    {"csi\xc2\x9b"
     "2J",
     "csi\\u009b2J"},  // U+009B, the one-character CSI
    {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
    {"stray \x9b"
     "2J \xff \xc3",
     "stray \\x9b2J \\xff \\xc3"},  // not UTF-8
    {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"a\\nb \"q\"", "a\\nb \"q\""},  // a backslash is not an escape of ours
    {"", ""},
};

TEST(EscapeControls, HostileTexts) {
  for (const Hostile& h : kHostile) {
    EXPECT_EQ(EscapeControls(h.in), h.shown) << h.shown;
    EXPECT_EQ(NeedsEscape(h.in), h.in != h.shown) << h.shown;
    // Escaped text is left as it is: no place escapes twice.
    EXPECT_EQ(EscapeControls(h.shown), h.shown) << h.shown;
    EXPECT_FALSE(NeedsEscape(h.shown)) << h.shown;
  }
}

TEST(EscapeControls, ControlsAreC0DelAndC1) {
  for (uint32_t cp = 0; cp < 0x100; ++cp) {
    EXPECT_EQ(IsControl(cp), cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) << cp;
  }
  EXPECT_FALSE(IsControl(0x2028));  // a separator, not a control: %q's business
}

// The format of a view is the program's own and keeps its layout; every
// argument, of any kind, is escaped, and widths count what is shown.
TEST(FormatEscaped, EscapesArgumentsNotTheFormat) {
  const std::vector<std::string> list = {"a\nb", "c"};
  const Error err = NewError("open /x\n[ERROR] forged: no such file");
  EXPECT_EQ(FormatEscaped("Name:\t%s\n", "a\nb\x1b[2J"), "Name:\ta\\nb\\x1b[2J\n");
  EXPECT_EQ(FormatEscaped("%v|%w|%s", err, err, list),
            "open /x\\n[ERROR] forged: no such file|open /x\\n[ERROR] forged: no such file|"
            "[a\\nb c]");
  EXPECT_EQ(FormatEscaped("%-6s|", "a\n"), "a\\n   |");
  EXPECT_EQ(FormatEscaped("%q %d", "a\n", "x\ny"), "\"a\\n\" %!d(string=x\\ny)");
  EXPECT_EQ(FormatEscaped("%c", 0x9b), "\\u009b");
  for (const Hostile& h : kHostile) EXPECT_EQ(FormatEscaped("%s", h.in), h.shown) << h.shown;
  // Plain Format is not changed by any of it.
  EXPECT_EQ(Format("%s", "a\nb"), "a\nb");
}

}  // namespace
}  // namespace hux
