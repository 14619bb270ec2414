// Directories held by their descriptor.
//
// A directory that another user may write (a shared runtime directory in a
// container, a test directory) is a race: a name on the way that was checked
// may be swapped for a link or for another directory before it is used. So
// a HeldDir is opened once, each level with openat(2), and every later step
// under it (making a level, binding a socket, setting a mode, looking at or
// removing an entry) goes through the descriptor, never through the path
// again.
//
// Opening checks that nobody else can change the names in the directory:
// - Open (a directory the operator chose, such as the runtime directory):
//   owned by the effective user or root, and writable by group or others
//   only with the sticky bit, which keeps others from renaming or removing
//   what is not theirs. The levels above it are the operator's choice and
//   are followed as they are, links included.
// - OpenOwn (a level the process keeps for itself below a held directory):
//   never a symbolic link, owned by the effective user, writable by nobody
//   else.
// Anything else is refused with the given error, never repaired: removing
// what another user placed in a shared directory is itself open to races.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace hux {

// "unsafe directory": the default error of a refused directory. The message
// names the path and why.
const Error& ErrUnsafeDirectory();

class HeldDir {
 public:
  HeldDir() = default;  // holds nothing
  HeldDir(HeldDir&&) = default;
  HeldDir& operator=(HeldDir&&) = default;

  // Opens dir. With make set, dir and its missing parents are made with
  // exactly mode (whatever the umask). Errors: a SysError of "mkdir <level>"
  // or "open <level>" (ENOTDIR where a level is no directory), or unsafe
  // wrapped "%w: <dir> is owned by uid N, not by this user (M) or root" or
  // "%w: <dir> is writable by group or others without the sticky bit (mode
  // NNNN)".
  static Result<HeldDir> Open(std::string_view dir, bool make, mode_t mode,
                              const Error& unsafe = ErrUnsafeDirectory());

  // The level name right below this directory, made with exactly mode when
  // missing and make is set. Refused with unsafe wrapped "%w: <path> is a symbolic link",
  // "... is not a directory", "... is owned by uid N, not M" or "... is
  // writable by group or others (mode NNNN)".
  Result<HeldDir> OpenOwn(std::string_view name, bool make, mode_t mode,
                          const Error& unsafe = ErrUnsafeDirectory()) const;

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  // The path of an entry, as others (clients, log lines) name it.
  std::string Join(std::string_view name) const;

  // The address at which a socket call reaches the entry name through this
  // descriptor: /proc/self/fd/N/name, so that bind(2) and connect(2) never
  // walk the directory's path again. Where /proc does not serve the
  // descriptor, or that address would not fit a Unix socket address, the
  // entry's path; the checks of Open keep the names below the directory
  // unchanged by others then too.
  std::string SocketAddress(std::string_view name) const;

  // lstat(2) of an entry: a SysError of "lstat <path>" that carries errno.
  Error Stat(std::string_view name, struct stat* st) const;
  // Sets the mode of the entry name, which must be no symbolic link (ELOOP):
  // a SysError of "chmod <path>".
  Error Chmod(std::string_view name, mode_t mode) const;
  // unlink(2) of an entry (a SysError of "remove <path>"); and of an empty
  // directory level.
  Error Remove(std::string_view name) const;
  Error RemoveDir(std::string_view name) const;

 private:
  HeldDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;  // cleaned, as given
};

}  // namespace hux
