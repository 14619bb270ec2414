// Cost of parsing calendar expressions and of the next-trigger search, from
// a short hop to a pass over the whole horizon that finds nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "timers/calendar.h"

namespace {

using hux::WallTime;
using hux::timers::CalendarExpr;
using hux::timers::ParseCalendar;

const WallTime kAfter = WallTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 14} +
                                 std::chrono::hours(10) + std::chrono::milliseconds(250));

const char* const kExprs[] = {
    "*:*:*",                   // 0: the next second
    "mon..fri 09:00",          // 1: a day or so ahead
    "fri *-*-13 00:00",        // 2: months ahead
    "*-02-29 00:00",           // 3: the next leap day, years ahead
    "*-02-30 00:00",           // 4: never: the whole 132-year horizon
    "*-04,06,09,11-31 12:00",  // 5: never: four months of every year of the horizon
    "2100-02-29",              // 6: never: jumps to the one listed year
};

void BM_NextTrigger(benchmark::State& state) {
  CalendarExpr e = *ParseCalendar(kExprs[state.range(0)]);
  state.SetLabel(kExprs[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(e.NextTrigger(kAfter));
}
BENCHMARK(BM_NextTrigger)->DenseRange(0, 6);

void BM_ParseCalendar(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? "daily" : "mon..fri *-*-1..10 08..18:0/15:00";
  state.SetLabel(text);
  for (auto _ : state) benchmark::DoNotOptimize(ParseCalendar(text));
}
BENCHMARK(BM_ParseCalendar)->DenseRange(0, 1);

}  // namespace
