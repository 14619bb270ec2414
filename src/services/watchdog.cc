/*
 * Turns a missed ping into one call of the expiry action. Each arming, from Activate, Ping or
 * SetTimeout, starts a one-shot timer under mu_ with a new generation number. The timer's callback
 * brings that number to HandleTimeout, which goes on to Fire only if it is still current; Trigger
 * disarms and fires directly.
 */
#include "services/watchdog.h"

#include <chrono>

namespace hux::services {

using std::chrono::steady_clock;
using std::chrono::system_clock;

std::shared_ptr<WatchdogState> NewWatchdogState(Duration timeout,
                                                std::function<void()> on_timeout) {
  if (timeout <= Duration::zero()) timeout = kDefaultWatchdogTimeout;
  return std::shared_ptr<WatchdogState>(new WatchdogState(timeout, std::move(on_timeout)));
}

WatchdogState::WatchdogState(Duration timeout, std::function<void()> on_timeout)
    : on_timeout_(std::move(on_timeout)), timeout_(timeout) {}

WatchdogState::~WatchdogState() {
  std::lock_guard<std::mutex> l(mu_);
  DisarmLocked();
}

void WatchdogState::ArmLocked(Duration d) {
  if (timer_) timer_.Stop();
  // If arming 4 comes due just as a Ping makes arming 5, its callback finds 4 != 5 and does
  // nothing. DisarmLocked raises the number for the same reason.
  uint64_t gen = ++generation_;
  std::weak_ptr<WatchdogState> self = weak_from_this();
  timer_ = Timer::AfterFunc(d, [self, gen] {
    if (auto w = self.lock()) w->HandleTimeout(gen);
  });
}

void WatchdogState::DisarmLocked() {
  if (timer_) timer_.Stop();
  timer_ = Timer();
  ++generation_;
}

bool WatchdogState::Activate() {
  std::lock_guard<std::mutex> l(mu_);
  if (enabled_) return false;
  enabled_ = true;
  // SetTimeout measures elapsed time on the steady clock, which clock changes do not disturb;
  // GetSnapshot reports the wall time.
  last_ping_steady_ = steady_clock::now();
  last_ping_ = system_clock::now();
  ArmLocked(timeout_);
  return true;
}

void WatchdogState::Ping() {
  std::lock_guard<std::mutex> l(mu_);
  if (!enabled_) return;
  last_ping_steady_ = steady_clock::now();
  last_ping_ = system_clock::now();
  ArmLocked(timeout_);
}

bool WatchdogState::SetTimeout(int64_t usec) {
  if (usec < 1 || usec > kMaxWatchdogUsec) return false;
  std::lock_guard<std::mutex> l(mu_);
  timeout_ = std::chrono::microseconds(usec);
  if (enabled_ && timer_) {
    // Cutting 30 s to 10 s when the last ping was 4 s ago leaves 6 s; 12 s after it, -2 s becomes
    // 1 ms.
    Duration left = timeout_ - (steady_clock::now() - last_ping_steady_);
    if (left <= Duration::zero()) left = std::chrono::milliseconds(1);
    ArmLocked(left);
  }
  return true;
}

void WatchdogState::Trigger() {
  {
    std::lock_guard<std::mutex> l(mu_);
    DisarmLocked();
  }
  Fire();
}

void WatchdogState::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  enabled_ = false;
  DisarmLocked();
}

void WatchdogState::HandleTimeout(uint64_t generation) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!enabled_ || generation != generation_) return;
  }
  Fire();
}

void WatchdogState::Fire() {
  // The atomic exchange lets one caller through even when an expiry and Trigger race without the
  // lock.
  if (fired_.exchange(true)) return;
  if (on_timeout_) on_timeout_();
}

WatchdogState::Snapshot WatchdogState::GetSnapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return Snapshot{enabled_, last_ping_};
}

bool WatchdogState::IsEnabled() const {
  std::lock_guard<std::mutex> l(mu_);
  return enabled_;
}

Duration WatchdogState::Timeout() const {
  std::lock_guard<std::mutex> l(mu_);
  return timeout_;
}

int64_t WatchdogState::TimeoutUsec() const {
  std::lock_guard<std::mutex> l(mu_);
  return std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
}

}  // namespace hux::services
