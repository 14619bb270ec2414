/*
 * Sends one log message to the daemon's notify socket as a JSON datagram. The message is encoded
 * and its size checked before a socket is opened; then the time left on the request context
 * becomes the socket's send timeout. Errors come back as values, and the context is cancelled on
 * both the connect failure path and the common exit.
 */
#include "cmd/notify_message.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/unix_socket.h"
#include "cmd/client.h"
#include "cmd/json_encode.h"
#include "cmd/sockets.h"
#include "notify/socket.h"

namespace hux::cmd {

Error sendNotifyMessage(const Context& ctx, std::string_view level, std::string_view message) {
  const std::string path = getNotifySocketPath();
  OrderedJson msg;
  msg["type"] = "log";
  msg["level"] = std::string(level);
  msg["message"] = std::string(message);
  if (const char* token = std::getenv("HUX_TOKEN"); token != nullptr && *token != '\0') {
    msg["token"] = token;
  }
  Result<std::string> encoded = EncodeJSON(msg);
  if (!encoded) return Errorf("failed to marshal message: %w", encoded.error());
  const std::string& payload = *encoded;
  // The socket would take a longer datagram and the daemon drop it unseen.
  if (payload.size() > notify::kMaxDatagramSize) {
    return Errorf("message exceeds maximum size of %d bytes", notify::kMaxDatagramSize);
  }

  auto [rctx, cancel] = requestContext(ctx);
  // A datagram connect never waits, so the 30 s connect bound holds by itself.
  Result<UniqueFd> fd = ConnectUnixDatagram(path);
  if (!fd) {
    cancel();
    return Errorf("failed to connect to notify socket: %w", fd.error());
  }
  Error err;
  Duration left = kRequestTimeout;
  if (auto dl = rctx.Deadline()) left = *dl - std::chrono::steady_clock::now();
  // SO_SNDTIMEO takes an all-zero timeval as no timeout at all, so a deadline already passed is
  // raised to 1 microsecond.
  left = std::max<Duration>(left, std::chrono::microseconds(1));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // With 2.5 s left, us is 2500000, which splits into 2 s and 500000 us.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (setsockopt(fd->Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    err = Errorf("failed to set notify socket write deadline: %w", SysError("setsockopt", errno));
  } else {
    ssize_t n;
    do {
      // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that could
      // end the client.
      n = send(fd->Get(), payload.data(), payload.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err =
          Errorf("failed to send message: %w", SysError(Format("write unixgram %s", path), errno));
    }
  }
  cancel();
  return err;
}

}  // namespace hux::cmd
