// HandlerPool: the threads that run request handlers, away from the I/O
// threads, so that a handler that blocks (a service start waiting for
// readiness) never stalls other connections.
//
// The pool grows while every thread is busy, up to max_threads; beyond that
// work waits for a free thread. Threads idle for idle_time leave, down to
// none. Each connection has at most one request in the pool; a request taken
// back at its deadline stays queued until a thread skips it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace hux::http {

class HandlerPool {
 public:
  HandlerPool(size_t max_threads, Duration idle_time);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  // Stop().
  ~HandlerPool();

  // Runs f on a pool thread. f must not throw. Dropped after Stop.
  void Submit(std::function<void()> f);

  // Lets queued and running work finish, then joins every thread.
  void Stop();

 private:
  struct Worker {
    std::jthread thread;
    bool finished = false;  // guarded by mu_; set as the thread leaves
  };
  void Run(Worker* self);
  // REQUIRES: mu_ held. Joins the workers that have left.
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_;
  const Duration idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the work queue, the workers, how many wait for work, and
  // whether the pool is stopping.
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace hux::http
