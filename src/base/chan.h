// Chan<T>: a bounded, multi-producer multi-consumer queue.
//
// Senders either drop (TrySend, when the queue is full) or block (Send) until
// there is room; a Context or Signal cuts a blocking Send or Recv short.
// Close is idempotent: afterwards every send fails, items already queued stay
// receivable, and receivers see nullopt once the queue is empty. Chans are
// usually shared through std::shared_ptr, made by MakeChan. A channel can be
// received from inside a Select (base/select.h).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/waitable.h"

namespace hux {

template <class T>
class Chan {
 public:
  // REQUIRES: capacity >= 1. There are no unbuffered channels: a capacity of
  // 0 is taken as 1.
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v if there is room. False when full or closed; v is then dropped.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || buf_.size() >= cap_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Blocks while the queue is full. False when the channel is closed, or
  // when stop fires (ctx ends) before there is room; v is then dropped. An
  // item is queued whenever there is room, even if stop has fired already.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || buf_.size() < cap_; });
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }
  bool Send(T v, const Signal& stop) {
    auto stop_src = stop.waitable();
    internal::Waitable* srcs[] = {&send_side_, stop_src.get()};
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return false;
        if (buf_.size() < cap_) {
          PushLocked(std::move(v));
          return true;
        }
      }
      if (stop.Fired()) return false;
      internal::WaitAny(srcs, std::nullopt);
    }
  }
  bool Send(T v, const Context& ctx) {
    return ctx.CanEnd() ? Send(std::move(v), ctx.Done()) : Send(std::move(v));
  }

  // Blocks until an item arrives; nullopt once the channel is closed and empty.
  std::optional<T> Recv() { return RecvUntilImpl(std::nullopt); }
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    if (buf_.empty()) return std::nullopt;
    return PopLocked();
  }
  // Like Recv, also nullopt when d passes first.
  std::optional<T> RecvFor(Duration d) { return RecvUntilImpl(DeadlineAfter(d)); }
  std::optional<T> RecvUntil(std::chrono::steady_clock::time_point t) { return RecvUntilImpl(t); }
  // Like Recv, also nullopt when stop fires (ctx ends) first. A queued item
  // is returned even if stop has fired already.
  std::optional<T> Recv(const Signal& stop) {
    auto stop_src = stop.waitable();
    internal::Waitable* srcs[] = {&recv_side_, stop_src.get()};
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!buf_.empty()) return PopLocked();
        if (closed_) return std::nullopt;
      }
      if (stop.Fired()) return std::nullopt;
      internal::WaitAny(srcs, std::nullopt);
    }
  }
  std::optional<T> Recv(const Context& ctx) { return ctx.CanEnd() ? Recv(ctx.Done()) : Recv(); }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    recv_waiters_.NotifyAll();
    send_waiters_.NotifyAll();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

  // The receive side as a selectable source; Commit takes one item into a
  // std::optional<T> (nullopt when closed and empty). For Select.
  internal::Waitable* recv_waitable() { return &recv_side_; }
  // The send side as a source: ready while there is room or the channel is
  // closed. For a producer that waits for room beside other events.
  internal::Waitable* send_waitable() { return &send_side_; }

 private:
  // REQUIRES: mu_ held, room in buf_.
  void PushLocked(T v) {
    buf_.push_back(std::move(v));
    not_empty_.notify_one();
    recv_waiters_.NotifyAll();
  }
  // REQUIRES: mu_ held, buf_ not empty.
  T PopLocked() {
    T v = std::move(buf_.front());
    buf_.pop_front();
    not_full_.notify_one();
    send_waiters_.NotifyAll();
    return v;
  }

  std::optional<T> RecvUntilImpl(std::optional<SteadyTime> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    internal::WaitUntil(not_empty_, l, deadline, [&] { return closed_ || !buf_.empty(); });
    if (buf_.empty()) return std::nullopt;
    return PopLocked();
  }

  class RecvSide : public internal::Waitable {
   public:
    explicit RecvSide(Chan* c) : c_(c) {}
    bool IsReady() const override {
      std::lock_guard<std::mutex> l(c_->mu_);
      return c_->closed_ || !c_->buf_.empty();
    }
    bool AddWaiter(internal::Waiter* w, int index) override {
      std::lock_guard<std::mutex> l(c_->mu_);
      if (c_->closed_ || !c_->buf_.empty()) return true;
      c_->recv_waiters_.Add(w, index);
      return false;
    }
    void RemoveWaiter(internal::Waiter* w) override {
      std::lock_guard<std::mutex> l(c_->mu_);
      c_->recv_waiters_.Remove(w);
    }
    bool Commit(void* out) override {
      auto* o = static_cast<std::optional<T>*>(out);
      std::lock_guard<std::mutex> l(c_->mu_);
      if (!c_->buf_.empty()) {
        o->emplace(c_->PopLocked());
        return true;
      }
      if (c_->closed_) {
        o->reset();
        return true;
      }
      return false;
    }

   private:
    Chan* c_;
  };

  class SendSide : public internal::Waitable {
   public:
    explicit SendSide(Chan* c) : c_(c) {}
    bool IsReady() const override {
      std::lock_guard<std::mutex> l(c_->mu_);
      return c_->closed_ || c_->buf_.size() < c_->cap_;
    }
    bool AddWaiter(internal::Waiter* w, int index) override {
      std::lock_guard<std::mutex> l(c_->mu_);
      if (c_->closed_ || c_->buf_.size() < c_->cap_) return true;
      c_->send_waiters_.Add(w, index);
      return false;
    }
    void RemoveWaiter(internal::Waiter* w) override {
      std::lock_guard<std::mutex> l(c_->mu_);
      c_->send_waiters_.Remove(w);
    }

   private:
    Chan* c_;
  };

  const size_t cap_;
  mutable std::mutex mu_;
  // Guarded by mu_: the queue, the closed flag and both waiter lists.
  std::deque<T> buf_;
  bool closed_ = false;
  internal::WaiterList recv_waiters_;  // notified on every push and on Close
  internal::WaiterList send_waiters_;  // notified on every pop and on Close
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  RecvSide recv_side_{this};
  SendSide send_side_{this};
};

template <class T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace hux
