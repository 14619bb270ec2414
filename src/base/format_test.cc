#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace hux {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list = {"a", "b"};
  const Case cases[] = {
      {Format("%s=%d", "x", 42), "x=42"},
      {Format("%-7s|", "INFO"), "INFO   |"},
      {Format("%7s|", "WARN"), "   WARN|"},
      {Format("%05d %5d %-5d|", -42, 7, 7), "-0042     7 7    |"},
      {Format("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Format("%q", "µs"), "\"µs\""},
      {Format("%q", "\xff"), "\"\\xff\""},
      {Format("unknown shorthand flag: %q in -%s", 'c', "c"), "unknown shorthand flag: 'c' in -c"},
      {Format("%v %v %v", true, 1.5, 90s), "true 1.5 1m30s"},
      {Format("%t", false), "false"},
      {Format("%x %X %x", 255, 255, "hi"), "ff FF 6869"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%v", list), "[a b]"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "s"), "%!d(string=s)"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 0.25), "0.25"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v %v %v", 0.0001, -12.5, 100.0), "0.0001 -12.5 100"},
      {Format("%v %v", 1.25e-7, -3e21), "1.25e-07 -3e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// %q escapes every code point that does not print (by its Unicode class) as
// \uXXXX or \UXXXXXXXX, keeps the short escapes and \xNN for bytes that are
// not UTF-8, and leaves letters, marks, numbers, punctuation, symbols and the
// blank as they are.
TEST(Quote, EscapesWhatDoesNotPrint) {
  const struct {
    std::string in, want;
  } cases[] = {
      // The short escapes, C0 controls and DEL.
      {"a\"b\\c\n\t\r\a\b\f\v", R"("a\"b\\c\n\t\r\a\b\f\v")"},
      {std::string("\0\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      // C1 controls, and the edge of Latin-1: U+00A0 is a space, U+00A1 prints.
      {"\u0080\u0085\u009b\u009f\u00a0\u00a1", R"("\u0080\u0085\u009b\u009f\u00a0¡")"},
      // Format characters: soft hyphen, zero-width, bidi, joiners, BOM.
      {"web\u200b", R"("web\u200b")"},
      {"\u00ad\u061c\u200c\u200d\u200e\u200f", R"("\u00ad\u061c\u200c\u200d\u200e\u200f")"},
      {"\u202a\u202d\u202eevil", R"("\u202a\u202d\u202eevil")"},
      {"\u2060\u2066\u2069\ufeff\ufff9", R"("\u2060\u2066\u2069\ufeff\ufff9")"},
      // Tag characters (astral: \U with eight digits).
      {"\U000e0001\U000e0041\U000e007f", R"("\U000e0001\U000e0041\U000e007f")"},
      // Separators other than the blank.
      {"a b\u1680\u2000\u200a\u202f\u205f\u3000", R"("a b\u1680\u2000\u200a\u202f\u205f\u3000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      // Private use, in the BMP and the last two planes.
      {"\ue000\uf8ff\U000f0000\U0010fffd", R"("\ue000\uf8ff\U000f0000\U0010fffd")"},
      // Unassigned and noncharacters, at the BMP's edge and beyond.
      {"\u0378\ufdd0\ufffe\uffff", R"("\u0378\ufdd0\ufffe\uffff")"},
      {"\U0001000c\U0002ffff\U000e0080\U0010ffff", R"("\U0001000c\U0002ffff\U000e0080\U0010ffff")"},
      // What prints stays: letters, marks of all three kinds, numbers,
      // punctuation, symbols, astral letters and emoji, the variation
      // selectors of plane 14, U+FFFD itself.
      {"µs café e\u0301 \u0903 \u20e3", "\"µs café e\u0301 \u0903 \u20e3\""},
      {"\u0660\u2160\u00b2 \u00bf\u00ae\ufffd", "\"\u0660\u2160\u00b2 \u00bf\u00ae\ufffd\""},
      {"\U00010000\U0001f600\U00020000\U0003134a\U000e0100",
       "\"\U00010000\U0001f600\U00020000\U0003134a\U000e0100\""},
      // Bytes that are not UTF-8: a stray byte, a cut sequence, an encoded
      // surrogate, an overlong form, a code point above U+10FFFF.
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"a\xe2\x80", R"("a\xe2\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(Format("%q", "web\u200b"), R"("web\u200b")");
}

TEST(Format, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {1500ns, "1.5µs"},
      {250us, "250µs"},      {1500us, "1.5ms"},     {1s, "1s"},
      {1500ms, "1.5s"},      {90s, "1m30s"},        {1h, "1h0m0s"},
      {65250ms, "1m5.25s"},  {-2s, "-2s"},          {2h + 45min + 500ms, "2h45m0.5s"},
      {Duration::max(), "2562047h47m16.854775807s"}, {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Format, ParseDuration) {
  struct Case {
    const char* in;
    Duration want;
  } good[] = {
      {"0", 0ns},          {"5s", 5s},           {"1.5h", 90min},       {"-1m30s", -90s},
      {"+10ms", 10ms},     {"250us", 250us},     {"250µs", 250us},      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},      {"1.s", 1s},          {"-0", 0ns},
  };
  for (const auto& c : good) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace hux
