#include "base/printable.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "base/format.h"

namespace hux {
namespace {

// The UTF-8 form of a code point.
std::string Utf8(uint32_t cp) { return Format("%c", cp); }

// Blocks whose class is fixed by the standard, whatever the version.
TEST(IsPrintable, StableBlocks) {
  const struct {
    uint32_t lo, hi;
    bool prints;
  } blocks[] = {
      {0x00, 0x1F, false},            // C0
      {0x20, 0x7E, true},             // ASCII
      {0x7F, 0x9F, false},            // DEL and C1
      {0xD800, 0xDFFF, false},        // surrogates
      {0xE000, 0xF8FF, false},        // private use
      {0xFDD0, 0xFDEF, false},        // noncharacters
      {0x4E00, 0x9FFF, true},         // CJK unified ideographs
      {0xAC00, 0xD7A3, true},         // Hangul syllables
      {0xE0000, 0xE007F, false},      // tags and unassigned
      {0xE0100, 0xE01EF, true},       // variation selectors supplement (marks)
      {0xF0000, 0x10FFFF, false},     // private use planes and their noncharacters
      {0x110000, 0x7FFFFFFF, false},  // not code points at all
  };
  for (const auto& b : blocks) {
    for (uint64_t cp = b.lo; cp <= b.hi; cp += (b.hi - b.lo > 0x200000 ? 0x10001 : 1)) {
      ASSERT_EQ(IsPrintable(static_cast<uint32_t>(cp)), b.prints) << std::hex << cp;
    }
  }
  for (uint32_t plane = 0; plane <= 0x10; ++plane) {
    EXPECT_FALSE(IsPrintable(plane << 16 | 0xFFFE)) << plane;
    EXPECT_FALSE(IsPrintable(plane << 16 | 0xFFFF)) << plane;
  }
}

// Every code point against the rule applied to the general categories of
// Python's Unicode database, when it has the table's Unicode version; and
// Quote's form of each: the code point itself when it prints, else its
// escape.
TEST(IsPrintable, EveryCodePointFollowsItsClass) {
  std::string cats;
  if (FILE* p = ::popen("python3 -c 'import sys, unicodedata as u; "
                        "sys.stdout.write(u.unidata_version + \"\\n\" + "
                        "\"\".join(u.category(chr(c))[0] for c in range(0x110000)))' 2>/dev/null",
                        "re")) {
    char buf[65536];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) cats.append(buf, n);
    ::pclose(p);
  }
  const size_t nl = cats.find('\n');
  if (nl == std::string::npos || cats.size() != nl + 1 + 0x110000) {
    GTEST_SKIP() << "python3 with unicodedata is not available";
  }
  if (cats.substr(0, nl) != PrintableUnicodeVersion()) {
    GTEST_SKIP() << "python3 has Unicode " << cats.substr(0, nl) << ", the table "
                 << PrintableUnicodeVersion();
  }
  const std::string_view cat = std::string_view(cats).substr(nl + 1);
  size_t mismatches = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    const char c = cat[cp];
    const bool prints = cp == 0x20 || c == 'L' || c == 'M' || c == 'N' || c == 'P' || c == 'S';
    if (IsPrintable(cp) != prints && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << cp << " category " << c;
    }
    if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    char esc[16];
    std::snprintf(esc, sizeof esc, cp < 0x10000 ? "\\u%04x" : "\\U%08x", cp);
    const std::string want = "\"" + (prints ? Utf8(cp) : std::string(esc)) + "\"";
    if (Quote(Utf8(cp)) != want && ++mismatches <= 10) {
      ADD_FAILURE() << "Quote of U+" << std::hex << cp << " is " << Quote(Utf8(cp));
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace hux
