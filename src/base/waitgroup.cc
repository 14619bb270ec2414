/*
 * Keeps a count under one mutex and wakes every waiter when it reaches zero; WaitFor becomes a
 * deadline for WaitUntil, which leaves the sleeping to the shared helper.
 */
#include "base/waitgroup.h"

#include "base/time.h"
#include "base/waitable.h"

namespace hux {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) { return WaitUntil(DeadlineAfter(d)); }

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> l(mu_);
  return internal::WaitUntil(cv_, l, t, [&] { return count_ == 0; });
}

}  // namespace hux
