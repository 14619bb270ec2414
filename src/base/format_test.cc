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
