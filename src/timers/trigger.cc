#include "timers/trigger.h"

#include <random>

#include "base/time.h"
#include "quillet/quillet.h"

// Every sum of a time and a delay saturates (SaturatingAdd): a delay the
// parser accepts may reach past the clock's range (about 292 years of
// nanoseconds), and a wrapped sum would lie in the past and fire at every
// tick.

namespace hux::timers {

namespace {

// `candidate` when it is a time and comes before `current` (or current is
// none yet); otherwise `current`.
WallTime earlier(WallTime current, WallTime candidate) {
  if (candidate == WallTime{}) return current;
  if (current == WallTime{} || candidate < current) return candidate;
  return current;
}

WallTime checkStartupTrigger(const config::TimerConfig& config, WallTime now, WallTime current,
                             const TriggerState* state, WallTime startupTime) {
  if (config.OnStartupDelay <= Duration::zero()) return current;
  WallTime t = SaturatingAdd(startupTime, config.OnStartupDelay);
  // Not due yet: it stands whatever runs have happened meanwhile.
  if (t > now) return earlier(current, t);
  // Overdue: fires at once, once.
  if (state == nullptr || !state->startupTriggered) return earlier(current, now);
  return current;
}

WallTime checkCalendarTriggers(const Context& ctx, const config::TimerConfig& config, WallTime now,
                               WallTime current, const TriggerState* state) {
  if (state != nullptr && state->parsedCalendars.size() == config.OnCalendar.size()) {
    for (const std::optional<CalendarExpr>& e : state->parsedCalendars) {
      if (e) current = earlier(current, e->NextTrigger(now));
    }
    return current;
  }
  for (const std::string& text : config.OnCalendar) {
    Result<CalendarExpr> e = ParseCalendar(text);
    if (!e.ok()) {
      quillet::FromContext(ctx).Warnf("failed to parse calendar expression %q: %v", text,
                                      e.error());
      continue;
    }
    current = earlier(current, e->NextTrigger(now));
  }
  return current;
}

WallTime checkTriggerDelayTrigger(const config::TimerConfig& config, WallTime now, WallTime current,
                                  const TriggerState* state) {
  const Duration d = config.OnTriggerDelay;
  if (d <= Duration::zero() || state == nullptr) return current;
  WallTime base = state->ActualStart != WallTime{} ? state->ActualStart : state->LastTrigger;
  if (base == WallTime{}) return current;
  const WallTime first = SaturatingAdd(base, d);
  if (first > now) return earlier(current, first);
  // The first point of the grid base + k*d after now; missed points are not
  // made up.
  Duration elapsed = std::chrono::duration_cast<Duration>(now - base);
  return earlier(current, SaturatingAdd(now, d - elapsed % d));
}

WallTime checkStoppedDelayTrigger(const config::TimerConfig& config, WallTime now, WallTime current,
                                  const TriggerState* state) {
  if (config.OnStoppedDelay <= Duration::zero() || state == nullptr ||
      state->LastEnd == WallTime{}) {
    return current;
  }
  WallTime t = SaturatingAdd(state->LastEnd, config.OnStoppedDelay);
  return t > now ? earlier(current, t) : current;
}

// Uniform in [0, 1) from the top 53 of 64 random bits.
double unitInterval(const RandomSource& random) {
  return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

// Uniform in [0, n) for n > 0, by a 64x64-bit multiply: the bias is below
// n / 2^64, far under anything a delay could show.
int64_t belowN(const RandomSource& random, int64_t n) {
  unsigned __int128 m = static_cast<unsigned __int128>(random()) * static_cast<uint64_t>(n);
  return static_cast<int64_t>(m >> 64);
}

Duration nanos(double v) { return Duration(v > 0 ? static_cast<int64_t>(v) : 0); }

}  // namespace

WallTime calculateNextTrigger(const Context& ctx, const config::TimerConfig& config, WallTime now,
                              WallTime startupTime, const TriggerState* state) {
  WallTime current;
  current = checkStartupTrigger(config, now, current, state, startupTime);
  current = checkCalendarTriggers(ctx, config, now, current, state);
  current = checkTriggerDelayTrigger(config, now, current, state);
  current = checkStoppedDelayTrigger(config, now, current, state);
  return current;
}

uint64_t DefaultRandomBits() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine();
}

Duration calculateRandomDelay(const config::TimerConfig& config, WallTime next, WallTime now,
                              const RandomSource& random) {
  // A zero `next` lies decades back, so the wait is negative.
  const double w = static_cast<double>(std::chrono::duration_cast<Duration>(next - now).count());
  if (config.RandomizedDelayDefault) {
    if (w <= 0) return Duration::zero();
    return nanos(0.01 * w + unitInterval(random) * (0.1 * w - 0.01 * w));
  }
  if (config.RandomizedDelayIsPercent) {
    if (w <= 0) return Duration::zero();
    return nanos(unitInterval(random) * (config.RandomizedDelayPercent / 100 * w));
  }
  if (config.RandomizedDelayDuration > Duration::zero()) {
    return Duration(belowN(random, config.RandomizedDelayDuration.count()));
  }
  return Duration::zero();
}

Duration calculateRandomDelay(const config::TimerConfig& config, WallTime next) {
  return calculateRandomDelay(config, next, std::chrono::system_clock::now(), DefaultRandomBits);
}

std::string formatSchedule(const config::TimerConfig& config) {
  if (!config.OnCalendar.empty()) return config.OnCalendar.front();
  if (config.OnStartupDelay > Duration::zero()) {
    return Format("onStartupDelay: %v", config.OnStartupDelay);
  }
  if (config.OnTriggerDelay > Duration::zero()) {
    return Format("onTriggerDelay: %v", config.OnTriggerDelay);
  }
  return "unknown";
}

}  // namespace hux::timers
