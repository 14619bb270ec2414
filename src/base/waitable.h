// The wake-up mechanism shared by every source a thread can block on: Signals,
// channels and contexts (through their Done signal).
//
// A blocking operation over several sources makes one Waiter on its stack and
// registers it with each source (AddWaiter). A source calls Notify on every
// registered waiter whenever it may have become ready; the waiter records the
// first index it was told about and wakes its thread. The thread then removes
// itself from every source (RemoveWaiter) and checks the sources again, so a
// notification is only a hint and spurious wake-ups are harmless.
//
// Lock order: a source's own lock, then the waiter's lock. A waiter never holds
// its lock while it calls into a source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace hux {
namespace internal {

// Waits on cv until pred() holds or deadline passes; returns pred(). Unlike
// condition_variable::wait_until it copes with deadlines far in the future
// (time_point::max()). REQUIRES: lock holds cv's mutex.
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::optional<SteadyTime> deadline, Pred pred) {
  // Waits are cut into slices of at most this length, so that no deadline
  // arithmetic inside the library can overflow.
  constexpr auto kSlice = std::chrono::hours(24);
  while (!pred()) {
    if (!deadline) {
      cv.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return false;
    auto until = *deadline - now > kSlice ? now + kSlice : *deadline;
    cv.wait_until(lock, until);
  }
  return true;
}

class Waiter {
 public:
  Waiter() = default;
  // A waiter that calls on_notify with the first index instead of waking a
  // thread. It runs once, under the notifying source's lock and this
  // waiter's: it must be short and must not call into any source.
  explicit Waiter(std::function<void(int)> on_notify) : on_notify_(std::move(on_notify)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Records that source `index` may be ready and wakes the waiting thread
  // (or calls on_notify). Only the first index is kept. Safe from any thread.
  void Notify(int index);
  // Blocks until notified or until deadline (none: forever). Returns the
  // first notified index, or -1 when the deadline passed first.
  int Wait(std::optional<SteadyTime> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = -1;  // guarded by mu_
  const std::function<void(int)> on_notify_;
};

// What a selectable source implements.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when an operation on the source would not block right now.
  virtual bool IsReady() const = 0;
  // Registers w to be notified with index whenever the source may have become
  // ready. Returns true when the source is ready already; the waiter may then
  // be left unregistered, and RemoveWaiter is still safe to call.
  virtual bool AddWaiter(Waiter* w, int index) = 0;
  // Unregisters w. After it returns the source never touches w again.
  virtual void RemoveWaiter(Waiter* w) = 0;
  // Performs the source's operation if it is still ready (a channel receive
  // takes one item into *out). Returns false when it lost a race and is no
  // longer ready. The default only checks IsReady.
  virtual bool Commit(void* out) {
    (void)out;
    return IsReady();
  }
};

// A set of registered waiters. Not synchronised: the owning source guards it
// with its own lock.
class WaiterList {
 public:
  void Add(Waiter* w, int index) { list_.emplace_back(w, index); }
  void Remove(Waiter* w);
  void NotifyAll() const;
  bool empty() const { return list_.empty(); }
  void clear() { list_.clear(); }

 private:
  std::vector<std::pair<Waiter*, int>> list_;
};

// Blocks until one of srcs is ready or deadline passes (none: forever).
// Null entries are never ready. Returns the index of a source that was seen
// ready, or -1 on deadline. Takes nothing from the sources: callers commit
// and, when they lose a race, wait again.
int WaitAny(std::span<Waitable* const> srcs, std::optional<SteadyTime> deadline);

}  // namespace internal
}  // namespace hux
