// DeferredThread: a task whose thread is made only once it has something to
// do, when the first of its wake signals fires (at once, when one has fired
// already). A thread costs hundreds of microseconds to make on small virtual
// machines, so a task that only waits for a rare event (a child's exit, a
// stop request) need not have one before that event.
//
// The body runs as a task's body does and is joined by the destructor. It
// should look at its wake signals itself: which one woke it is not passed.
//
// When no thread can be made at the wake (a full pids cgroup, no memory
// for a stack), the thread is asked for again after a short delay, growing
// to a second, until one is made; a body still without a thread when the
// owner destroys this object runs there, on the owner's thread, so that the
// destructor never waits for a thread that nothing can make.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/signal.h"
#include "base/timer.h"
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

  // Once. body must catch every exception.
  void Start(std::vector<Signal> wakers, std::function<void()> body);
  // As above, and woken besides by any of sources becoming ready (a channel
  // that holds an item or is closed: Chan::recv_waitable()). Each source
  // must outlive this object.
  void Start(std::vector<Signal> wakers, std::vector<internal::Waitable*> sources,
             std::function<void()> body);
  // True once the body has been started.
  bool Started();

 private:
  // The retry timer's way back to this object; the destructor clears owner
  // (under mu), after which no retry touches the object.
  struct RetryLink {
    std::mutex mu;
    DeferredThread* owner = nullptr;  // guarded by mu
  };

  // The first wake: starts the body. REQUIRES: mu_ held.
  void LaunchLocked();
  // Makes the body's thread, or arms a retry. REQUIRES: mu_ held.
  void TryStartLocked();

  std::mutex mu_;
  bool launched_ = false;                     // guarded by mu_: a wake has come
  std::function<void()> body_;                // set by Start, before any wake
  std::vector<Signal> wakers_;                // set by Start
  std::vector<internal::Waitable*> sources_;  // set by Start
  internal::Waiter waiter_{[this](int) {
    std::lock_guard<std::mutex> l(mu_);
    LaunchLocked();
  }};
  std::jthread thread_;               // written under mu_
  std::shared_ptr<RetryLink> retry_;  // guarded by mu_; made at the first failure
  Timer retry_timer_;                 // guarded by mu_
  Duration retry_delay_{0};           // guarded by mu_
};

}  // namespace hux
