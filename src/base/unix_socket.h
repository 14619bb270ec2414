// Unix datagram sockets at a path: the address, binding and connecting. Every
// socket is close-on-exec. Errors carry their errno, so callers can tell a
// refused connection (ECONNREFUSED: nobody has the path bound) from others.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string_view>

#include "base/dirs.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace hux {

// The address of path. A path with a NUL byte, an empty path or one longer
// than sun_path can hold (107 bytes) is refused with EINVAL or ENAMETOOLONG.
Error UnixAddress(std::string_view path, sockaddr_un* addr);

// A datagram socket bound at path. Errors read
// "listen unixgram <path>: <step>: <errno text>".
Result<UniqueFd> BindUnixDatagram(std::string_view path);
// A datagram socket bound at the entry name of dir, reached through its
// descriptor (HeldDir::SocketAddress); errors name the entry's path.
Result<UniqueFd> BindUnixDatagram(const HeldDir& dir, std::string_view name);

// A datagram socket connected to path, which never waits: the kernel
// answers at once. Errors read "dial unixgram <path>: <step>: <errno text>".
Result<UniqueFd> ConnectUnixDatagram(std::string_view path);
Result<UniqueFd> ConnectUnixDatagram(const HeldDir& dir, std::string_view name);

// Like ConnectUnixDatagram for a socket name as the platform writes it: a
// name that begins with "@" is the abstract socket whose name follows the
// sign, any other name a path. This is how a supervisor hands out its
// readiness socket.
Result<UniqueFd> ConnectUnixDatagramName(std::string_view name);

// The identity of a file: its device and inode.
struct FileID {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const FileID&, const FileID&) = default;
};

inline FileID FileIDOf(const struct stat& st) { return FileID{st.st_dev, st.st_ino}; }

// The step at which RemoveIfSameFile failed.
enum class RemoveStep { kStat, kRemove };

// Removes the file at path only while it is still the file id names, so that
// a socket file somebody put in place of ours is left alone. Nothing at the
// path, or another file there, is success. Errors are SysErrors of "lstat
// <path>" or "remove <path>"; *failed (when given) tells which step failed.
Error RemoveIfSameFile(std::string_view path, FileID id, RemoveStep* failed = nullptr);
// The same for the entry name of dir, through its descriptor.
Error RemoveIfSameFile(const HeldDir& dir, std::string_view name, FileID id,
                       RemoveStep* failed = nullptr);

}  // namespace hux
