/*
 * Opens, dials and clears Unix stream sockets, given a path or an entry name in a held directory.
 * The path versions open the parent directory and hand over to the held-directory versions. Those
 * work with two addresses: the joined path, which is checked for its limits and shown in errors,
 * and the directory's own socket address, which goes to the system calls. Clearing a name connects
 * to it first, so it has to come before listening on that name.
 */
#include "http/listener.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/paths.h"

namespace hux::http {

using namespace std::chrono_literals;

Result<sockaddr_un> UnixAddress(const std::string& path) {
  if (path.empty()) return Errorf("empty socket path");
  if (path.find('\0') != std::string::npos) return Errorf("socket path %q holds a NUL byte", path);
  if (path.size() > kMaxSocketPathBytes) {
    return Errorf("socket path %q is %d bytes long; at most %d fit", path, path.size(),
                  kMaxSocketPathBytes);
  }
  // The zeroed struct supplies the NUL behind the path, since memcpy copies only the path's own
  // bytes, 107 at most.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

namespace {

// Connects to address, which shown names in errors (the path that clients
// know for an address through a held directory).
Result<UniqueFd> Dial(const Context& ctx, const std::string& address, const std::string& shown,
                      Duration timeout) {
  // The shown path is built only to test its limits, so a path too long for clients fails here
  // even if the address through the directory would fit. The next call replaces the result.
  Result<sockaddr_un> addr = UnixAddress(shown);
  if (!addr) return addr.error();
  addr = UnixAddress(address);
  if (!addr) return addr.error();
  if (Error e = ctx.Err()) return e;
  if (auto dl = ctx.Deadline()) {
    // The context can only shorten the wait: with 1 s asked for and 300 ms left, 300 ms remain.
    timeout = std::min<Duration>(timeout, *dl - std::chrono::steady_clock::now());
    if (timeout <= Duration::zero()) return ErrDeadlineExceeded();
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError("socket", errno);
  // A connect to a Unix socket whose backlog is full waits up to the send
  // time-out.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  // A zero timeval means no time-out at all, so a wait under one microsecond is raised to 1. A
  // wait of 1500000 us splits into 1 s and 500000 us.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SysError(Format("dial unix %s", shown), errno);
  // Zero lifts the time-out again, so it does not apply to later sends on the returned socket.
  tv = {};
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

Result<UniqueFd> ListenUnix(const std::string& path, mode_t mode) {
  // The limits of the path first: a directory is not opened for nothing.
  Result<sockaddr_un> addr = UnixAddress(path);
  if (!addr) return addr.error();
  Result<HeldDir> dir = HeldDir::Open(DirPath(path), /*make=*/false, 0);
  if (!dir.ok()) return dir.error();
  return ListenUnix(*dir, BasePath(path), mode);
}

Result<UniqueFd> ListenUnix(const HeldDir& dir, const std::string& name, mode_t mode) {
  const std::string path = dir.Join(name);
  Result<sockaddr_un> addr = UnixAddress(path);
  if (!addr) return addr.error();
  addr = UnixAddress(dir.SocketAddress(name));
  if (!addr) return addr.error();
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return SysError("socket", errno);
  // bind creates the file with the socket's own mode less the umask.
  if (fchmod(fd.Get(), mode) != 0) return SysError("chmod socket", errno);
  // A name that already exists, even a stale socket, makes bind fail. The file is then not this
  // call's, so it is left alone.
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return SysError(Format("bind %s", path), errno);
  }
  if (listen(fd.Get(), SOMAXCONN) != 0) {
    // Remove may change errno, so the reason listen failed is kept before the file that bind made
    // is taken away.
    const int e = errno;
    (void)dir.Remove(name);
    return SysError(Format("listen %s", path), e);
  }
  return fd;
}

Result<UniqueFd> DialUnix(const Context& ctx, const std::string& path, Duration timeout) {
  return Dial(ctx, path, path, timeout);
}

Error RemoveStaleSocket(const Context& ctx, const std::string& path, const StaleSocketTexts& t) {
  Result<HeldDir> dir = HeldDir::Open(DirPath(path), /*make=*/false, 0);
  if (!dir.ok()) {
    // Without the directory there can be no socket in it, so the path counts as free.
    if (IsErrno(dir.error(), ENOENT)) return {};
    return Errorf("%s: %w", t.inspect, dir.error());
  }
  return RemoveStaleSocket(ctx, *dir, BasePath(path), t);
}

Error RemoveStaleSocket(const Context& ctx, const HeldDir& dir, const std::string& name,
                        const StaleSocketTexts& t) {
  const std::string path = dir.Join(name);
  struct stat st;
  if (Error e = dir.Stat(name, &st)) {
    if (IsErrno(e, ENOENT)) return {};
    return Errorf("%s: %w", t.inspect, e);
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("%w: %s", t.not_socket, path);
  Result<UniqueFd> probe = Dial(ctx, dir.SocketAddress(name), path, 1s);
  if (!probe) {
    // Only a refused connect shows that nobody listens. Any other failure, such as a time-out on a
    // full backlog, leaves the file in place and is reported.
    if (IsErrno(probe.error(), ECONNREFUSED)) {
      // If the file vanished since the probe, the name is free all the same, so ENOENT counts as
      // success.
      if (Error e = dir.Remove(name); e && !IsErrno(e, ENOENT)) {
        return Errorf("%s: %w", t.remove, e);
      }
      return {};
    }
    return Errorf("%s: %w", t.probe, probe.error());
  }
  // Release gives up ownership, so the descriptor is closed once, here, where a failure can still
  // be reported.
  if (close(probe->Release()) != 0) {
    return Errorf("%s: %w", t.close_probe, SysError("close", errno));
  }
  return Errorf("%w: %s", t.running, path);
}

int PeerPIDOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return 0;
  return cred.pid;
}

}  // namespace hux::http
