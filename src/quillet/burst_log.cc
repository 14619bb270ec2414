#include "quillet/burst_log.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/timer.h"

namespace quillet {

struct BurstLog::State {
  explicit State(hux::Duration p) : period(p) {}

  // Logs the count and starts the next period. REQUIRES: mu held.
  void LogCountLocked(std::chrono::steady_clock::time_point now) {
    if (pending == 0 || !entry) return;
    entry->Log(level, hux::Format("%s (%d more like it)", text, pending));
    pending = 0;
    last = now;
  }

  const hux::Duration period;
  std::mutex mu;  // before the logger's mutex, which the lines are written under
  // Guarded by mu.
  bool alive = true;
  std::optional<std::chrono::steady_clock::time_point> last;  // the last line
  uint64_t pending = 0;                                       // counted since then
  std::optional<Entry> entry;                                 // of the last counted message
  Level level = Level::kWarn;
  std::string text;
  bool armed = false;
  hux::Timer timer;
};

BurstLog::BurstLog(hux::Duration period) : s_(std::make_shared<State>(period)) {}

BurstLog::~BurstLog() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->alive = false;
  s_->timer.Stop();
  s_->LogCountLocked(std::chrono::steady_clock::now());
}

void BurstLog::Note(const Entry& log, Level level, std::string text) {
  State& s = *s_;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.pending == 0 && (!s.last || now - *s.last >= s.period)) {
    s.last = now;
    log.Log(level, text);
    return;
  }
  ++s.pending;
  s.entry = log;
  s.level = level;
  s.text = std::move(text);
  if (now - *s.last >= s.period) {
    s.LogCountLocked(now);
    return;
  }
  if (s.armed) return;
  s.armed = true;
  std::weak_ptr<State> weak = s_;
  auto fire = [weak] {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    std::lock_guard<std::mutex> l(st->mu);
    st->armed = false;
    if (!st->alive || st->pending == 0) return;
    const auto at = std::chrono::steady_clock::now();
    if (at - *st->last < st->period) {
      // A count was logged meanwhile: the next one a period after it.
      st->armed = true;
      st->timer.ResetAt(*st->last + st->period);
      return;
    }
    st->LogCountLocked(at);
  };
  const auto due = *s.last + s.period;
  if (s.timer) {
    s.timer.ResetAt(due);
  } else {
    s.timer = hux::Timer::AtFunc(due, fire);
  }
}

}  // namespace quillet
