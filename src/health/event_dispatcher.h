// EventDispatcher: the health monitor's event task and its bounded queue.
//
// Deliveries (one or two events, perhaps the first-healthy callback, perhaps
// a flush barrier) are handed over without waiting and delivered in order on
// the dispatcher's own thread, so the monitor's callers never run event
// callbacks. The queue holds 64 ordinary deliveries; more are dropped. The
// delivery that carries the first change to healthy is never dropped for
// want of room: it reports readiness to the supervisor, and there is at most
// one per monitor, so the queue exceeds 64 by one at most. Deliveries still
// queued at Stop are abandoned.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/deferred_thread.h"
#include "base/signal.h"
#include "events/events.h"

namespace hux::health {

struct EventDelivery {
  std::vector<events::Event> events;
  // Runs right after the first event has been handed to the event callback.
  std::function<void()> on_first_healthy;
  // Taken even when the queue is full.
  bool first_healthy = false;
  // Fired once every event of this delivery has been handed over.
  std::optional<Signal> flush_done;
};

class EventDispatcher {
 public:
  static constexpr size_t kQueueSize = 64;

  // Starts the dispatcher; its thread is made with the first delivery. cb
  // may be empty.
  static std::shared_ptr<EventDispatcher> Start(events::EventCallback cb);
  // Stop() and joins the thread. Never destroy a dispatcher on its own
  // thread (from a callback).
  ~EventDispatcher();

  // Queues d without waiting. False when it was dropped (queue full, or
  // stopped).
  bool Offer(EventDelivery d);

  enum class EnqueueResult { kQueued, kStopped, kEnded };
  // Queues d once there is room, unless the dispatcher stops or ctx ends
  // first.
  EnqueueResult Enqueue(EventDelivery d, const Context& ctx);

  // Ends the thread's loop; does not wait for it. Idempotent.
  void Stop();
  // Fired by the first Stop.
  Signal stopped() const { return stop_; }

 private:
  explicit EventDispatcher(events::EventCallback cb) : cb_(std::move(cb)) {}
  void Run();

  const events::EventCallback cb_;
  Signal stop_;  // fired by Stop
  // Shared with the wake-up of an Enqueue's context.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;  // a delivery queued, room made, or stopped
  };
  const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  // Guarded by sync_->mu.
  std::deque<EventDelivery> queue_;
  bool stopped_ = false;
  // Fired with the first delivery queued: the thread is made only then, so
  // that a monitor whose checks never report costs no thread.
  Signal wanted_;
  DeferredThread thread_;
};

}  // namespace hux::health
