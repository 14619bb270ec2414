// The hook notify socket: one Unix datagram socket, huxd-notify.sock in the
// runtime directory, on which hooks send log lines and test results as JSON
// objects (notify/message.h). The socket decodes and validates; the handler
// the daemon supplies does everything else (token check, logging, events).
//
// Contract:
// - Start binds the socket (replacing a stale socket file nobody has bound,
//   refusing any other file and a socket another instance answers on), sets
//   its mode to 0777 and starts three tasks: the receive task, the dispatch
//   task and the close-on-end task. The start context bounds the socket's
//   life: when it ends, the socket closes itself.
// - The receive task blocks until a datagram arrives, a Drain asks for a
//   read, the socket closes or the start context ends; an idle socket costs
//   no wake-up. It never blocks on the handler: a decoded message is
//   offered to a queue of 64 and dropped with a WARN line when the queue is
//   full. Bad datagrams (not JSON, unknown type, failed validation, longer
//   than 65507 bytes or truncated) are dropped with a WARN line; nothing is
//   sent back.
// - The dispatch task calls the handler with one message at a time, in the
//   order received, under the dispatch context, which the close cancels.
// - Close runs once; every call returns the first one's result. It wakes and
//   joins the receive task before it closes the descriptor, does not wait for
//   a handler call in progress, and removes the socket file only while it is
//   still the file this socket created (same device and inode).
// - Drain returns once everything that was queued on the socket when it was
//   called has been dispatched. A message a sender wrote before it exited is
//   in the socket's queue by the time its exit is seen, so revoking a run's
//   token after a Drain never rejects what the run sent while it held it.
// - A Socket is never restarted. The handler must not own the Socket: the
//   destructor joins the dispatch task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/deferred_thread.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "base/wake_fd.h"
#include "notify/message.h"
#include "notify/tracker.h"
#include "quillet/burst_log.h"
#include "quillet/logger.h"

namespace hux::notify {

inline constexpr std::string_view kSocketFileName = "huxd-notify.sock";
inline constexpr mode_t kSocketFileMode = 0777;
// One byte more than the largest datagram accepted, so that a longer one is
// seen even where the kernel does not flag the truncation.
inline constexpr size_t kReceiveBufferSize = 65508;
inline constexpr size_t kMaxDatagramSize = 65507;
inline constexpr size_t kHandlerQueueCapacity = 64;
inline constexpr std::chrono::seconds kCloseTimeout{10};
// The longest a Drain waits for a handler that does not return.
inline constexpr std::chrono::seconds kDrainTimeout{5};

// Called on the dispatch task, one message at a time.
using MessageHandler = std::function<void(const Context&, const Message&)>;

// The fixed errors of the socket, recognised with Is().
const Error& ErrNotifySocketAlreadyStarted();  // "notify socket already started"
const Error& ErrNotifySocketAlreadyRunning();  // "notify socket already running"
const Error& ErrNotifySocketPathNotSocket();   // "notify socket path is not a Unix socket"
const Error& ErrNotifyListenFailed();          // "failed to listen on notify socket"
const Error& ErrNotifyChmodFailed();           // "failed to chmod notify socket"
const Error& ErrNotifyCloseFailed();           // "failed to close notify socket"

class Socket {
 public:
  Socket(std::string path, MessageHandler handler);
  // Closes the socket and joins its tasks.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Error Start(const Context& ctx);
  // Close with a fresh context of kCloseTimeout.
  Error Close();
  // The context is not consulted: closing never waits on anything that can
  // hang.
  Error CloseContext(const Context& ctx);

  // Returns once every datagram that was queued on the socket at the call
  // has been received and dispatched: handed to the handler, which has
  // returned, or dropped. Returns at once when the socket is not running or
  // when called on the dispatch task itself, and after kDrainTimeout at most.
  void Drain();

  const std::string& Path() const { return path_; }
  const std::shared_ptr<notify::TestTracker>& TestTracker() const { return test_tracker_; }

 private:
  // REQUIRES: socket_mu_ held.
  Error CheckPath(const Context& ctx, const HeldDir& dir);
  void CloseBody();
  Error RemoveIfOurs(const HeldDir& dir, const std::optional<FileID>& id) const;

