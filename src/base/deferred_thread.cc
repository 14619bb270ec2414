#include "base/deferred_thread.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/thread_start.h"

namespace hux {

namespace {
// The first retry after a failed thread start, and the longest gap between
// two: short enough to answer soon once the system has room again.
constexpr Duration kFirstRetry = std::chrono::milliseconds(10);
constexpr Duration kLongestRetry = std::chrono::seconds(1);
}  // namespace

DeferredThread::~DeferredThread() {
  // After these, no source calls the waiter again, nor is one in the middle
  // of it: no launch can follow.
  for (const Signal& s : wakers_) s.waitable()->RemoveWaiter(&waiter_);
  for (internal::Waitable* w : sources_) w->RemoveWaiter(&waiter_);
  std::shared_ptr<RetryLink> retry;
  {
    std::lock_guard<std::mutex> l(mu_);
    retry = retry_;
  }
  if (retry) {
    // A retry running now finishes first; none starts after this.
    std::lock_guard<std::mutex> r(retry->mu);
    retry->owner = nullptr;
  }
  bool inline_run;
  {
    std::lock_guard<std::mutex> l(mu_);
    retry_timer_.Stop();
    inline_run = launched_ && !thread_.joinable();
  }
  // Woken, but no thread could be made for it: the owner's thread runs it.
  if (inline_run) body_();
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
  TryStartLocked();
}

void DeferredThread::TryStartLocked() {
  try {
    thread_ = StartThread([this] { body_(); });
    return;
  } catch (const std::system_error&) {
  }
  retry_delay_ =
      retry_delay_ == Duration::zero() ? kFirstRetry : std::min(2 * retry_delay_, kLongestRetry);
  if (!retry_) {
    retry_ = std::make_shared<RetryLink>();
    retry_->owner = this;
  }
  try {
    retry_timer_ = Timer::AfterFunc(retry_delay_, [link = retry_] {
      std::lock_guard<std::mutex> r(link->mu);
      if (link->owner == nullptr) return;
      std::lock_guard<std::mutex> l(link->owner->mu_);
      if (!link->owner->thread_.joinable()) link->owner->TryStartLocked();
    });
  } catch (const std::system_error&) {
    // Not even the timer service has a thread: the owner runs the body.
  }
}

}  // namespace hux
