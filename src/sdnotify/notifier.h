// The daemon's client of its own supervisor's readiness socket (the sd_notify
// protocol): the supervisor names a Unix datagram socket in NOTIFY_SOCKET, a
// path or, behind an "@", an abstract name. The daemon connects once at
// start-up and sends "READY=1\n" and "STOPPING=1\n", one datagram each.
//
// Notifier is a shared handle. The default handle is the absent notifier
// (no NOTIFY_SOCKET): every operation on it succeeds and does nothing. After
// Close, sends succeed without sending and IsActive is false.
//
// Sends may come from several tasks. A send never holds the lock while it
// writes, so a Close during a send does not wait for it: the close shuts the
// socket down, which fails that send, and the descriptor is released by
// whichever of the two lets go last.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace hux::sdnotify {

inline constexpr std::string_view kReadyMessage = "READY=1\n";
inline constexpr std::string_view kStoppingMessage = "STOPPING=1\n";

// Every failure of the notifier (connect, send, close); recognised with Is().
const Error& ErrSdNotifySendFailed();  // "sd_notify send failed"

class Notifier {
 public:
  // The absent notifier.
  Notifier() = default;

  // False for the absent notifier.
  explicit operator bool() const { return state_ != nullptr; }

  Error Ready() const { return Send(kReadyMessage); }
  Error Stopping() const { return Send(kStoppingMessage); }
  // Whether the connection is still held.
  bool IsActive() const;
  // The address from NOTIFY_SOCKET; empty for the absent notifier.
  std::string SocketPath() const;
  // Releases the connection; later calls find none and succeed.
  Error Close() const;

 private:
  struct Conn;
  struct State;
  friend Result<Notifier> Connect(std::string_view address);

  Error Send(std::string_view message) const;

  std::shared_ptr<State> state_;
};

// The notifier for NOTIFY_SOCKET of the process environment, read once: the
// absent notifier when it is unset or empty. A failed connect gives
// "sd_notify send failed: <address>: <cause>".
Result<Notifier> New();

// The notifier for an address as NOTIFY_SOCKET would give it; an empty
// address gives the absent notifier.
Result<Notifier> Connect(std::string_view address);

}  // namespace hux::sdnotify
