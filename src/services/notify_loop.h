// NotifyLoop: one thread and one epoll set that read every started
// per-service notify socket of the process (services/notify.h). The number
// of threads does not depend on the number of services, and an idle loop
// sleeps in epoll_wait: a datagram, the end of a socket's context or room in
// a full queue wakes it.
//
// For each socket the loop reads datagrams without blocking, parses them,
// drops the ones the socket does not accept and queues the others on the
// socket's message queue, in the order they came. When that queue is full,
// the message in hand waits beside it and the loop stops reading that socket
// (its datagrams wait in the kernel's buffer) until the consumer has taken a
// message; the other sockets are served meanwhile.
//
// A reader ends once: by End (the socket's Close), by the end of the context
// it was watched with, or by a read failure. Ending closes the message queue
// and then fires done.
//
// Descriptors: a socket is read only under its reader's io_mu and only while
// the reader has not ended; End takes io_mu and removes the descriptor from
// the epoll set, so once End has returned the descriptor may be closed.
//
// Lock order: a reader's io_mu before the loop's mu_, before a queue's lock,
// before room_mu_ (taken by the queue's send-side notification). io_mu is
// also held while the socket's token check, its lifecycle lock and its
// error record are taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/unique_fd.h"
#include "base/waitable.h"
#include "base/wake_fd.h"
#include "services/notify.h"

namespace hux::services::internal {

// The reading state of one started socket, shared by the socket and the
// loop.
struct NotifyReader {
  NotifyReader(NotifySocket* owner, int fd, Context ctx, std::shared_ptr<Chan<NotifyMessage>> queue)
      : owner(owner), fd(fd), ctx(std::move(ctx)), queue(std::move(queue)) {}

  // Constant. owner and fd are used only under io_mu while the reader has
  // not ended: the socket ends its reader before it closes fd or goes away.
  NotifySocket* const owner;
  const int fd;
  const Context ctx;  // its end ends the reader; its logging settings
  const std::shared_ptr<Chan<NotifyMessage>> queue;
  Signal done;       // fired once the reader has ended and closed the queue
  uint64_t key = 0;  // in the epoll set; written by Watch before it is used

  std::mutex io_mu;
  // Guarded by io_mu.
  bool ended = false;
  bool watched = false;                         // in the epoll set
  std::optional<NotifyMessage> pending;         // accepted, waiting for room in queue
  std::unique_ptr<hux::internal::Waiter> room;  // on queue's send side while pending
  std::function<bool()> unwatch_ctx;            // undoes the AfterFunc on ctx
};

class NotifyLoop {
 public:
  // The loop of the process. Its thread and epoll set are made with the
  // first Watch; the thread is joined at the process's normal end.
  static NotifyLoop& Shared();

  // Starts reading r's socket, until r ends. Fails with "start notify loop:
  // %w" (no epoll set or thread) or "watch notify socket: %w"; r has then
  // not ended, and the caller ends it.
  Error Watch(const std::shared_ptr<NotifyReader>& r);
  // Ends r: no more reads of its descriptor, a waiting message dropped, the
  // queue closed, done fired. Idempotent, any thread but the loop's own
  // while it holds r->io_mu.
  void End(const std::shared_ptr<NotifyReader>& r);

  // Joins the thread. Watch fails afterwards.
  void Shutdown();

 private:
  NotifyLoop() = default;
  ~NotifyLoop() = default;

  void Serve();
  // Reads r's socket until it has nothing more, the queue is full or a turn
  // has been taken.
  void ServeRead(const std::shared_ptr<NotifyReader>& r, char* buf, size_t size);
  // r's queue may have room for the message that waits.
  void ServeRoom(const std::shared_ptr<NotifyReader>& r);
  // Queues msg or, when the queue is full, keeps it waiting and stops
  // reading r. False when reading has stopped. REQUIRES: r.io_mu held.
  bool OfferLocked(NotifyReader& r, NotifyMessage msg);
  // Waits for room in r's queue. REQUIRES: r.io_mu held.
  void ArmRoomLocked(NotifyReader& r);
  // Called by a queue's send side: reader key may have room.
  void NoteRoom(uint64_t key);
  // Marks r ended and lets go of its descriptor; false when it had ended.
  // REQUIRES: r.io_mu held.
  bool EndLocked(NotifyReader& r, std::function<bool()>* unwatch);
  // The rest of an end, without io_mu.
  void Finish(const std::shared_ptr<NotifyReader>& r, const std::function<bool()>& unwatch);
  // Records a read failure of r and ends it. REQUIRES: r.io_mu held through
  // l, which is released.
  void FailLocked(const std::shared_ptr<NotifyReader>& r, std::unique_lock<std::mutex>& l,
                  const Error& err);

  std::mutex mu_;
  // Guarded by mu_.
  UniqueFd epoll_;  // made by the first Watch, then constant
  WakeFd wake_;     // key 0 in the epoll set; made with epoll_, then constant
  std::unordered_map<uint64_t, std::shared_ptr<NotifyReader>> readers_;
  uint64_t next_key_ = 1;
  bool stopping_ = false;
  std::jthread thread_;

  std::mutex room_mu_;
  std::vector<uint64_t> room_;  // guarded by room_mu_: readers whose queue may have room
};

}  // namespace hux::services::internal
