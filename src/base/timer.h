// Timer: one timer facility for the whole process.
//
// All timers are served by one process-wide timer thread, started on first
// use. When a timer comes due its Fired() signal is fired on the timer thread
// and its callback, if any, is handed to a small pool of worker threads, so a
// slow callback never delays other timers. The pool grows while all workers
// are busy (up to a bound; beyond it callbacks queue) and idle workers leave
// after a while. A pool that has no worker and cannot make one (the system
// gives no thread) has its callbacks run by the timer thread itself, so a
// callback is never left waiting for a thread that nothing can make.
//
// A timer is pending until it fires (kFired) or is stopped (kCancelled).
// Dropping every Timer handle does not stop a pending timer.
//
// The service threads are joined at normal process end by a static object's
// destructor; callbacks still queued then are dropped. A process that ends
// with _exit never waits for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/format.h"
#include "base/signal.h"

namespace hux {

namespace internal {
struct TimerState;
// Runs f on a worker of the timer service as soon as one is free. Used for
// callbacks that must not run on the caller's thread (context AfterFunc).
void RunAsync(std::function<void()> f);
// The most workers that run callbacks at once.
inline constexpr size_t kTimerMaxWorkers = 16;
// How long an idle worker stays (5 s by default). For tests.
void SetTimerWorkerIdleForTesting(Duration d);
}  // namespace internal

class Timer {
 public:
  enum class State { kPending, kFired, kCancelled };

  // A null handle: state() is kCancelled, Stop and Reset do nothing.
  Timer() = default;
  explicit operator bool() const { return s_ != nullptr; }

  // Calls f on a worker thread once d has passed (d <= 0: at once). f may be
  // empty: the timer then only fires its signal.
  static Timer AfterFunc(Duration d, std::function<void()> f);
  static Timer AtFunc(std::chrono::steady_clock::time_point t, std::function<void()> f);
  // A timer without a callback, to be waited on through Fired().
  static Timer After(Duration d) { return AfterFunc(d, nullptr); }

  // Cancels a pending timer. True if it was pending and is now cancelled;
  // false if it had fired or was stopped already. Once Stop returns true the
  // callback never runs for that arming.
  bool Stop();
  // Re-arms the timer to fire d from now, whatever its state. True if it was
  // pending. A timer that had fired gets a new, unfired Fired() signal; a
  // pending or cancelled one keeps its signal.
  bool Reset(Duration d);
  bool ResetAt(std::chrono::steady_clock::time_point t);

  State state() const;
  // Fired when the timer fires (never when it is cancelled). Take it again
  // after a Reset of a fired timer.
  Signal Fired() const;

 private:
  explicit Timer(std::shared_ptr<internal::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::TimerState> s_;
};

}  // namespace hux
