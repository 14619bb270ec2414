// WatchdogState: the watchdog of one run of a service. The service activates
// it with its first WATCHDOG=1 and must then ping it (WATCHDOG=1) within the
// time-out, again and again; when a time-out passes without a ping, or the
// service sends WATCHDOG=trigger, the expiry action runs.
//
// Contract:
// - The expiry action runs at most once in the life of a WatchdogState,
//   whatever mix of timer expiries and Trigger calls happens, and always
//   outside the watchdog's lock, so it may take the service manager's lock.
// - Stop disarms the watchdog for good (until a new Activate): a timer that
//   comes due after Stop does nothing, and so does an expiry armed before a
//   Ping or SetTimeout re-armed the watchdog.
// - Made through NewWatchdogState only (its timer refers to it weakly, so a
//   dropped WatchdogState never runs its action).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/time.h"
#include "base/timer.h"

namespace hux::services {

// The largest watchdog time-out in microseconds: the most microseconds whose
// nanosecond count fits in a signed 64-bit integer.
inline constexpr int64_t kMaxWatchdogUsec = 9223372036854775;

// The time-out of a service that sets none.
inline constexpr Duration kDefaultWatchdogTimeout = std::chrono::seconds(30);

class WatchdogState : public std::enable_shared_from_this<WatchdogState> {
 public:
  struct Snapshot {
    bool Enabled = false;
    WallTime LastPing{};
  };

  ~WatchdogState();
  WatchdogState(const WatchdogState&) = delete;
  WatchdogState& operator=(const WatchdogState&) = delete;

  // False when already enabled. Otherwise enables the watchdog, counts now
  // as the last ping and arms the expiry timer to the time-out.
  bool Activate();
  // When enabled: now is the last ping, and the timer is re-armed to the
  // full time-out. Otherwise nothing.
  void Ping();
  // Refuses (false, nothing changed) a value outside 1..kMaxWatchdogUsec.
  // Otherwise the time-out becomes usec microseconds, and an armed watchdog
  // is re-armed to the new time-out less the time since the last ping (1 ms
  // when nothing is left).
  bool SetTimeout(int64_t usec);
  // Disarms any pending timer, then runs the expiry action (once in the life
  // of the watchdog), enabled or not.
  void Trigger();
  // Disables the watchdog and drops its timer.
  void Stop();

  Snapshot GetSnapshot() const;
  bool IsEnabled() const;
  Duration Timeout() const;
  // The time-out in whole microseconds.
  int64_t TimeoutUsec() const;

 private:
  friend std::shared_ptr<WatchdogState> NewWatchdogState(Duration, std::function<void()>);
  WatchdogState(Duration timeout, std::function<void()> on_timeout);

  // REQUIRES: mu_ held.
  void ArmLocked(Duration d);
  void DisarmLocked();
  void HandleTimeout(uint64_t generation);
  void Fire();

  const std::function<void()> on_timeout_;
  std::atomic<bool> fired_{false};  // the run-once guard of on_timeout_

  mutable std::mutex mu_;
  // Guarded by mu_. generation_ names the current arming; an expiry of an
  // older arming (one that raced with a re-arm or a Stop) is ignored.
  bool enabled_ = false;
  Duration timeout_;
  Timer timer_;  // null while not armed
  uint64_t generation_ = 0;
  SteadyTime last_ping_steady_{};
  WallTime last_ping_{};
};

// A watchdog of this time-out (kDefaultWatchdogTimeout when zero or
// negative), not enabled, running on_timeout on expiry.
std::shared_ptr<WatchdogState> NewWatchdogState(Duration timeout, std::function<void()> on_timeout);

}  // namespace hux::services
