// A test's own unbound datagram socket that sends to a Unix socket path, as a
// hook or a service would.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "base/unix_socket.h"

namespace hux::testing {

class DatagramSender {
 public:
  DatagramSender() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // A receiver that stops reading must fail the test, not hang it.
    timeval tv{60, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int buf = 1 << 20;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  // 0 on success, else the errno of sendto.
  int Send(const std::string& path, std::string_view data) {
    sockaddr_un addr;
    if (UnixAddress(path, &addr)) return EINVAL;
    ssize_t n = ::sendto(fd_.Get(), data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n < 0) return errno;
    return n == static_cast<ssize_t>(data.size()) ? 0 : EMSGSIZE;
  }

 private:
  UniqueFd fd_;
};

}  // namespace hux::testing