  void ReceiveLoop(Context start_ctx, Context dispatch_ctx, std::shared_ptr<Chan<Message>> queue,
                   int fd, WakeFd wake, int drain);
  // A receive error ends the receive task; it is worth a warning only while
  // the socket is neither ending nor being closed.
  void WarnReceiveError(const quillet::Entry& log, const Context& start_ctx, const std::string& op,
                        int err);
  enum class Received { kOne, kNone, kFailed };
  // Receives and handles one datagram without blocking.
  Received ReceiveOne(const quillet::Entry& log, const Context& start_ctx,
                      const Context& dispatch_ctx, Chan<Message>& queue, int fd,
                      std::span<char> buf);
  // Receives everything queued on the socket now, then marks the drains
  // asked for before it as received.
  bool ServeDrains(const quillet::Entry& log, const Context& start_ctx, const Context& dispatch_ctx,
                   Chan<Message>& queue, int fd, int drain, std::span<char> buf);
  // The drains end: the socket is closing or a task has ended.
  void EndDrains();
  void HandleDatagram(const quillet::Entry& log, const Context& dispatch_ctx, Chan<Message>& queue,
                      std::string_view data, bool truncated);
  void DispatchLoop(Context dispatch_ctx, std::shared_ptr<Chan<Message>> queue);
  void CloseOnEnd(Context start_ctx, Signal closed);

  const std::string path_;
  const std::string file_name_;   // the socket file's name in its directory
  const MessageHandler handler_;  // may be empty: messages are dropped
  const std::shared_ptr<notify::TestTracker> test_tracker_;
  std::once_flag close_once_;
  // Any local process may send datagrams: each kind of rejection is logged
  // for the first of a burst, then once a second with a count.
  quillet::BurstLog truncated_log_, parse_log_, full_log_;

  mutable std::mutex socket_mu_;
  // Guarded by socket_mu_. conn_ and wake_ are closed only by the close
  // body, after the receive task (their only reader) has ended.
  UniqueFd conn_;
  WakeFd wake_;  // wakes the receive task's poll: the close, the start context's end
  CancelFunc dispatch_stop_;
  std::optional<FileID> path_info_;
  // The socket file's directory, held from Start on: the file is checked,
  // bound, given its mode and removed through it, never by its path.
  HeldDir dir_;
  Signal closed_;  // fired when the close body has finished
  bool started_ = false;
  bool closing_ = false;
  Error close_err_;
  // eventfd: a Drain asks the receive task to read all that is queued. Set by
  // Start before draining_ is raised and closed by the close body after it is
  // cleared; Drain writes to it only while draining_ holds.
  UniqueFd drain_;
  size_t queue_limit_ = 0;  // datagrams the kernel may queue; set by Start before the tasks run

  // The progress of receiving and dispatching that Drain waits on. Messages
  // are counted in queue order: enqueued_ by the receive task, dispatched_ by
  // the dispatch task once the handler has returned.
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  // Guarded by drain_mu_, which Start takes under socket_mu_ and nothing
  // else takes with another lock.
  bool draining_ = false;     // started, not closing, both tasks running
  bool drain_ended_ = false;  // closing, or a task has ended
  uint64_t drains_asked_ = 0;
  uint64_t drains_received_ = 0;  // drains whose datagrams are all enqueued
  uint64_t received_upto_ = 0;    // enqueued_ when drains_received_ was last raised
  uint64_t enqueued_ = 0;
  uint64_t dispatched_ = 0;
  std::thread::id dispatch_task_;

  // The three tasks. The close body joins the receive task; the destructor
  // joins the other two, which get their threads only once they have work:
  // the dispatcher with the first message (or the end of its context), the
  // close-on-end task with the close or the end of the start context.
  std::jthread receiver_;
  std::unique_ptr<DeferredThread> dispatcher_, close_on_end_;
};

// A socket for huxd-notify.sock in runtime_dir, with a new empty test
// tracker; nothing is opened yet.
std::shared_ptr<Socket> NewSocket(std::string_view runtime_dir, MessageHandler handler);

}  // namespace hux::notify
