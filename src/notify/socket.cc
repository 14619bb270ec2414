#include "notify/socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/paths.h"
#include "base/select.h"
#include "base/unix_socket.h"
#include "quillet/quillet.h"

namespace hux::notify {

const Error& ErrNotifySocketAlreadyStarted() {
  static const Error e = NewError("notify socket already started");
  return e;
}
const Error& ErrNotifySocketAlreadyRunning() {
  static const Error e = NewError("notify socket already running");
  return e;
}
const Error& ErrNotifySocketPathNotSocket() {
  static const Error e = NewError("notify socket path is not a Unix socket");
  return e;
}
const Error& ErrNotifyListenFailed() {
  static const Error e = NewError("failed to listen on notify socket");
  return e;
}
const Error& ErrNotifyChmodFailed() {
  static const Error e = NewError("failed to chmod notify socket");
  return e;
}
const Error& ErrNotifyCloseFailed() {
  static const Error e = NewError("failed to close notify socket");
  return e;
}

std::shared_ptr<Socket> NewSocket(std::string_view runtime_dir, MessageHandler handler) {
  return std::make_shared<Socket>(JoinPath(runtime_dir, kSocketFileName), std::move(handler));
}

Socket::Socket(std::string path, MessageHandler handler)
    : path_(std::move(path)), handler_(std::move(handler)), test_tracker_(NewTestTracker()) {}

Socket::~Socket() {
  Close();
  std::jthread dispatcher, close_on_end;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    dispatcher = std::move(dispatcher_);
    close_on_end = std::move(close_on_end_);
  }
  if (dispatcher.joinable()) dispatcher.join();
  if (close_on_end.joinable()) close_on_end.join();
}

Error Socket::CheckPath(const Context& ctx) {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return Error();
    return Errorf("inspect notify socket path: %w", SysError("lstat " + path_, e));
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("%w: %s", ErrNotifySocketPathNotSocket(), path_);
  // A Unix datagram connect is answered at once, so only a start context
  // that has already ended can cut the probe short.
  if (Error err = ctx.Err()) return Errorf("probe existing notify socket: %w", err);
  Result<UniqueFd> probe = ConnectUnixDatagram(path_);
  if (!probe.ok()) {
    if (!IsErrno(probe.error(), ECONNREFUSED)) {
      return Errorf("probe existing notify socket: %w", probe.error());
    }
    // Nobody has it bound: a file left by an earlier run.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove stale notify socket: %w", SysError("remove " + path_, errno));
    }
    return Error();
  }
  if (::close(probe->Release()) != 0) {
    return Errorf("close notify socket probe: %w", SysError("close", errno));
  }
  return Errorf("%w: %s", ErrNotifySocketAlreadyRunning(), path_);
}

Error Socket::Start(const Context& ctx) {
  std::lock_guard<std::mutex> l(socket_mu_);
  if (started_) return ErrNotifySocketAlreadyStarted();
  if (Error err = CheckPath(ctx)) return err;

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Errorf("%w: %w", ErrNotifyListenFailed(), SysError("eventfd", errno));
  Result<UniqueFd> conn = BindUnixDatagram(path_);
  if (!conn.ok()) return Errorf("%w: %w", ErrNotifyListenFailed(), conn.error());

  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    return Errorf("inspect notify socket ownership: %w", SysError("lstat " + path_, errno));
  }
  const FileID id = FileIDOf(st);
  // Hooks run under any user; the run token, not the file mode, proves who
  // sent a message.
  if (::chmod(path_.c_str(), kSocketFileMode) != 0) {
    Error err = SysError("chmod " + path_, errno);
    conn->Reset();
    RemoveIfOurs(id);
    return Errorf("%w: %w", ErrNotifyChmodFailed(), err);
  }

  std::pair<Context, CancelFunc> dispatch = WithCancel(ctx);
  const Context dispatch_ctx = dispatch.first;
  CancelFunc dispatch_stop = std::move(dispatch.second);
  auto queue = MakeChan<Message>(kHandlerQueueCapacity);
  const int fd = conn->Get();
  const int wake_fd = wake.Get();
  try {
    receiver_ = std::jthread([this, ctx, dispatch_ctx, queue, fd, wake_fd] {
      ReceiveLoop(ctx, dispatch_ctx, queue, fd, wake_fd);
    });
    dispatcher_ = std::jthread([this, dispatch_ctx, queue] { DispatchLoop(dispatch_ctx, queue); });
    close_on_end_ = std::jthread([this, ctx, closed = closed_] { CloseOnEnd(ctx, closed); });
  } catch (const std::exception& e) {
    // Undo what runs: the receiver leaves at the wake-up, and with it the
    // dispatcher through the closed queue; the close-on-end task at closed_.
    dispatch_stop();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    closed_.Fire();
    for (std::jthread* t : {&receiver_, &dispatcher_, &close_on_end_}) {
      if (t->joinable()) t->join();
    }
    closed_ = Signal();
    conn->Reset();
    RemoveIfOurs(id);
    return Errorf("%w: %w", ErrNotifyListenFailed(), NewError(e.what()));
  }
  conn_ = std::move(*conn);
  wake_ = std::move(wake);
  path_info_ = id;
  dispatch_stop_ = std::move(dispatch_stop);
  started_ = true;
  return Error();
}

