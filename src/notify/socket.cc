#include "notify/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/paths.h"
#include "base/select.h"
#include "base/thread_start.h"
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

namespace {

// How many datagrams the kernel holds queued at most for a socket made now:
// one more than net.unix.max_dgram_qlen, which a socket takes when it is made.
size_t QueuedDatagramLimit() {
  constexpr size_t kFallback = 1024;
  UniqueFd f(::open("/proc/sys/net/unix/max_dgram_qlen", O_RDONLY | O_CLOEXEC));
  if (!f) return kFallback;
  char buf[32];
  const ssize_t n = ::read(f.Get(), buf, sizeof buf - 1);
  if (n <= 0) return kFallback;
  buf[n] = '\0';
  char* end = nullptr;
  const unsigned long long qlen = std::strtoull(buf, &end, 10);
  if (end == buf) return kFallback;
  return static_cast<size_t>(std::min<unsigned long long>(qlen, 1u << 20)) + 1;
}

}  // namespace

std::shared_ptr<Socket> NewSocket(std::string_view runtime_dir, MessageHandler handler) {
  return std::make_shared<Socket>(JoinPath(runtime_dir, kSocketFileName), std::move(handler));
}

Socket::Socket(std::string path, MessageHandler handler)
    : path_(std::move(path)),
      file_name_(BasePath(path_)),
      handler_(std::move(handler)),
      test_tracker_(NewTestTracker()) {}

Socket::~Socket() {
  Close();
  std::unique_ptr<DeferredThread> dispatcher, close_on_end;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    dispatcher = std::move(dispatcher_);
    close_on_end = std::move(close_on_end_);
  }
  // Joined here, each if it ran.
  dispatcher.reset();
  close_on_end.reset();
}

