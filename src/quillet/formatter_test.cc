/*
 * Checks the exact bytes of formatted lines by comparing whole strings, from level names through
 * layout, field order, colours and time layouts to the message. A helper formats at one fixed
 * instant into an empty string; cases that need another time or a filled buffer call Format
 * themselves. Expected local times come from hux::FormatLocalDateTime, so the results hold in any
 * time zone.
 */
#include "quillet/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillet {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC plus a fraction that must never show.
const hux::WallTime kTime = std::chrono::system_clock::from_time_t(1700000000) + 750ms;

std::string Line(const TextFormatter& f, Level level, std::string_view msg,
                 const Fields* fields = nullptr) {
  std::string out;
  f.Format(&out, kTime, level, msg, fields);
  return out;
}

TEST(Level, Names) {
  struct Case {
    int32_t value;
    const char* name;
  };
  const Case cases[] = {{0, "TRACE"},   {1, "DEBUG"},   {2, "INFO"},    {3, "NOTICE"},
                        {4, "WARN"},    {5, "ERROR"},   {6, "FATAL"},   {7, "PANIC"},
                        {8, "UNKNOWN"}, {9, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_EQ(Level(c.value).String(), c.name) << c.value;
  EXPECT_LT(Level::kDebug, Level::kInfo);
  EXPECT_EQ(Level::kWarn.value(), 4);
}

TEST(TextFormatter, PlainLineLayout) {
  const TextFormatter f(true, "");
  const Fields fields = {{"name", "web"}};
  const std::string stamp = hux::FormatLocalDateTime(kTime);
  // The level is padded to 7 and one blank follows: INFO's 4 letters + 3 + 1 give the four spaces
  // here, and NOTICE below gets two.
  EXPECT_EQ(Line(f, Level::kInfo, "service started", &fields),
            "[" + stamp + "] INFO    service started [name=web]\n");
  // No fields: nothing after the message, not even a blank.
  const Fields none;
  EXPECT_EQ(Line(f, Level::kNotice, "x", &none), "[" + stamp + "] NOTICE  x\n");
  EXPECT_EQ(Line(f, Level::kNotice, "x", nullptr), Line(f, Level::kNotice, "x", &none));
}

TEST(TextFormatter, FieldsSortedByByteOrder) {
  const TextFormatter f(true, "unix");
  const Fields fields = {{"b", "2"}, {"A", "1"}, {"a", "x"}};
  // Byte order puts 'A' (0x41) before 'a' (0x61), so capitals sort ahead of small letters,
  // whatever the order of insertion.
  EXPECT_EQ(Line(f, Level::kWarn, "m", &fields), "[1700000000] WARN    m [A=1 a=x b=2]\n");
}

TEST(TextFormatter, ColoursPerLevel) {
  const TextFormatter f;  // the zero formatter writes colours
  struct Case {
    int32_t level;
    const char* start;
    const char* padded;
  };
  const Case cases[] = {
      {0, "\x1b[37m", "TRACE  "},
      {1, "\x1b[36m", "DEBUG  "},
      {2, "\x1b[32m", "INFO   "},
      {3, "\x1b[96m", "NOTICE "},
      {4, "\x1b[33m", "WARN   "},
      {5, "\x1b[31m", "ERROR  "},
      {6, "\x1b[31m", "FATAL  "},
      {7, "\x1b[31m", "PANIC  "},
      // Outside 0..7: no start sequence, but the reset is still written.
      {9, "", "UNKNOWN"},
      {-3, "", "UNKNOWN"},
  };
  const std::string stamp = hux::FormatLocalDateTime(kTime);
  const std::string time = "[" + stamp + "] ";
  for (const Case& c : cases) {
    // UNKNOWN is already 7 wide and gets no padding; the blank before the message comes after the
    // reset.
    EXPECT_EQ(Line(f, Level(c.level), "msg"), time + c.start + c.padded + "\x1b[0m msg\n")
        << c.level;
  }
  const TextFormatter plain(true, "");
  EXPECT_EQ(Line(plain, Level(9), "msg"), time + "UNKNOWN msg\n");
}

TEST(TextFormatter, TimestampLayouts) {
  // "unix": whole seconds, no fraction.
  EXPECT_EQ(Line(TextFormatter(true, "unix"), Level::kInfo, "m"), "[1700000000] INFO    m\n");
  // Before the epoch the seconds round towards the past.
  std::string out;
  TextFormatter(true, "unix")
      .Format(&out, std::chrono::system_clock::from_time_t(0) - 500ms, Level::kInfo, "m", nullptr);
  // Half a second before the epoch is -0.5, which floors to -1; cutting towards zero would print
  // 0.
  EXPECT_EQ(out, "[-1] INFO    m\n");
  // Any other value is a date layout.
  const std::string year = hux::FormatLocalDateTime(kTime).substr(0, 4);
  EXPECT_EQ(Line(TextFormatter(true, "%Y"), Level::kInfo, "m"), "[" + year + "] INFO    m\n");
}

TEST(TextFormatter, DefaultTimeTracksTheSecond) {
  // The per-thread cache of the time text must follow the time it is given.
  const TextFormatter f(true, "");
  // Steps one second on, over an hour back, then forward again, so a cached text that outlived its
  // second would show up in either direction.
  for (auto t : {kTime, kTime + 1s, kTime - 3600s, kTime + 1s}) {
    std::string out;
    f.Format(&out, t, Level::kInfo, "m", nullptr);
    const std::string stamp = hux::FormatLocalDateTime(t);
    EXPECT_EQ(out, "[" + stamp + "] INFO    m\n");
  }
}

TEST(TextFormatter, MessageWrittenUnchanged) {
  const TextFormatter f(true, "unix");
  // The %d survives because the message is not treated as a format, and the newline and raw colour
  // sequence because escaping belongs to the logger.
  EXPECT_EQ(Line(f, Level::kError, "a\nb %d \x1b[0m"), "[1700000000] ERROR   a\nb %d \x1b[0m\n");
}

TEST(TextFormatter, AppendsToExistingText) {
  // A batch lays many lines into one buffer, so Format must add to it without clearing it.
  std::string out = "keep:";
  TextFormatter(true, "unix").Format(&out, kTime, Level::kInfo, "m", nullptr);
  EXPECT_EQ(out, "keep:[1700000000] INFO    m\n");
}

}  // namespace
}  // namespace quillet
