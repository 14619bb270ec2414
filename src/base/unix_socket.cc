#include "base/unix_socket.h"

#include <errno.h>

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

Result<UniqueFd> Open(std::string_view path, Op op) {
  const std::string what =
      std::string(op == Op::kBind ? "listen unixgram " : "dial unixgram ") + std::string(path);
  sockaddr_un addr;
  if (Error err = UnixAddress(path, &addr)) return Error::Make(what + ": " + err.Text(), {err});
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError(what + ": socket", errno);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  const int rc =
      op == Op::kBind ? ::bind(fd.Get(), sa, sizeof addr) : ::connect(fd.Get(), sa, sizeof addr);
  if (rc != 0) return SysError(what + (op == Op::kBind ? ": bind" : ": connect"), errno);
  return fd;
}

}  // namespace

Result<UniqueFd> BindUnixDatagram(std::string_view path) { return Open(path, Op::kBind); }

Result<UniqueFd> ConnectUnixDatagram(std::string_view path) { return Open(path, Op::kConnect); }

}  // namespace hux
