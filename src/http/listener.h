// Unix stream sockets for the HTTP servers: the listening socket, the check
// of a path that is already taken, the client side of the probe, and the
// peer's credentials.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "base/context.h"
#include "base/dirs.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace hux::http {

// A socket path must leave room for the terminating NUL in sun_path, so it
// is at most 107 bytes; longer paths are refused, never cut.
inline constexpr size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// The address of path; fails for an empty path, a NUL byte or a path longer
// than kMaxSocketPathBytes.
Result<sockaddr_un> UnixAddress(const std::string& path);

// A listening, non-blocking, close-on-exec Unix stream socket bound at path.
// The socket is given mode before bind, so the file never exists with a
// wider mode, whatever the umask.
Result<UniqueFd> ListenUnix(const std::string& path, mode_t mode = 0600);
// The same for the entry name of a held directory: bound through its
// descriptor (HeldDir::SocketAddress); the path version holds the path's
// directory for the call, refusing one whose names others could change.
Result<UniqueFd> ListenUnix(const HeldDir& dir, const std::string& name, mode_t mode = 0600);

// A connected, blocking, close-on-exec Unix stream socket. The connect gives
// up after timeout or when ctx ends, whichever is first.
Result<UniqueFd> DialUnix(const Context& ctx, const std::string& path, Duration timeout);

// The wording of RemoveStaleSocket's errors, which differs per server.
struct StaleSocketTexts {
  std::string inspect;      // lstat failed: "<inspect>: %w"
  Error not_socket;         // the path is no socket: "%w: <path>"
  std::string remove;       // removing a stale socket failed: "<remove>: %w"
  std::string probe;        // the probe's connect failed otherwise: "<probe>: %w"
  std::string close_probe;  // closing the probe failed: "<close_probe>: %w"
  Error running;            // someone answers: "%w: <path>"
};

// Makes path free for a new listener. Nothing there: success. A file that is
// not a socket: not_socket (the file stays). A socket is probed by
// connecting for at most 1 s (and while ctx lives): refused means nobody
// serves it, and the file is removed; an answer means another instance runs
// (running).
Error RemoveStaleSocket(const Context& ctx, const std::string& path, const StaleSocketTexts& t);
// The same for the entry name of a held directory, through its descriptor.
Error RemoveStaleSocket(const Context& ctx, const HeldDir& dir, const std::string& name,
                        const StaleSocketTexts& t);

// The process ID of the peer of a connected Unix socket, as seen from this
// PID namespace; 0 when it cannot be read.
int PeerPIDOf(int fd);

}  // namespace hux::http
