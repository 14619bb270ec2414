/*
 * Keeps one latched flag per event, shared by all copies of a handle, and wakes both threads
 * blocked on a condition variable and Waiters registered in a list. The flag turns true under the
 * mutex and never turns back, so a lock-free read of true is final.
 */
#include "base/signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/time.h"

namespace hux {
namespace internal {

class SignalState : public Waitable {
 public:
  bool Fire() {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    fired_.store(true, std::memory_order_release);
    cv_.notify_all();
    waiters_.NotifyAll();
    // No one registers after the fire, and the waiters remove themselves
    // through RemoveWaiter, which tolerates absence.
    waiters_.clear();
    return true;
  }

  bool IsReady() const override { return fired_.load(std::memory_order_acquire); }

  // True means the event has fired already and w was not registered. Checking and adding under the
  // lock Fire takes leaves no gap in which w could miss the notification.
  bool AddWaiter(Waiter* w, int index) override {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_.load(std::memory_order_relaxed)) return true;
    waiters_.Add(w, index);
    return false;
  }

  // Fire notifies under mu_, so once this returns no Fire is still using w and its owner may
  // destroy it.
  void RemoveWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(w);
  }

  bool WaitUntil(std::optional<SteadyTime> deadline) {
    if (IsReady()) return true;
    std::unique_lock<std::mutex> l(mu_);
    return internal::WaitUntil(cv_, l, deadline,
                               [&] { return fired_.load(std::memory_order_relaxed); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> fired_{false};  // set once, under mu_
  WaiterList waiters_;              // guarded by mu_
};

}  // namespace internal

Signal::Signal() : s_(std::make_shared<internal::SignalState>()) {}

bool Signal::Fire() { return s_->Fire(); }
bool Signal::Fired() const { return s_->IsReady(); }
void Signal::Wait() const { s_->WaitUntil(std::nullopt); }
bool Signal::WaitFor(Duration d) const { return s_->WaitUntil(DeadlineAfter(d)); }
bool Signal::WaitUntil(std::chrono::steady_clock::time_point t) const { return s_->WaitUntil(t); }
std::shared_ptr<internal::Waitable> Signal::waitable() const { return s_; }

Signal FiredSignal() {
  Signal s;
  s.Fire();
  return s;
}

}  // namespace hux
