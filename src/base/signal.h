// Signal: a one-shot event. It is fired at most once, and any number of
// threads can wait for it, with or without a deadline, or inside a Select.
//
// A Signal is a shared handle: copies share one event. It is never null; a
// default-constructed Signal is a new, unfired event. Creating one costs one
// small allocation. The event lives as long as some handle does, so a thread
// that fires a Signal for others should own a copy, not borrow a reference
// to a handle the woken thread may destroy.
#pragma once

#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/waitable.h"

namespace hux {

namespace internal {
class SignalState;
}

class Signal {
 public:
  Signal();
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;
  // No move operations on purpose: a moved-from Signal would be null.

  // Fires the event. True only for the call that fired it.
  bool Fire();
  bool Fired() const;

  // Block until fired. The timed forms return true when it fired.
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Two handles are equal when they share one event.
  friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

  // For Select and the channel's blocking operations.
  std::shared_ptr<internal::Waitable> waitable() const;

 private:
  std::shared_ptr<internal::SignalState> s_;
};

// A Signal that has fired already.
Signal FiredSignal();

}  // namespace hux