Error Socket::Close() {
  auto [ctx, cancel] = WithTimeout(Background(), kCloseTimeout);
  Error err = CloseContext(ctx);
  cancel();
  return err;
}

Error Socket::CloseContext(const Context&) {
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    if (!started_) return Error();
  }
  std::call_once(close_once_, [this] { CloseBody(); });
  std::lock_guard<std::mutex> l(socket_mu_);
  if (close_err_) return Errorf("%w: %w", ErrNotifyCloseFailed(), close_err_);
  return Error();
}

void Socket::CloseBody() {
  CancelFunc dispatch_stop;
  Signal closed;
  std::optional<FileID> id;
  std::jthread receiver;
  int wake_fd;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    closing_ = true;
    dispatch_stop = dispatch_stop_;
    closed = closed_;
    id = path_info_;
    receiver = std::move(receiver_);
    wake_fd = wake_.Get();
  }
  // The dispatcher ends after the handler call in progress, if any; what is
  // still queued is dropped.
  if (dispatch_stop) dispatch_stop();
  // Wake the receiver and let it leave before its descriptor goes away.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  if (receiver.joinable()) receiver.join();

  Error close_err;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    if (::close(conn_.Release()) != 0 && errno != EBADF) {
      close_err = SysError("close " + path_, errno);
    }
    wake_.Reset();
  }
  closed.Fire();
  Error remove_err = RemoveIfOurs(id);
  if (remove_err) remove_err = Errorf("remove notify socket: %w", remove_err);

  std::lock_guard<std::mutex> l(socket_mu_);
  close_err_ = JoinedErrors(close_err, remove_err);
}

Error Socket::RemoveIfOurs(const std::optional<FileID>& id) const {
  if (!id) return Error();
  // Somebody may have replaced the file: then it is theirs.
  RemoveStep failed;
  Error err = RemoveIfSameFile(path_, *id, &failed);
  if (err && failed == RemoveStep::kStat) return Errorf("inspect notify socket path: %w", err);
  return err;
}

void Socket::ReceiveLoop(Context start_ctx, Context dispatch_ctx,
                         std::shared_ptr<Chan<Message>> queue, int fd, int wake) {
  const quillet::Entry log = quillet::FromContext(start_ctx);
  try {
    // One buffer for every datagram; decoding copies what it keeps.
    std::vector<char> buf(kReceiveBufferSize);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int deadline_ms = static_cast<int>(kReadDeadline.count());
    while (!start_ctx.Ended()) {
      const int r = ::poll(fds, 2, deadline_ms);
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      if (fds[1].revents != 0) break;  // woken by the close
      ssize_t n = -1;
      int flags = 0;
      int err = errno;
      if (r > 0) {
        iovec iov{buf.data(), buf.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
        err = errno;
        flags = mh.msg_flags;
      }
      if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
        if (start_ctx.Ended()) break;
        bool closing;
        {
          std::lock_guard<std::mutex> l(socket_mu_);
          closing = closing_;
        }
        if (!closing) {
          log.Warnf("notify socket receive error: %v",
                    SysError(r < 0 ? "poll " + path_ : "read unixgram " + path_, err));
        }
        break;
      }
      HandleDatagram(log, dispatch_ctx, *queue,
                     std::string_view(buf.data(), static_cast<size_t>(n)),
                     (flags & MSG_TRUNC) != 0);
    }
  } catch (const std::exception& e) {
    log.Errorf("notify socket receive task failed: %s", e.what());
  } catch (...) {
    log.Error("notify socket receive task failed");
  }
  queue->Close();
}

void Socket::HandleDatagram(const quillet::Entry& log, const Context& dispatch_ctx,
                            Chan<Message>& queue, std::string_view data, bool truncated) {
  if (data.empty()) return;
  if (truncated || data.size() > kMaxDatagramSize) {
    log.Warn("message truncated, dropping");
    return;
  }
  Result<Message> msg = ParseMessage(data);
  if (!msg.ok()) {
    log.Warnf("parse error: %v", msg.error());
    return;
  }
  if (!handler_) return;
  if (dispatch_ctx.Ended()) return;  // closing: dropped without a word
  if (!queue.TrySend(std::move(*msg))) log.Warn("notify handler queue full, dropping message");
}

void Socket::DispatchLoop(Context dispatch_ctx, std::shared_ptr<Chan<Message>> queue) {
  for (;;) {
    std::optional<Message> msg;
    if (Select({OnRecv(*queue, msg), OnDone(dispatch_ctx)}) != 0) return;
    if (!msg || dispatch_ctx.Ended()) return;
    if (!handler_) continue;
    try {
      handler_(dispatch_ctx, *msg);
    } catch (const std::exception& e) {
      quillet::FromContext(dispatch_ctx).Errorf("notify handler failed: %s", e.what());
    } catch (...) {
      quillet::FromContext(dispatch_ctx).Error("notify handler failed");
    }
  }
}

void Socket::CloseOnEnd(Context start_ctx, Signal closed) {
  if (Select({OnSignal(closed), OnDone(start_ctx)}) == 0) return;
  auto [ctx, cancel] = WithTimeout(WithoutCancel(start_ctx), kCloseTimeout);
  Error err = CloseContext(ctx);
  cancel();
  if (err) {
    quillet::FromContext(start_ctx).Warnf("close notify socket after context cancellation: %v",
                                          err);
  }
}

}  // namespace hux::notify
