#include "timers/calendar.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/format.h"

namespace hux::timers {

#define HUX_CALENDAR_SENTINEL(fn, text)    \
  const Error& fn() {                      \
    static const Error e = NewError(text); \
    return e;                              \
  }
HUX_CALENDAR_SENTINEL(ErrMissingDateTime, "missing date-time in expression")
HUX_CALENDAR_SENTINEL(ErrInvalidDayOfWeek, "invalid day of week")
HUX_CALENDAR_SENTINEL(ErrInvalidDateFormat, "invalid date format")
HUX_CALENDAR_SENTINEL(ErrInvalidTimeFormat, "invalid time format")
HUX_CALENDAR_SENTINEL(ErrInvalidValue, "invalid value")
HUX_CALENDAR_SENTINEL(ErrValueOutOfRange, "value out of range")
HUX_CALENDAR_SENTINEL(ErrInvalidRange, "invalid range")
HUX_CALENDAR_SENTINEL(ErrInvalidRangeStart, "invalid range start")
HUX_CALENDAR_SENTINEL(ErrInvalidRangeEnd, "invalid range end")
HUX_CALENDAR_SENTINEL(ErrInvalidRepetition, "invalid repetition")
HUX_CALENDAR_SENTINEL(ErrInvalidStep, "invalid step")
HUX_CALENDAR_SENTINEL(ErrInvalidRangeInRepetition, "invalid range in repetition")
HUX_CALENDAR_SENTINEL(ErrInvalidStartValue, "invalid start value")
HUX_CALENDAR_SENTINEL(ErrTooManyCalendarValues, "too many calendar values")
#undef HUX_CALENDAR_SENTINEL

namespace {

// A component may name at most this many values (duplicates counted).
constexpr size_t kMaxCalendarValues = 256;
// Years searched beyond the start year when no year is listed.
constexpr int kHorizonYears = 131;
constexpr int kMinYear = 1970;
constexpr int kMaxYear = 2100;

// ---------------------------------------------------------------------------
// Text helpers.

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string LowerTrim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs of white space separate fields; none is empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Every piece between separators, empty ones included: "a,,b" gives 3.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// A decimal whole number with an optional sign, in the 64-bit range, so that
// a large number is reported against the field's bounds rather than as no
// number at all.
Result<int64_t> parseInt(std::string_view s) {
  const bool plus = !s.empty() && s[0] == '+';
  std::string_view digits = plus ? s.substr(1) : s;
  if (digits.empty() || (plus && digits[0] == '-')) return Errorf("parsing %q: invalid syntax", s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing %q: number too large", s);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("parsing %q: invalid syntax", s);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Components.

Result<int> calendarValueCount(int64_t start, int64_t end, int64_t step) {
  if (step <= 0) return Errorf("%w: %d", ErrInvalidStep(), step);
  if (end < start) return Errorf("%w: %d..%d", ErrInvalidRange(), start, end);
  const int64_t count = (end - start) / step + 1;
  if (count > static_cast<int64_t>(kMaxCalendarValues)) return ErrTooManyCalendarValues();
  return static_cast<int>(count);
}

// A..B (already known to split into two parts), both within [lo, hi] and B
// not below A.
Error parseBoundedRange(std::string_view range, int lo, int hi, int* start, int* end) {
  std::vector<std::string_view> parts = Split(range, "..");
  Result<int64_t> a = parseInt(parts[0]);
  if (!a.ok()) return Errorf("%w: %w", ErrInvalidRangeStart(), a.error());
  Result<int64_t> b = parseInt(parts[1]);
  if (!b.ok()) return Errorf("%w: %w", ErrInvalidRangeEnd(), b.error());
  if (*a < lo || *a > hi || *b < lo || *b > hi || *b < *a) {
    return Errorf("%w: %s", ErrValueOutOfRange(), range);
  }
  *start = static_cast<int>(*a);
  *end = static_cast<int>(*b);
  return Error();
}

Error parseRange(std::string_view item, int lo, int hi, std::vector<int>* out) {
  if (Split(item, "..").size() != 2) return Errorf("%w: %s", ErrInvalidRange(), item);
  int start = 0, end = 0;
  if (Error err = parseBoundedRange(item, lo, hi, &start, &end)) return err;
  Result<int> n = calendarValueCount(start, end, 1);
  if (!n.ok()) return Errorf("calculate range value count for %q: %w", item, n.error());
  for (int v = start; v <= end; ++v) out->push_back(v);
  return Error();
}

Error parseRangeRepetition(std::string_view item, std::string_view range_text, int64_t step, int lo,
                           int hi, std::vector<int>* out) {
  if (Split(range_text, "..").size() != 2) {
    return Errorf("%w: %s", ErrInvalidRangeInRepetition(), range_text);
  }
  int start = 0, end = 0;
  if (Error err = parseBoundedRange(range_text, lo, hi, &start, &end)) return err;
  Result<int> n = calendarValueCount(start, end, step);
  if (!n.ok()) {
    return Errorf("calculate repetition range value count for %q: %w", item, n.error());
  }
  for (int i = 0; i < *n; ++i) out->push_back(static_cast<int>(start + i * step));
  return Error();
}

Error parseSimpleRepetition(std::string_view item, std::string_view start_text, int64_t step,
                            int lo, int hi, std::vector<int>* out) {
  int start = lo;
  if (start_text != "*") {
    Result<int64_t> s = parseInt(start_text);
    if (!s.ok()) return Errorf("%w: %w", ErrInvalidStartValue(), s.error());
    if (*s < lo || *s > hi)
      return Errorf("%w: %d not in [%d, %d]", ErrValueOutOfRange(), *s, lo, hi);
    start = static_cast<int>(*s);
  }
  Result<int> n = calendarValueCount(start, hi, step);
  if (!n.ok()) return Errorf("calculate repetition value count for %q: %w", item, n.error());
  for (int i = 0; i < *n; ++i) out->push_back(static_cast<int>(start + i * step));
  return Error();
}

Error parseRepetition(std::string_view item, int lo, int hi, std::vector<int>* out) {
  std::vector<std::string_view> parts = Split(item, "/");
  if (parts.size() != 2) return Errorf("%w: %s", ErrInvalidRepetition(), item);
  Result<int64_t> step = parseInt(parts[1]);
  if (!step.ok() || *step <= 0) return Errorf("%w: %s", ErrInvalidStep(), parts[1]);
  if (Contains(parts[0], "..")) return parseRangeRepetition(item, parts[0], *step, lo, hi, out);
  return parseSimpleRepetition(item, parts[0], *step, lo, hi, out);
}

Result<std::vector<int>> parseComponent(std::string_view text, int lo, int hi) {
  std::vector<int> values;
  for (std::string_view item : Split(text, ",")) {
    if (Contains(item, "/")) {
      if (Error err = parseRepetition(item, lo, hi, &values)) {
        return Errorf("%w: %w", ErrInvalidValue(), err);
      }
    } else if (Contains(item, "..")) {
      if (Error err = parseRange(item, lo, hi, &values)) {
        return Errorf("%w: %w", ErrInvalidValue(), err);
      }
    } else {
      Result<int64_t> v = parseInt(item);
      if (!v.ok()) return Errorf("%w: %s", ErrInvalidValue(), item);
      if (*v < lo || *v > hi) {
        return Errorf("%w: %d not in [%d, %d]", ErrValueOutOfRange(), *v, lo, hi);
      }
      values.push_back(static_cast<int>(*v));
    }
    if (values.size() > kMaxCalendarValues) {
      return Errorf("%w: %s", ErrTooManyCalendarValues(), text);
    }
  }
  return values;
}

// One field of a date or time: "*" leaves the list empty (any value).
Error parseField(std::string_view text, int lo, int hi, const Error& format_error,
                 std::vector<int>* out) {
  if (text == "*") return Error();
  Result<std::vector<int>> values = parseComponent(text, lo, hi);
  if (!values.ok()) return Errorf("%w: %w", format_error, values.error());
  *out = std::move(*values);
  return Error();
}

// ---------------------------------------------------------------------------
// Weekdays, date, time.

constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

int dayNumber(std::string_view name) {
  for (int i = 0; i < 7; ++i) {
    if (kDayNames[i] == name) return i;
  }
  return -1;
}

bool isDayOfWeek(std::string_view field) {
  if (field.empty()) return false;
  for (std::string_view item : Split(field, ",")) {
    size_t dots = item.find("..");
    if (dots != std::string_view::npos) item = item.substr(0, dots);
    if (dayNumber(item) < 0) return false;
  }
  return true;
}

Error parseDayRange(std::string_view range, std::vector<int>* out) {
  std::vector<std::string_view> parts = Split(range, "..");
  int a = parts.size() == 2 ? dayNumber(parts[0]) : -1;
  int b = parts.size() == 2 ? dayNumber(parts[1]) : -1;
  if (a < 0 || b < 0) return Errorf("%w: %s", ErrInvalidDayOfWeek(), range);
  for (int d = a;; d = (d + 1) % 7) {
    out->push_back(d);
    if (d == b) break;
  }
  return Error();
}

// `field` is already lower-cased.
Error parseDayOfWeek(std::string_view field, std::vector<int>* out) {
  for (std::string_view item : Split(field, ",")) {
    if (Contains(item, "..")) {
      if (Error err = parseDayRange(item, out)) return Errorf("parse day range %q: %w", item, err);
      continue;
    }
    int d = dayNumber(item);
    if (d < 0) return Errorf("%w: %s", ErrInvalidDayOfWeek(), item);
    out->push_back(d);
  }
  return Error();
}

// Two fields are the date and the time; one is the date when it holds "-",
// else the time when it holds ":". False when neither can be told.
bool splitDateTime(std::string_view text, std::string_view* date, std::string_view* time) {
  std::vector<std::string_view> parts = Split(text, " ");
  if (parts.size() == 2) {
    *date = parts[0];
    *time = parts[1];
    return true;
  }
  if (parts.size() == 1) {
    if (Contains(parts[0], "-")) {
      *date = parts[0];
      return true;
    }
    if (Contains(parts[0], ":")) {
      *time = parts[0];
      return true;
    }
  }
  return false;
}

Error parseDate(CalendarExpr* e, std::string_view text) {
  std::vector<std::string_view> parts = Split(text, "-");
  if (parts.size() != 3) return Errorf("%w: %s", ErrInvalidDateFormat(), text);
  if (Error err = parseField(parts[0], kMinYear, kMaxYear, ErrInvalidDateFormat(), &e->Years)) {
    return err;
  }
  if (Error err = parseField(parts[1], 1, 12, ErrInvalidDateFormat(), &e->Months)) return err;
  return parseField(parts[2], 1, 31, ErrInvalidDateFormat(), &e->Days);
}

Error parseTime(CalendarExpr* e, std::string_view text) {
  std::vector<std::string_view> parts = Split(text, ":");
  if (parts.size() != 2 && parts.size() != 3) {
    return Errorf("%w: %s", ErrInvalidTimeFormat(), text);
  }
  if (Error err = parseField(parts[0], 0, 23, ErrInvalidTimeFormat(), &e->Hours)) return err;
  if (Error err = parseField(parts[1], 0, 59, ErrInvalidTimeFormat(), &e->Minutes)) return err;
  if (parts.size() == 3) {
    return parseField(parts[2], 0, 59, ErrInvalidTimeFormat(), &e->Seconds);
  }
  e->Seconds = {0};
  return Error();
}

Result<CalendarExpr> parseFullExpression(const std::string& text) {
  CalendarExpr e;
  std::vector<std::string_view> fields = Fields(text);
  size_t first = 0;
  if (!fields.empty() && isDayOfWeek(fields[0])) {
    if (Error err = parseDayOfWeek(fields[0], &e.DaysOfWeek)) {
      return Errorf("parsing day-of-week: %w", err);
    }
    first = 1;
  }
  if (first == fields.size()) return Errorf("%w: %s", ErrMissingDateTime(), text);

  std::string rest;
  for (size_t i = first; i < fields.size(); ++i) {
    if (i > first) rest += ' ';
    rest.append(fields[i]);
  }
  std::string_view date, time;
  if (!splitDateTime(rest, &date, &time)) return Errorf("%w: %s", ErrMissingDateTime(), rest);
  if (!date.empty()) {
    if (Error err = parseDate(&e, date)) return Errorf("parsing date component: %w", err);
  }
  if (!time.empty()) {
    if (Error err = parseTime(&e, time)) return Errorf("parsing time component: %w", err);
  } else {
    e.Hours = {0};
    e.Minutes = {0};
    e.Seconds = {0};
  }
  return e;
}

std::optional<CalendarExpr> shorthand(std::string_view word) {
  CalendarExpr e;
  e.Seconds = {0};
  if (word == "minutely") return e;
  e.Minutes = {0};
  if (word == "hourly") return e;
  e.Hours = {0};
  if (word == "daily") return e;
  if (word == "weekly") {
    e.DaysOfWeek = {1};
    return e;
  }
  e.Days = {1};
  if (word == "monthly") return e;
  if (word == "quarterly") {
    e.Months = {1, 4, 7, 10};
    return e;
  }
  if (word == "semiannually") {
    e.Months = {1, 7};
    return e;
  }
  if (word == "yearly" || word == "annually") {
    e.Months = {1};
    return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The search.

// The allowed values of one small field as a bit set.
struct FieldSet {
  bool any = true;
  uint64_t bits = 0;

  FieldSet(const std::vector<int>& list, int lo, int hi) : any(list.empty()) {
    for (int v : list) {
      if (v >= lo && v <= hi) bits |= uint64_t{1} << v;
    }
  }
  bool Has(int v) const { return any || ((bits >> v) & 1) != 0; }
  // The smallest allowed value in [v, hi], or -1.
  int Next(int v, int hi) const {
    if (v > hi) return -1;
    if (any) return v;
    uint64_t rest = bits & (~uint64_t{0} << v);
    if (rest == 0) return -1;
    int r = std::countr_zero(rest);
    return r <= hi ? r : -1;
  }
};

// Years beyond this cannot be reached by parsing and are never matched.
constexpr int kLastSearchableYear = 9999;

struct Matcher {
  FieldSet dow, months, days, hours, minutes, seconds;
  bool any_year;
  std::vector<int> years;  // sorted, unique, within [kMinYear, kLastSearchableYear]

  explicit Matcher(const CalendarExpr& e)
      : dow(e.DaysOfWeek, 0, 6),
        months(e.Months, 1, 12),
        days(e.Days, 1, 31),
        hours(e.Hours, 0, 23),
        minutes(e.Minutes, 0, 59),
        seconds(e.Seconds, 0, 59),
        any_year(e.Years.empty()) {
    for (int y : e.Years) {
      if (y >= kMinYear && y <= kLastSearchableYear) years.push_back(y);
    }
    std::sort(years.begin(), years.end());
    years.erase(std::unique(years.begin(), years.end()), years.end());
  }

  // The smallest listed year at or above y, or -1.
  int NextYear(int y) const {
    auto it = std::lower_bound(years.begin(), years.end(), y);
    return it == years.end() ? -1 : *it;
  }
};

constexpr int64_t kDay = 86400;

// The local zone's offset from UTC at real instant r, in seconds.
int64_t offsetAt(int64_t r) {
  time_t tt = static_cast<time_t>(r);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The real instant of wall-clock time `wall` (seconds since 1970-01-01 00:00
// of the wall clock). The offsets in force a day before and a day after tell
// which case applies (zones change their offset at most once within two
// days):
//  - one instance: it;
//  - two instances (a repeated time): the earlier one;
//  - no instance (a skipped time): the wall-clock time read with the offset in
//    force before the gap, which lands the width of the gap later on the new
//    wall clock.
int64_t wallToReal(int64_t wall) {
  int64_t before = offsetAt(wall - kDay);
  int64_t after = offsetAt(wall + kDay);
  int64_t r_before = wall - before;
  if (before == after) return r_before;
  bool valid_before = offsetAt(r_before) == before;
  int64_t r_after = wall - after;
  bool valid_after = offsetAt(r_after) == after;
  if (valid_before && valid_after) return std::min(r_before, r_after);
  if (valid_after) return r_after;
  return r_before;
}

// A candidate at real instant `r` (the earlier instance of a repeated
// wall-clock time) lies before the search's start `t0`, so the zone changed
// its offset in between. Returns the wall-clock time at which the repeated
// stretch ends: every wall-clock time before it has its earlier instance
// before the change, hence before t0. Found by bisecting for the change.
int64_t repeatedStretchEnd(int64_t r, int64_t t0) {
  int64_t old_offset = offsetAt(r);
  if (offsetAt(t0) == old_offset) return std::numeric_limits<int64_t>::min();
  int64_t lo = r, hi = t0;  // offsetAt(lo) == old_offset != offsetAt(hi)
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    if (offsetAt(mid) == old_offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi + old_offset;
}

// The earliest matching time on the date `day` (days since 1970-01-01) at or
// after second-of-day `sod` whose real instant is not before t0.
std::optional<int64_t> nextTimeOnDate(const Matcher& mt, int64_t day, int sod, int64_t t0) {
  const int64_t day_start = day * kDay;
  int h0 = sod / 3600, m0 = sod / 60 % 60, s0 = sod % 60;
  while (h0 < 24) {
    int h = mt.hours.Next(h0, 23);
    if (h < 0) return std::nullopt;
    if (h != h0) m0 = s0 = 0;
    int m = mt.minutes.Next(m0, 59);
    if (m < 0) {
      h0 = h + 1;
      m0 = s0 = 0;
      continue;
    }
    if (m != m0) s0 = 0;
    int s = mt.seconds.Next(s0, 59);
    if (s < 0) {
      h0 = h;
      m0 = m + 1;
      s0 = 0;
      if (m0 == 60) {
        ++h0;
        m0 = 0;
      }
      continue;
    }
    int64_t wall = day_start + h * 3600 + m * 60 + s;
    int64_t real = wallToReal(wall);
    if (real >= t0) return real;
    // A repeated time whose earlier instance has passed: go on after it, and
    // past the rest of the repeated stretch at once.
    int64_t next = std::max(wall + 1, repeatedStretchEnd(real, t0));
    if (next >= day_start + kDay) return std::nullopt;
    int rest = static_cast<int>(next - day_start);
    h0 = rest / 3600;
    m0 = rest / 60 % 60;
    s0 = rest % 60;
  }
  return std::nullopt;
}

int64_t daysFromCivil(int y, int m, int d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

int lastDayOfMonth(int y, int m) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last{year{y}, month_day_last{month{static_cast<unsigned>(m)}}}.day()));
}

}  // namespace

WallTime CalendarExpr::NextTrigger(WallTime after) const {
  using namespace std::chrono;
  const Matcher mt(*this);
  const int64_t t0 = (floor<seconds>(after) + seconds(1)).time_since_epoch().count();

  time_t tt = static_cast<time_t>(t0);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return WallTime{};
  int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
  int sod = tm.tm_hour * 3600 + tm.tm_min * 60 + std::min(tm.tm_sec, 59);

  int last_year;
  if (mt.any_year) {
    last_year = std::min(y + kHorizonYears, kLastSearchableYear);
  } else {
    if (mt.years.empty()) return WallTime{};
    last_year = mt.years.back();
  }

  while (y <= last_year) {
    int ny = mt.any_year ? std::max(y, kMinYear) : mt.NextYear(y);
    if (ny < 0) return WallTime{};
    if (ny != y) {
      y = ny;
      mo = d = 1;
      sod = 0;
    }
    int nm = mt.months.Next(mo, 12);
    if (nm < 0) {
      ++y;
      mo = d = 1;
      sod = 0;
      continue;
    }
    if (nm != mo) {
      mo = nm;
      d = 1;
      sod = 0;
    }
    // dateMatches for each remaining day of the month; the year and month
    // already match here.
    const int last = lastDayOfMonth(y, mo);
    const int64_t first_day = daysFromCivil(y, mo, 1);
    // 1970-01-01 was a Thursday (4).
    const int first_weekday = static_cast<int>(((first_day % 7) + 7 + 4) % 7);
    for (int dd = mt.days.Next(d, last); dd >= 0; dd = mt.days.Next(dd + 1, last)) {
      if (!mt.dow.Has((first_weekday + dd - 1) % 7)) continue;
      std::optional<int64_t> r = nextTimeOnDate(mt, first_day + dd - 1, dd == d ? sod : 0, t0);
      if (r) return WallTime(seconds(*r));
    }
    if (++mo > 12) {
      ++y;
      mo = 1;
    }
    d = 1;
    sod = 0;
  }
  return WallTime{};
}

Result<CalendarExpr> ParseCalendar(std::string_view text) {
  std::string s = LowerTrim(text);
  if (std::optional<CalendarExpr> e = shorthand(s)) return *e;
  return parseFullExpression(s);
}

Error ValidateCalendarExpr(const std::string& text) {
  Result<CalendarExpr> e = ParseCalendar(text);
  if (!e.ok()) return Errorf("validate calendar expression: %w", e.error());
  return Error();
}

}  // namespace hux::timers