Error Socket::CheckPath(const Context& ctx, const HeldDir& dir) {
  struct stat st;
  if (Error err = dir.Stat(file_name_, &st)) {
    if (IsErrno(err, ENOENT)) return Error();
    return Errorf("inspect notify socket path: %w", err);
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("%w: %s", ErrNotifySocketPathNotSocket(), path_);
  // A Unix datagram connect is answered at once, so only a start context
  // that has already ended can cut the probe short.
  if (Error err = ctx.Err()) return Errorf("probe existing notify socket: %w", err);
  Result<UniqueFd> probe = ConnectUnixDatagram(dir, file_name_);
  if (!probe.ok()) {
    if (!IsErrno(probe.error(), ECONNREFUSED)) {
      return Errorf("probe existing notify socket: %w", probe.error());
    }
    // Nobody has it bound: a file left by an earlier run.
    if (Error err = dir.Remove(file_name_); err && !IsErrno(err, ENOENT)) {
      return Errorf("remove stale notify socket: %w", err);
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
  // The runtime directory is held for the socket's life; one whose names
  // others could change is refused.
  Result<HeldDir> dir = HeldDir::Open(DirPath(path_), /*make=*/false, 0);
  if (!dir.ok()) return Errorf("%w: %w", ErrNotifyListenFailed(), dir.error());
  if (Error err = CheckPath(ctx, *dir)) return err;

  Result<WakeFd> wake = WakeFd::Make();
  if (!wake.ok()) return Errorf("%w: %w", ErrNotifyListenFailed(), wake.error());
  UniqueFd drain(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!drain) return Errorf("%w: %w", ErrNotifyListenFailed(), SysError("eventfd", errno));
  Result<UniqueFd> conn = BindUnixDatagram(*dir, file_name_);
  if (!conn.ok()) return Errorf("%w: %w", ErrNotifyListenFailed(), conn.error());

  struct stat st;
  if (Error err = dir->Stat(file_name_, &st)) {
    return Errorf("inspect notify socket ownership: %w", err);
  }
  const FileID id = FileIDOf(st);
  // Hooks run under any user; the run token, not the file mode, proves who
  // sent a message.
  if (Error err = dir->Chmod(file_name_, kSocketFileMode)) {
    conn->Reset();
    RemoveIfOurs(*dir, id);
    return Errorf("%w: %w", ErrNotifyChmodFailed(), err);
  }

  std::pair<Context, CancelFunc> dispatch = WithCancel(ctx);
  const Context dispatch_ctx = dispatch.first;
  CancelFunc dispatch_stop = std::move(dispatch.second);
  auto queue = MakeChan<Message>(kHandlerQueueCapacity);
  const int fd = conn->Get();
  const WakeFd waker = *wake;
  const int drain_fd = drain.Get();
  queue_limit_ = QueuedDatagramLimit();
  try {
    receiver_ = StartThread([this, ctx, dispatch_ctx, queue, fd, waker, drain_fd] {
      ReceiveLoop(ctx, dispatch_ctx, queue, fd, waker, drain_fd);
    });
    dispatcher_ = std::make_unique<DeferredThread>();
    dispatcher_->Start({dispatch_ctx.Done()}, {queue->recv_waitable()},
                       [this, dispatch_ctx, queue] { DispatchLoop(dispatch_ctx, queue); });
    close_on_end_ = std::make_unique<DeferredThread>();
    close_on_end_->Start({closed_, ctx.Done()},
                         [this, ctx, closed = closed_] { CloseOnEnd(ctx, closed); });
  } catch (const std::exception& e) {
    // Undo what runs: the receiver leaves at the wake-up, and with it the
    // dispatcher through the closed queue; the close-on-end task at closed_.
    dispatch_stop();
    waker.Wake();
    closed_.Fire();
    if (receiver_.joinable()) receiver_.join();
    dispatcher_.reset();
    close_on_end_.reset();
    closed_ = Signal();
    conn->Reset();
    RemoveIfOurs(*dir, id);
    return Errorf("%w: %w", ErrNotifyListenFailed(), NewError(e.what()));
  }
  conn_ = std::move(*conn);
  dir_ = std::move(*dir);
  wake_ = std::move(*wake);
  drain_ = std::move(drain);
  path_info_ = id;
  dispatch_stop_ = std::move(dispatch_stop);
  started_ = true;
  {
    // A task that has already ended has cleared draining_ for good.
    std::lock_guard<std::mutex> d(drain_mu_);
    draining_ = !drain_ended_;
  }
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
  WakeFd wake;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    closing_ = true;
    dispatch_stop = dispatch_stop_;
    closed = closed_;
    id = path_info_;
    receiver = std::move(receiver_);
    wake = wake_;
  }
  EndDrains();
  // The dispatcher ends after the handler call in progress, if any; what is
  // still queued is dropped.
  if (dispatch_stop) dispatch_stop();
  // Wake the receiver and let it leave before its descriptor goes away.
  wake.Wake();
  if (receiver.joinable()) receiver.join();

  Error close_err;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    if (::close(conn_.Release()) != 0 && errno != EBADF) {
      close_err = SysError("close " + path_, errno);
    }
    wake_ = WakeFd();
    drain_.Reset();  // no Drain writes to it any more: draining_ is clear
  }
  closed.Fire();
  // dir_ was set before started_, and nothing changes it after.
  Error remove_err = RemoveIfOurs(dir_, id);
  if (remove_err) remove_err = Errorf("remove notify socket: %w", remove_err);

  std::lock_guard<std::mutex> l(socket_mu_);
  close_err_ = JoinedErrors(close_err, remove_err);
}

Error Socket::RemoveIfOurs(const HeldDir& dir, const std::optional<FileID>& id) const {
  if (!id) return Error();
  // Somebody may have replaced the file: then it is theirs.
  RemoveStep failed;
  Error err = RemoveIfSameFile(dir, file_name_, *id, &failed);
  if (err && failed == RemoveStep::kStat) return Errorf("inspect notify socket path: %w", err);
  return err;
}

void Socket::ReceiveLoop(Context start_ctx, Context dispatch_ctx,
                         std::shared_ptr<Chan<Message>> queue, int fd, WakeFd wake, int drain) {
  const quillet::Entry log = quillet::FromContext(start_ctx);
  // The end of the start context wakes the poll below, which has no
  // time-out: an idle socket costs no wake-up.
  std::function<bool()> unwatch = [] { return false; };
  try {
    unwatch = wake.WakeOnDone(start_ctx);
    // One buffer for every datagram; decoding copies what it keeps. Left
    // uninitialised: its pages are touched only as far as datagrams fill it.
    std::unique_ptr<char[]> storage(new char[kReceiveBufferSize]);
    const std::span<char> buf(storage.get(), kReceiveBufferSize);
    pollfd fds[3] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}, {drain, POLLIN, 0}};
    while (!start_ctx.Ended()) {
      const int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const int err = errno;
        WarnReceiveError(log, start_ctx, "poll " + path_, err);
        break;
      }
      if (fds[1].revents != 0) break;  // woken by the close or the start context's end
      if (fds[2].revents != 0) {
        if (!ServeDrains(log, start_ctx, dispatch_ctx, *queue, fd, drain, buf)) break;
        continue;
      }
      if (ReceiveOne(log, start_ctx, dispatch_ctx, *queue, fd, buf) == Received::kFailed) break;
    }
  } catch (const std::exception& e) {
    log.Errorf("notify socket receive task failed: %s", e.what());
  } catch (...) {
    log.Error("notify socket receive task failed");
  }
  unwatch();
  EndDrains();
  queue->Close();
}

void Socket::WarnReceiveError(const quillet::Entry& log, const Context& start_ctx,
                              const std::string& op, int err) {
  if (start_ctx.Ended()) return;
  {
    std::lock_guard<std::mutex> l(socket_mu_);
    if (closing_) return;
  }
  log.Warnf("notify socket receive error: %v", SysError(op, err));
}

