#include "http/handler_pool.h"

#include <system_error>
#include <vector>

#include "base/thread_start.h"

namespace hux::http {

HandlerPool::HandlerPool(size_t max_threads, Duration idle_time)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Submit(std::function<void()> f) {
  std::unique_lock<std::mutex> l(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(f));
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    // Wake outside the lock, so the woken thread does not block on it at once.
    l.unlock();
    cv_.notify_one();
    return;
  }
  ReapLocked(l);
  Worker& w = workers_.emplace_back();
  try {
    w.thread = StartThread([this, wp = &w] { Run(wp); });
    ++live_;
    return;
  } catch (const std::system_error&) {
    workers_.pop_back();
  }
  // No thread now. A worker that runs takes the work in its turn; without
  // one, nothing would, so this thread does it.
  if (live_ > 0) {
    l.unlock();
    cv_.notify_one();
    return;
  }
  f = std::move(queue_.back());
  queue_.pop_back();
  l.unlock();
  f();
}

void HandlerPool::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::jthread> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      done.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (done.empty()) return;
  // A finished worker has only to return from its body; join outside the lock.
  lock.unlock();
  done.clear();
  lock.lock();
}

void HandlerPool::Run(Worker* self) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(l, idle_time_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> f = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    f();
    f = nullptr;  // what the work holds is released outside the lock
    l.lock();
  }
  --live_;
  self->finished = true;
}

void HandlerPool::Stop() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Workers drain the queue before they see stopping_; wait for them all.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      workers.splice(workers.end(), workers_);
    }
    if (workers.empty()) return;
    workers.clear();  // joins
  }
}

}  // namespace hux::http
