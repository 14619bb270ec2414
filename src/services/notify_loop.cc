#include "services/notify_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "base/thread_start.h"

namespace hux::services::internal {

namespace {

// Events taken per epoll_wait.
constexpr int kEvents = 64;
// Datagrams read from one socket before the others get their turn. Refused
// datagrams count too, so a flood on one socket cannot hold the loop.
constexpr int kReadsPerTurn = 32;

}  // namespace

NotifyLoop& NotifyLoop::Shared() {
  // Never destroyed, so that sockets closed by other static objects'
  // destructors still find it; its thread is joined by `joiner`.
  static NotifyLoop* loop = new NotifyLoop();
  static struct Joiner {
    ~Joiner() { loop->Shutdown(); }
  } joiner;
  return *loop;
}

Error NotifyLoop::Watch(const std::shared_ptr<NotifyReader>& r) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return Errorf("start notify loop: %w", ErrnoError(ESHUTDOWN));
    if (!epoll_) {
      UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
      if (!ep) return Errorf("start notify loop: %w", SysError("epoll_create1", errno));
      Result<WakeFd> wake = WakeFd::Make();
      if (!wake.ok()) return Errorf("start notify loop: %w", wake.error());
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake->Fd(), &ev) != 0) {
        return Errorf("start notify loop: %w", SysError("epoll_ctl", errno));
      }
      epoll_ = std::move(ep);
      wake_ = std::move(*wake);
    }
    if (!thread_.joinable()) {
      try {
        thread_ = StartThread([this] { Serve(); });
      } catch (const std::exception& e) {
        // No thread now; the next Watch tries again.
        return Errorf("start notify loop: %s", e.what());
      }
    }
    r->key = next_key_++;
    readers_.emplace(r->key, r);
  }
  Error err;
  bool drop = false;
  {
    std::lock_guard<std::mutex> io(r->io_mu);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = r->key;
    if (r->ended) {
      drop = true;  // closed meanwhile, maybe before the key was listed
    } else if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, r->fd, &ev) != 0) {
      err = Errorf("watch notify socket: %w", SysError("epoll_ctl", errno));
    } else {
      r->watched = true;
      // The end of the context ends the reader at once, without a look of
      // the loop.
      std::weak_ptr<NotifyReader> weak = r;
      r->unwatch_ctx = AfterFunc(r->ctx, [this, weak] {
        if (std::shared_ptr<NotifyReader> p = weak.lock()) End(p);
      });
    }
  }
  if (err || drop) {
    std::lock_guard<std::mutex> l(mu_);
    readers_.erase(r->key);
  }
  return err;
}

void NotifyLoop::End(const std::shared_ptr<NotifyReader>& r) {
  std::function<bool()> unwatch;
  {
    std::lock_guard<std::mutex> io(r->io_mu);
    if (!EndLocked(*r, &unwatch)) return;
  }
  Finish(r, unwatch);
}

bool NotifyLoop::EndLocked(NotifyReader& r, std::function<bool()>* unwatch) {
  if (r.ended) return false;
  r.ended = true;
  if (r.watched) {
    // Out of the set before the descriptor can be closed and reused.
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, r.fd, nullptr);
    r.watched = false;
  }
  if (r.room) {
    r.queue->send_waitable()->RemoveWaiter(r.room.get());
    r.room.reset();
  }
  r.pending.reset();
  *unwatch = std::move(r.unwatch_ctx);
  return true;
}

void NotifyLoop::Finish(const std::shared_ptr<NotifyReader>& r,
                        const std::function<bool()>& unwatch) {
  {
    std::lock_guard<std::mutex> l(mu_);
    readers_.erase(r->key);
  }
  if (unwatch) unwatch();
  r->queue->Close();
  r->done.Fire();
}

void NotifyLoop::FailLocked(const std::shared_ptr<NotifyReader>& r, std::unique_lock<std::mutex>& l,
                            const Error& err) {
  if (!r->owner->IsClosing()) r->owner->RecordReadErr(r->ctx, err);
  std::function<bool()> unwatch;
  const bool ended = EndLocked(*r, &unwatch);
  l.unlock();
  if (ended) Finish(r, unwatch);
}

void NotifyLoop::Shutdown() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    wake_.Wake();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void NotifyLoop::NoteRoom(uint64_t key) {
  {
    std::lock_guard<std::mutex> l(room_mu_);
    room_.push_back(key);
  }
  wake_.Wake();
}