Socket::Received Socket::ReceiveOne(const quillet::Entry& log, const Context& start_ctx,
                                    const Context& dispatch_ctx, Chan<Message>& queue, int fd,
                                    std::span<char> buf) {
  iovec iov{buf.data(), buf.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Received::kNone;
    WarnReceiveError(log, start_ctx, "read unixgram " + path_, err);
    return Received::kFailed;
  }
  HandleDatagram(log, dispatch_ctx, queue, std::string_view(buf.data(), static_cast<size_t>(n)),
                 (mh.msg_flags & MSG_TRUNC) != 0);
  return Received::kOne;
}

bool Socket::ServeDrains(const quillet::Entry& log, const Context& start_ctx,
                         const Context& dispatch_ctx, Chan<Message>& queue, int fd, int drain,
                         std::span<char> buf) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(drain, &count, sizeof count);
  // Every drain asked for by now was asked after its caller saw the event it
  // orders against (a sender's exit), so what that sender wrote is on the
  // socket already: reading until nothing is left covers it.
  uint64_t asked;
  {
    std::lock_guard<std::mutex> l(drain_mu_);
    asked = drains_asked_;
  }
  // The kernel queues at most queue_limit_ datagrams for the socket, so as
  // many reads take all that was there; reading on until nothing is left
  // would never end under a flood, and the close would wait for it.
  for (size_t left = queue_limit_; left > 0; --left) {
    Received got = ReceiveOne(log, start_ctx, dispatch_ctx, queue, fd, buf);
    if (got == Received::kFailed) return false;
    if (got == Received::kNone) break;
  }
  {
    std::lock_guard<std::mutex> l(drain_mu_);
    drains_received_ = asked;
    received_upto_ = enqueued_;
  }
  drain_cv_.notify_all();
  return true;
}

void Socket::EndDrains() {
  {
    std::lock_guard<std::mutex> l(drain_mu_);
    draining_ = false;
    drain_ended_ = true;
  }
  drain_cv_.notify_all();
}

void Socket::Drain() {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
  std::unique_lock<std::mutex> l(drain_mu_);
  // The handler cannot wait for its own task.
  if (!draining_ || std::this_thread::get_id() == dispatch_task_) return;
  const uint64_t ticket = ++drains_asked_;
  // drain_ stays open while draining_ is set (the close clears it first).
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(drain_.Get(), &one, sizeof one);
  if (!drain_cv_.wait_until(l, deadline,
                            [&] { return drains_received_ >= ticket || !draining_; }) ||
      drains_received_ < ticket) {
    return;
  }
  const uint64_t upto = received_upto_;
  drain_cv_.wait_until(l, deadline, [&] { return dispatched_ >= upto || !draining_; });
}

void Socket::HandleDatagram(const quillet::Entry& log, const Context& dispatch_ctx,
                            Chan<Message>& queue, std::string_view data, bool truncated) {
  if (data.empty()) return;
  if (truncated || data.size() > kMaxDatagramSize) {
    truncated_log_.Note(log, quillet::Level::kWarn, "message truncated, dropping");
    return;
  }
  Result<Message> msg = ParseMessage(data);
  if (!msg.ok()) {
    parse_log_.Note(log, quillet::Level::kWarn, Format("parse error: %v", msg.error()));
    return;
  }
  if (!handler_) return;
  if (dispatch_ctx.Ended()) return;  // closing: dropped without a word
  // Counted before it is offered, so that the dispatch task never counts
  // past what the receive task has counted.
  {
    std::lock_guard<std::mutex> l(drain_mu_);
    ++enqueued_;
  }
  if (!queue.TrySend(std::move(*msg))) {
    {
      std::lock_guard<std::mutex> l(drain_mu_);
      --enqueued_;
    }
    full_log_.Note(log, quillet::Level::kWarn, "notify handler queue full, dropping message");
  }
}

void Socket::DispatchLoop(Context dispatch_ctx, std::shared_ptr<Chan<Message>> queue) {
  {
    std::lock_guard<std::mutex> l(drain_mu_);
    dispatch_task_ = std::this_thread::get_id();
  }
  for (;;) {
    std::optional<Message> msg;
    if (Select({OnRecv(*queue, msg), OnDone(dispatch_ctx)}) != 0) break;
    if (!msg || dispatch_ctx.Ended()) break;
    if (handler_) {
      try {
        handler_(dispatch_ctx, *msg);
      } catch (const std::exception& e) {
        quillet::FromContext(dispatch_ctx).Errorf("notify handler failed: %s", e.what());
      } catch (...) {
        quillet::FromContext(dispatch_ctx).Error("notify handler failed");
      }
    }
    {
      std::lock_guard<std::mutex> l(drain_mu_);
      ++dispatched_;
    }
    drain_cv_.notify_all();
  }
  EndDrains();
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
