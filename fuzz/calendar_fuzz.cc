// libFuzzer entry point for calendar expressions: the bytes are one
// expression. Beyond not crashing: the validator agrees with the parser, a
// parsed expression keeps its fields within their bounds and at most 256
// values each, and every next trigger lies on a whole second after the time
// asked, matches the expression on the local wall clock, and is found again
// when asked from the second before it.
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "timers/calendar.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool InList(const std::vector<int>& list, int v) {
  if (list.empty()) return true;
  for (int x : list) {
    if (x == v) return true;
  }
  return false;
}

void CheckBounds(const std::vector<int>& list, int lo, int hi) {
  Check(list.size() <= 256);
  for (int v : list) Check(v >= lo && v <= hi);
}

long OffsetAt(time_t t) {
  struct tm tm;
  return localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
}

void CheckTrigger(const hux::timers::CalendarExpr& e, hux::WallTime after) {
  using namespace std::chrono;
  const hux::WallTime r = e.NextTrigger(after);
  if (r == hux::WallTime{}) return;
  Check(r > after);
  Check(floor<seconds>(r) == r);
  const time_t t = system_clock::to_time_t(r);
  // Next to a change of the zone's offset a skipped time fires later than its
  // wall-clock fields say; the fields are checked elsewhere only.
  if (OffsetAt(t - 7200) != OffsetAt(t + 7200)) return;
  struct tm tm;
  Check(localtime_r(&t, &tm) != nullptr);
  Check(InList(e.DaysOfWeek, tm.tm_wday));
  Check(InList(e.Years, tm.tm_year + 1900));
  Check(InList(e.Months, tm.tm_mon + 1));
  Check(InList(e.Days, tm.tm_mday));
  Check(InList(e.Hours, tm.tm_hour));
  Check(InList(e.Minutes, tm.tm_min));
  Check(InList(e.Seconds, tm.tm_sec));
  if (r - seconds(1) >= after) Check(e.NextTrigger(r - seconds(1)) == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string text(reinterpret_cast<const char*>(data), size);
  hux::Result<hux::timers::CalendarExpr> e = hux::timers::ParseCalendar(text);
  const hux::Error invalid = hux::timers::ValidateCalendarExpr(text);
  Check(e.ok() == !invalid);
  if (!e.ok()) {
    Check(!e.error().Text().empty());
    return 0;
  }
  CheckBounds(e->DaysOfWeek, 0, 6);
  CheckBounds(e->Years, 1970, 2100);
  CheckBounds(e->Months, 1, 12);
  CheckBounds(e->Days, 1, 31);
  CheckBounds(e->Hours, 0, 23);
  CheckBounds(e->Minutes, 0, 59);
  CheckBounds(e->Seconds, 0, 59);
  CheckTrigger(*e, hux::WallTime(sys_days{year{2024} / 5 / 14} + hours(10) + milliseconds(500)));
  CheckTrigger(*e, hux::WallTime(sys_days{year{2099} / 12 / 31} + hours(23) + minutes(59)));
  return 0;
}
