/*
 * Hands queued deliveries to the callback one at a time on a single thread, in queue order. Offer
 * refuses when the queue is full, while Enqueue waits for room, a stop or the end of its context.
 * After Stop, Run drops what is still queued.
 */
#include "health/event_dispatcher.h"

namespace hux::health {

std::shared_ptr<EventDispatcher> EventDispatcher::Start(events::EventCallback cb) {
  std::shared_ptr<EventDispatcher> d(new EventDispatcher(std::move(cb)));
  d->thread_.Start({d->wanted_}, [p = d.get()] { p->Run(); });
  return d;
}

// thread_, the last member, is joined first, if it ever ran.
EventDispatcher::~EventDispatcher() { Stop(); }

bool EventDispatcher::Offer(EventDelivery d) {
  std::lock_guard<std::mutex> l(sync_->mu);
  if (stopped_) return false;
  // A first_healthy delivery gets in even when the queue is full, so the size can exceed
  // kQueueSize.
  if (queue_.size() >= kQueueSize && !d.first_healthy) return false;
  queue_.push_back(std::move(d));
  sync_->cv.notify_all();
  wanted_.Fire();
  return true;
}

EventDispatcher::EnqueueResult EventDispatcher::Enqueue(EventDelivery d, const Context& ctx) {
  std::function<bool()> stop_wake = AfterFunc(ctx, [sync = sync_] {
    // Taking the mutex keeps this wake from falling between the waiter's check of ctx and its
    // sleep, where it would be lost.
    std::lock_guard<std::mutex> l(sync->mu);
    sync->cv.notify_all();
  });
  EnqueueResult result;
  {
    std::unique_lock<std::mutex> l(sync_->mu);
    sync_->cv.wait(l, [&] { return stopped_ || queue_.size() < kQueueSize || ctx.Ended(); });
    // A stop wins over room, and room over an ended ctx.
    if (stopped_) {
      result = EnqueueResult::kStopped;
    } else if (queue_.size() < kQueueSize) {
      queue_.push_back(std::move(d));
      sync_->cv.notify_all();
      wanted_.Fire();
      result = EnqueueResult::kQueued;
    } else {
      result = EnqueueResult::kEnded;
    }
  }
  stop_wake();
  return result;
}

void EventDispatcher::Stop() {
  {
    std::lock_guard<std::mutex> l(sync_->mu);
    if (stopped_) return;
    stopped_ = true;
    sync_->cv.notify_all();
  }
  stop_.Fire();
}

void EventDispatcher::Run() {
  for (;;) {
    EventDelivery d;
    {
      std::unique_lock<std::mutex> l(sync_->mu);
      sync_->cv.wait(l, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      d = std::move(queue_.front());
      queue_.pop_front();
      sync_->cv.notify_all();  // room for a waiting Enqueue
    }
    for (size_t i = 0; i < d.events.size(); ++i) {
      try {
        if (cb_) cb_(d.events[i]);
      } catch (...) {
        // A failing listener loses this event only.
      }
      // Runs even if the callback threw on the first event, but not for a delivery without events.
      if (i == 0 && d.on_first_healthy) {
        try {
          d.on_first_healthy();
        } catch (...) {
        }
      }
    }
    if (d.flush_done) d.flush_done->Fire();
  }
}

}  // namespace hux::health
