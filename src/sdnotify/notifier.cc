/*
 * Connects a datagram socket to the supervisor's address and sends one message per call, reporting
 * failures under a single recognisable error. New hands the environment's address to Connect,
 * which gives either a handle without state or one whose State is shared by its copies. Send
 * copies the connection pointer under notifier_mu and Close swaps it out; both make their system
 * calls after the lock is released, so the reference count of Conn decides who closes the
 * descriptor.
 */
#include "sdnotify/notifier.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/unix_socket.h"

namespace hux::sdnotify {

const Error& ErrSdNotifySendFailed() {
  static const Error e = NewError("sd_notify send failed");
  return e;
}

// The connected socket; shared by the notifier and the sends in flight.
struct Notifier::Conn {
  UniqueFd fd;
};

struct Notifier::State {
  const std::string socket_path;
  mutable std::shared_mutex notifier_mu;
  std::shared_ptr<Conn> conn;  // guarded by notifier_mu; cleared by Close
};

Result<Notifier> New() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  return Connect(address ? address : "");
}

Result<Notifier> Connect(std::string_view address) {
  Notifier n;
  if (address.empty()) return n;
  Result<UniqueFd> fd = ConnectUnixDatagramName(address);
  if (!fd.ok()) return Errorf("%w: %s: %w", ErrSdNotifySendFailed(), address, fd.error());
  auto conn = std::make_shared<Notifier::Conn>();
  conn->fd = std::move(*fd);
  n.state_ = std::make_shared<Notifier::State>(std::string(address));
  n.state_->conn = std::move(conn);
  return n;
}

Error Notifier::Send(std::string_view message) const {
  if (!state_) return Error();
  std::shared_ptr<Conn> conn;
  {
    std::shared_lock<std::shared_mutex> l(state_->notifier_mu);
    // This copy keeps the descriptor open once the lock is gone; otherwise a Close could free its
    // number for reuse just before the send below.
    conn = state_->conn;
  }
  if (!conn) return Error();
  const ssize_t n = ::send(conn->fd.Get(), message.data(), message.size(), MSG_NOSIGNAL);
  if (n < 0) {
    return Errorf("%w: %q: %w", ErrSdNotifySendFailed(), message,
                  SysError("write unixgram " + state_->socket_path, errno));
  }
  return Error();
}

bool Notifier::IsActive() const {
  if (!state_) return false;
  std::shared_lock<std::shared_mutex> l(state_->notifier_mu);
  return state_->conn != nullptr;
}

std::string Notifier::SocketPath() const { return state_ ? state_->socket_path : std::string(); }

Error Notifier::Close() const {
  if (!state_) return Error();
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock<std::shared_mutex> l(state_->notifier_mu);
    // The swap leaves null behind, so of two concurrent closes only one gets the connection and
    // the other returns success.
    conn.swap(state_->conn);
  }
  if (!conn) return Error();
  // A send in flight still holds the descriptor: shutting the socket down
  // fails that send, and its end closes the descriptor.
  ::shutdown(conn->fd.Get(), SHUT_RDWR);
  if (conn.use_count() > 1) return Error();
  // Released and closed by hand, because a destructor could not report a failing close.
  if (::close(conn->fd.Release()) != 0) {
    return Errorf("%w: close notify socket: %w", ErrSdNotifySendFailed(),
                  SysError("close " + state_->socket_path, errno));
  }
  return Error();
}

}  // namespace hux::sdnotify
