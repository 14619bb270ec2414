/*
 * Lays out one log line as "[time] LEVEL message [key=value ...]" plus a newline, appended to the
 * caller's string so that many lines can gather in one buffer. Format is FormatJoined with an
 * empty prefix; FormatJoined puts the head, the prefix and message, and the tail together in that
 * order. The only state kept from line to line is the time text of the last second, held per
 * thread and so used without a lock.
 */
#include "quillet/formatter.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

#include "base/escape.h"

namespace quillet {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Goes by the numeric value: 5 to 7 share red, and a value outside 0 to 7 gets no colour, though
// AppendHead still adds the reset after it.
std::string_view LevelColor(Level level) {
  switch (level.value()) {
    case 0:
      return "\x1b[37m";
    case 1:
      return "\x1b[36m";
    case 2:
      return "\x1b[32m";
    case 3:
      return "\x1b[96m";
    case 4:
      return "\x1b[33m";
    case 5:
    case 6:
    case 7:
      return "\x1b[31m";
    default:
      return "";
  }
}

// Whole seconds since the epoch, rounded towards the past.
int64_t UnixSeconds(hux::WallTime t) {
  // floor, not a cast that truncates: half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void AppendDecimal(std::string* out, int64_t v) {
  // The longest value, the lowest int64_t, takes 20 characters and the terminating null.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out->append(buf, static_cast<size_t>(n));
}

// Writes exactly two characters and no null, so 7 becomes "07"; only the last two digits of v
// count.
void AppendTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The default time text. Lines come in bursts within the same second, so each
// thread keeps the text of the last second it formatted and calls
// localtime_r only when the second changes.
void AppendLocalDateTime(std::string* out, hux::WallTime t) {
  struct Cache {
    // A value no real time is expected to have, so a thread's first line fills the cache.
    int64_t sec = INT64_MIN;
    char text[32];
    size_t len = 0;
  };
  thread_local Cache cache;
  const int64_t sec = UnixSeconds(t);
  if (sec != cache.sec) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int year = tm.tm_year + 1900;
    // Four-digit years always give 19 characters, which can be set by position without the cost of
    // snprintf. Other years vary in width and take the slower branch.
    if (year >= 0 && year <= 9999) {
      char* p = cache.text;
      p[0] = static_cast<char>('0' + year / 1000);
      p[1] = static_cast<char>('0' + year / 100 % 10);
      AppendTwo(p + 2, year % 100);
      p[4] = '-';
      AppendTwo(p + 5, tm.tm_mon + 1);
      p[7] = '-';
      AppendTwo(p + 8, tm.tm_mday);
      p[10] = ' ';
      AppendTwo(p + 11, tm.tm_hour);
      p[13] = ':';
      AppendTwo(p + 14, tm.tm_min);
      p[16] = ':';
      AppendTwo(p + 17, tm.tm_sec);
      cache.len = 19;
    } else {
      int n = std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d", year,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      // snprintf returns the length it wanted, which may exceed the buffer, so the length is
      // capped at the 31 characters that fit before the null.
      cache.len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof cache.text - 1);
    }
    cache.sec = sec;
  }
  out->append(cache.text, cache.len);
}

void AppendLayout(std::string* out, hux::WallTime t, const std::string& layout) {
  std::time_t tt = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[256];
  // strftime returns 0 when the text and its null do not fit in buf; nothing is appended then and
  // the brackets stay empty.
  size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
  out->append(buf, n);
}

}  // namespace

void TextFormatter::Format(std::string* out, hux::WallTime time, Level level,
                           std::string_view message, const Fields* fields) const {
  FormatJoined(out, time, level, {}, message, fields);
}

void TextFormatter::FormatJoined(std::string* out, hux::WallTime time, Level level,
                                 std::string_view prefix, std::string_view message,
                                 const Fields* fields) const {
  AppendHead(out, time, level);
  // Nothing is put between prefix and message, so a prefix brings its own space, as "[service:web]
  // " does.
  out->append(prefix);
  out->append(message);
  AppendTail(out, fields);
}

void TextFormatter::AppendHead(std::string* out, hux::WallTime time, Level level) const {
  out->push_back('[');
  if (TimestampFormat.empty()) {
    AppendLocalDateTime(out, time);
  } else if (TimestampFormat == "unix") {
    AppendDecimal(out, UnixSeconds(time));
  } else {
    AppendLayout(out, time, TimestampFormat);
  }
  out->append("] ");
  if (!DisableColors) out->append(LevelColor(level));
  const std::string_view name = level.String();
  out->append(name);
  // Pads to seven characters so that messages line up: "INFO" gets three spaces here and one more
  // after the reset. A longer name is not cut.
  if (name.size() < 7) out->append(7 - name.size(), ' ');
  if (!DisableColors) out->append(kReset);
  out->push_back(' ');
}

// Null and empty fields both give just the newline; a=1 and b=2 give " [a=1 b=2]" before it. The
// newline is added in either case, which is what makes the line complete for a batch.
void TextFormatter::AppendTail(std::string* out, const Fields* fields) {
  if (fields != nullptr && !fields->empty()) {
    out->append(" [");
    bool first = true;
    for (const auto& [key, value] : *fields) {
      if (!first) out->push_back(' ');
      first = false;
      hux::AppendEscapedControls(out, key);
      out->push_back('=');
      hux::AppendEscapedControls(out, value);
    }
    out->push_back(']');
  }
  out->push_back('\n');
}

}  // namespace quillet
