// Unix datagram sockets at a path: the address, binding and connecting. Every
// socket is close-on-exec. Errors carry their errno, so callers can tell a
// refused connection (ECONNREFUSED: nobody has the path bound) from others.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace hux {

// The address of path. A path with a NUL byte, an empty path or one longer
// than sun_path can hold (107 bytes) is refused with EINVAL or ENAMETOOLONG.
Error UnixAddress(std::string_view path, sockaddr_un* addr);

// A datagram socket bound at path. Errors read
// "listen unixgram <path>: <step>: <errno text>".
Result<UniqueFd> BindUnixDatagram(std::string_view path);

// A datagram socket connected to path, which never waits: the kernel
// answers at once. Errors read "dial unixgram <path>: <step>: <errno text>".
Result<UniqueFd> ConnectUnixDatagram(std::string_view path);

}  // namespace hux
