#include "base/unix_socket.h"

#include <errno.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace hux {

Error UnixAddress(std::string_view path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string_view::npos) return ErrnoError(EINVAL);
  if (path.size() >= sizeof(addr->sun_path)) return ErrnoError(ENAMETOOLONG);
  std::memcpy(addr->sun_path, path.data(), path.size());
  return Error();
}

namespace {

enum class Op { kBind, kConnect };

// The address of an abstract socket: a NUL, then the name, and a length that
// ends with the name (trailing NULs would be part of it).
Error AbstractAddress(std::string_view name, sockaddr_un* addr, socklen_t* len) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (name.find('\0') != std::string_view::npos) return ErrnoError(EINVAL);
  if (name.size() + 1 > sizeof(addr->sun_path)) return ErrnoError(ENAMETOOLONG);
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return Error();
}

// Binds or connects at name; errors are told by shown, the name as others
// know it.
Result<UniqueFd> Open(std::string_view name, Op op, bool abstract_names, std::string_view shown) {
  const std::string what =
      std::string(op == Op::kBind ? "listen unixgram " : "dial unixgram ") + std::string(shown);
  sockaddr_un addr;
  socklen_t len = sizeof addr;
  // The limits are those of the name others use.
  if (shown != name && !(abstract_names && name.starts_with('@'))) {
    if (Error err = UnixAddress(shown, &addr)) return Error::Make(what + ": " + err.Text(), {err});
  }
  Error err = abstract_names && name.starts_with('@') ? AbstractAddress(name.substr(1), &addr, &len)
                                                      : UnixAddress(name, &addr);
  if (err) return Error::Make(what + ": " + err.Text(), {err});
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError(what + ": socket", errno);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  const int rc = op == Op::kBind ? ::bind(fd.Get(), sa, len) : ::connect(fd.Get(), sa, len);
  if (rc != 0) return SysError(what + (op == Op::kBind ? ": bind" : ": connect"), errno);
  return fd;
}

}  // namespace

Result<UniqueFd> BindUnixDatagram(std::string_view path) {
  return Open(path, Op::kBind, false, path);
}

Result<UniqueFd> BindUnixDatagram(const HeldDir& dir, std::string_view name) {
  return Open(dir.SocketAddress(name), Op::kBind, false, dir.Join(name));
}

Result<UniqueFd> ConnectUnixDatagram(std::string_view path) {
  return Open(path, Op::kConnect, false, path);
}

Result<UniqueFd> ConnectUnixDatagram(const HeldDir& dir, std::string_view name) {
  return Open(dir.SocketAddress(name), Op::kConnect, false, dir.Join(name));
}

Result<UniqueFd> ConnectUnixDatagramName(std::string_view name) {
  return Open(name, Op::kConnect, true, name);
}

Error RemoveIfSameFile(std::string_view path, FileID id, RemoveStep* failed) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return Error();
    if (failed) *failed = RemoveStep::kStat;
    return SysError("lstat " + p, e);
  }
  if (FileIDOf(st) != id) return Error();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    if (failed) *failed = RemoveStep::kRemove;
    return SysError("remove " + p, errno);
  }
  return Error();
}

Error RemoveIfSameFile(const HeldDir& dir, std::string_view name, FileID id, RemoveStep* failed) {
  struct stat st;
  if (Error err = dir.Stat(name, &st)) {
    if (IsErrno(err, ENOENT)) return Error();
    if (failed) *failed = RemoveStep::kStat;
    return err;
  }
  if (FileIDOf(st) != id) return Error();
  // Nobody else can change the names in a held directory, so the entry
  // looked at is the one removed.
  if (Error err = dir.Remove(name); err && !IsErrno(err, ENOENT)) {
    if (failed) *failed = RemoveStep::kRemove;
    return err;
  }
  return Error();
}

}  // namespace hux
