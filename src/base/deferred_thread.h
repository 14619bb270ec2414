// DeferredThread: a task whose thread is made only once it has something to
// do, when the first of its wake signals fires (at once, when one has fired
// already). A thread costs hundreds of microseconds to make on small virtual
// machines, so a task that only waits for a rare event (a child's exit, a
// stop request) need not have one before that event.
//
// The body runs as a task's body does and is joined by the destructor. It
// should look at its wake signals itself: which one woke it is not passed.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/waitable.h"

namespace hux {

class DeferredThread {
 public:
  DeferredThread() = default;
  // Ends the wake registrations, then joins the body if it was started. A
  // body that had not started by then never runs; an owner that needs it to
  // run fires a wake signal first.
  ~DeferredThread();
  DeferredThread(const DeferredThread&) = delete;
  DeferredThread& operator=(const DeferredThread&) = delete;

  // Once. body must catch every exception. Should no thread be available
  // at the wake, the body runs on a timer service worker instead.
  void Start(std::vector<Signal> wakers, std::function<void()> body);
  // As above, and woken besides by any of sources becoming ready (a channel
  // that holds an item or is closed: Chan::recv_waitable()). Each source
  // must outlive this object.
  void Start(std::vector<Signal> wakers, std::vector<internal::Waitable*> sources,
             std::function<void()> body);
  // True once the body has been started.
  bool Started();

 private:
  // Starts the body. REQUIRES: mu_ held.
  void LaunchLocked();

  std::mutex mu_;
  bool launched_ = false;          // guarded by mu_
  std::function<void()> body_;     // set by Start, before any wake
  std::vector<Signal> wakers_;     // set by Start
  std::vector<internal::Waitable*> sources_;  // set by Start
  Signal async_done_;              // fired when a body run by a worker has returned
  bool async_ = false;             // guarded by mu_
  internal::Waiter waiter_{[this](int) {
    std::lock_guard<std::mutex> l(mu_);
    LaunchLocked();
  }};
  std::jthread thread_;  // written under mu_
};

}  // namespace hux
