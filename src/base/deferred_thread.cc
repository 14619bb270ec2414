#include "base/deferred_thread.h"

#include <exception>
#include <utility>

#include "base/timer.h"

namespace hux {

DeferredThread::~DeferredThread() {
  // After these, no source calls the waiter again, nor is one in the middle
  // of it: no launch can follow.
  for (const Signal& s : wakers_) s.waitable()->RemoveWaiter(&waiter_);
  for (internal::Waitable* w : sources_) w->RemoveWaiter(&waiter_);
  bool async;
  {
    std::lock_guard<std::mutex> l(mu_);
    async = async_;
  }
  if (async) async_done_.Wait();
  if (thread_.joinable()) thread_.join();
}

void DeferredThread::Start(std::vector<Signal> wakers, std::function<void()> body) {
  Start(std::move(wakers), {}, std::move(body));
}

void DeferredThread::Start(std::vector<Signal> wakers, std::vector<internal::Waitable*> sources,
                           std::function<void()> body) {
  body_ = std::move(body);
  wakers_ = std::move(wakers);
  sources_ = std::move(sources);
  std::vector<internal::Waitable*> all;
  all.reserve(wakers_.size() + sources_.size());
  for (const Signal& s : wakers_) all.push_back(s.waitable().get());
  all.insert(all.end(), sources_.begin(), sources_.end());
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]->AddWaiter(&waiter_, static_cast<int>(i))) {
      std::lock_guard<std::mutex> l(mu_);
      LaunchLocked();
      return;
    }
  }
}

bool DeferredThread::Started() {
  std::lock_guard<std::mutex> l(mu_);
  return launched_;
}

void DeferredThread::LaunchLocked() {
  if (launched_) return;
  launched_ = true;
  try {
    thread_ = std::jthread([this] { body_(); });
    return;
  } catch (const std::exception&) {
  }
  // No thread now: a worker of the timer service runs the body, and the
  // destructor waits for it.
  async_ = true;
  internal::RunAsync([this] {
    body_();
    async_done_.Fire();
  });
}

}  // namespace hux
