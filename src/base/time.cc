/*
 * Adds durations to clock times without wrapping, and turns wall-clock times into text and back.
 * UTC text comes from chrono's calendar alone, while both local formats go through ToLocalTm and
 * so depend on the process's time zone. ParseRFC3339 reads a 19-character date and time, then an
 * optional fraction, then the offset, and checks ranges before it does calendar arithmetic.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace hux {

SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  using Rep = SteadyTime::duration::rep;
  auto dd = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  Rep base = t.time_since_epoch().count();
  Rep out;
  // The sum can only overflow in the direction of dd, so dd's sign alone picks the end of the
  // range.
  if (__builtin_add_overflow(base, static_cast<Rep>(dd), &out)) {
    return dd > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(out));
}

WallTime SaturatingAdd(WallTime t, Duration d) {
  using Rep = WallTime::duration::rep;
  const Rep dd = std::chrono::duration_cast<WallTime::duration>(d).count();
  Rep out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), dd, &out)) {
    return dd > 0 ? WallTime::max() : WallTime::min();
  }
  return WallTime(WallTime::duration(out));
}

namespace {

bool ToLocalTm(WallTime t, std::tm* tm) {
  // Rounded down, not towards zero: half a second before the epoch is second -1 (23:59:59), where
  // truncation would give 0.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  return localtime_r(&secs, tm) != nullptr;
}

std::string DateTime(int year, unsigned month, unsigned day, long h, long m, long s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", year, month, day, h, m, s);
  return buf;
}

}  // namespace

// The civil date and time of the system clock's count of seconds, which
// leaves leap seconds out: what a "right/" zone would make of it through
// gmtime(3) is not UTC.
std::string FormatRFC3339UTC(WallTime t) {
  // Only the exact epoch counts as unset.
  if (t == WallTime{}) return "";
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Flooring keeps secs - day within 0 to 86399 even before 1970: -1 s is day -1 plus 86399 s.
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(secs - day);
  return DateTime(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count())) +
         "Z";
}

std::string FormatRFC3339(WallTime t) {
  if (t == WallTime{}) return "";
  std::tm tm{};
  if (!ToLocalTm(t, &tm)) return "";
  std::string out = DateTime(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                             static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The offset is printed in whole minutes, truncated, and its sign is the
  // printed value's: local mean time 52 s behind UTC reads "+00:00".
  long minutes = tm.tm_gmtoff / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[48];
  // An offset of -12600 s is -210 minutes, printed as "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return out + buf;
}

std::string FormatLocalDateTime(WallTime t) {
  std::tm tm{};
  ToLocalTm(t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Errorf("parsing time %q as RFC 3339: invalid format", text); };
  int y, mo, d, h, mi, s;
  int n = 0;
  std::string str(text);
  // %n is not counted in the result, so 6 means every field matched. n is the length consumed:
  // "2026-1-16T02:44:23" stops at 18 and is refused. It also guarantees that substr(19) below
  // stays in range.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
      n != 19) {
    return bad();
  }
  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Digits past the ninth are consumed but dropped, so nanos cannot overflow.
      if (digits < 9) {
        nanos = nanos * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".25" leaves 25 after two digits and becomes 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long off = 0;
  if (rest == "Z" || rest == "z") {
    off = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    off = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Second 60 is accepted for leap seconds; the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the month lacks, such as 30 February.
  if (!ymd.ok()) return bad();
  auto days = std::chrono::sys_days(ymd);
  // Local time minus its offset is UTC: 02:44:23+01:00 becomes 01:44:23.
  auto t = days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) -
           std::chrono::seconds(off);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(t.time_since_epoch()) +
                  std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace hux