void NotifyLoop::Serve() {
  // One buffer for every datagram of every socket.
  char buf[kNotifyBufferSize];
  epoll_event evs[kEvents];
  std::vector<std::shared_ptr<NotifyReader>> ready, roomy;
  std::vector<uint64_t> room;
  for (;;) {
    const int n = epoll_wait(epoll_.Get(), evs, kEvents, -1);
    if (n < 0) {
      // Nothing but EINTR is expected; anything else is not spun on.
      if (errno != EINTR) usleep(1000);
      continue;
    }
    try {
      bool woken = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
          if (evs[i].data.u64 == 0) {
            woken = true;
            continue;
          }
          auto it = readers_.find(evs[i].data.u64);
          if (it != readers_.end()) ready.push_back(it->second);
        }
      }
      if (woken) {
        wake_.Clear();
        {
          std::lock_guard<std::mutex> l(room_mu_);
          room.insert(room.end(), room_.begin(), room_.end());
          room_.clear();
        }
        std::lock_guard<std::mutex> l(mu_);
        for (uint64_t key : room) {
          auto it = readers_.find(key);
          if (it != readers_.end()) roomy.push_back(it->second);
        }
      }
      for (const auto& r : roomy) ServeRoom(r);
      room.clear();
      for (const auto& r : ready) ServeRead(r, buf, sizeof buf);
    } catch (...) {
      // Only allocation can fail here. A socket with data is reported again
      // (the set is level-triggered); the room noted is looked at again in
      // the next round (ServeRoom does nothing twice).
      if (!room.empty()) wake_.Wake();
    }
    roomy.clear();
    ready.clear();
  }
}

void NotifyLoop::ServeRead(const std::shared_ptr<NotifyReader>& r, char* buf, size_t size) {
  std::unique_lock<std::mutex> io(r->io_mu);
  if (r->ended || r->pending) return;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    // MSG_TRUNC makes recv report the datagram's full length; only the
    // first size bytes were stored, the rest is lost.
    const ssize_t n = ::recv(r->fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
      FailLocked(r, io, Errorf("read notify socket: %w", SysError("recv " + r->owner->Path(), e)));
      return;
    }
    const size_t len = std::min(static_cast<size_t>(n), size);
    NotifyMessage msg = ParseNotifyMessage(std::string_view(buf, len));
    if (!r->owner->IsAuthorized(msg)) continue;  // dropped without a word
    if (!OfferLocked(*r, std::move(msg))) return;
  }
}

bool NotifyLoop::OfferLocked(NotifyReader& r, NotifyMessage msg) {
  // The loop is the queue's one producer and the queue closes only once the
  // reader has ended, so a queue with room takes the message.
  if (r.queue->Len() < r.queue->Cap()) {
    r.queue->TrySend(std::move(msg));
    return true;
  }
  r.pending = std::move(msg);
  if (r.watched) {
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, r.fd, nullptr);
    r.watched = false;
  }
  ArmRoomLocked(r);
  return false;
}

void NotifyLoop::ArmRoomLocked(NotifyReader& r) {
  const uint64_t key = r.key;
  // Runs under the queue's lock: it only notes the key and wakes the loop.
  r.room = std::make_unique<hux::internal::Waiter>([this, key](int) { NoteRoom(key); });
  if (r.queue->send_waitable()->AddWaiter(r.room.get(), 0)) NoteRoom(key);
}

void NotifyLoop::ServeRoom(const std::shared_ptr<NotifyReader>& r) {
  std::unique_lock<std::mutex> io(r->io_mu);
  if (r->ended || !r->pending) return;
  if (r->room) {
    r->queue->send_waitable()->RemoveWaiter(r->room.get());
    r->room.reset();
  }
  if (r->queue->Len() >= r->queue->Cap()) {
    ArmRoomLocked(*r);  // taken by nobody after all
    return;
  }
  r->queue->TrySend(std::move(*r->pending));
  r->pending.reset();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = r->key;
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, r->fd, &ev) != 0) {
    FailLocked(r, io, Errorf("read notify socket: %w", SysError("epoll_ctl", errno)));
    return;
  }
  r->watched = true;
}

}  // namespace hux::services::internal
