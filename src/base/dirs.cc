/*
 * Walks a path one level at a time with openat, so each step starts from a directory already
 * opened, and keeps the last descriptor in the HeldDir it returns. Open and OpenOwn share
 * MakeLevel for missing levels and read EEXIST from it as "look at what is there instead". Both
 * judge owner and mode with fstat on the open descriptor, so what was checked is what is kept. The
 * later calls pass fd_ and an entry name to the kernel, while path_ serves error texts and the
 * fallback socket address.
 */
#include "base/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/paths.h"

namespace hux {

namespace {

// O_DIRECTORY makes opening anything but a directory fail, and O_CLOEXEC keeps the descriptor out
// of programs started by exec.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The mask drops the file type bits and leaves at most four octal digits, so buf has room: 040755
// gives "0755" and 041777 gives "1777".
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// System calls stop at the first NUL, so a name of "a", NUL, "b" would act on "a" while the caller
// meant something else. Callers turn such names into EINVAL.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The elements of a cleaned path, "." and "/" giving none.
std::vector<std::string_view> Elements(std::string_view clean) {
  // The views point into clean, whose storage must outlive the result. "/srv/run" first yields an
  // empty piece, which is skipped, then "srv" and "run".
  std::vector<std::string_view> out;
  while (!clean.empty()) {
    const size_t slash = clean.find('/');
    std::string_view e = clean.substr(0, slash);
    if (!e.empty() && e != ".") out.push_back(e);
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return out;
}

// Makes the level name below parent with exactly mode and opens it. The
// level is opened without following a link and checked to be the one made
// here, so the mode is set on nothing else.
Result<UniqueFd> MakeLevel(int parent, std::string_view name, const std::string& path,
                           mode_t mode) {
  const std::string n(name);
  if (::mkdirat(parent, n.c_str(), mode) != 0) return SysError("mkdir " + path, errno);
  UniqueFd fd(::openat(parent, n.c_str(), kDirFlags | O_NOFOLLOW));
  if (!fd) return SysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SysError("stat " + path, errno);
  // A directory of another owner is reported as EEXIST, as if mkdirat had lost the race, so both
  // callers go on to their path for a level that was already there.
  if (st.st_uid != ::geteuid()) return SysError("mkdir " + path, EEXIST);
  // mkdir applies the umask; a level that others must search (such as the
  // notify directory) must be so whatever the daemon's umask is.
  if (::fchmod(fd.Get(), mode) != 0) return SysError("chmod " + path, errno);
  return fd;
}

}  // namespace

const Error& ErrUnsafeDirectory() {
  // Made once and kept for the whole run. Is() compares nodes, not texts, so each call has to hand
  // out this same error.
  static const Error e = NewError("unsafe directory");
  return e;
}

// cur holds the level reached so far and reached is its name for errors: "/srv/run" goes from "/"
// to "/srv" to "/srv/run". With no elements, as for "/" or ".", the starting directory itself is
// checked and returned. Only the last level is judged for owner and mode.
Result<HeldDir> HeldDir::Open(std::string_view dir, bool make, mode_t mode, const Error& unsafe) {
  if (HasNul(dir)) return SysError("open " + std::string(dir), EINVAL);
  const std::string clean = CleanPath(dir);
  UniqueFd cur(::open(IsAbsPath(clean) ? "/" : ".", kDirFlags));
  if (!cur) return SysError("open " + clean, errno);
  std::string reached = IsAbsPath(clean) ? "/" : "";
  for (std::string_view e : Elements(clean)) {
    reached = reached.empty() ? std::string(e) : JoinPath(reached, e);
    const std::string name(e);
    // The levels of the path itself are the operator's: links are followed.
    UniqueFd next(::openat(cur.Get(), name.c_str(), kDirFlags));
    // Only a missing level is made. Other failures, such as ENOTDIR for a file on the way, fall
    // through to the error below with their errno intact.
    if (!next && errno == ENOENT && make) {
      Result<UniqueFd> made = MakeLevel(cur.Get(), e, reached, mode);
      // Someone else may have made it meanwhile: then it is opened as found.
      if (!made.ok() && IsErrno(made.error(), EEXIST)) {
        next.Reset(::openat(cur.Get(), name.c_str(), kDirFlags));
      } else if (!made.ok()) {
        return made.error();
      } else {
        next = std::move(*made);
      }
    }
    if (!next) return SysError("open " + reached, errno);
    cur = std::move(next);
  }
  struct stat st;
  if (::fstat(cur.Get(), &st) != 0) return SysError("stat " + clean, errno);
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return Errorf("%w: %s is owned by uid %d, not by this user (%d) or root", unsafe, clean,
                  static_cast<int64_t>(st.st_uid), static_cast<int64_t>(me));
  }
  // Mode 01777 passes because of the sticky bit, while 0777 and 0775 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Errorf("%w: %s is writable by group or others without the sticky bit (mode %s)", unsafe,
                  clean, ModeText(st.st_mode));
  }
  return HeldDir(std::move(cur), clean);
}

Result<HeldDir> HeldDir::OpenOwn(std::string_view name, bool make, mode_t mode,
                                 const Error& unsafe) const {
  const std::string path = Join(name);
  if (HasNul(name)) return SysError("open " + path, EINVAL);
  const std::string n(name);
  UniqueFd fd;
  // Without make, a placeholder EEXIST steers into the branch that opens an existing level, so
  // both cases share the checks below.
  Result<UniqueFd> made =
      make ? MakeLevel(fd_.Get(), name, path, mode) : Result<UniqueFd>(SysError("", EEXIST));
  if (made.ok()) {
    fd = std::move(*made);
  } else if (!IsErrno(made.error(), EEXIST)) {
    return made.error();
  } else {
    // There already, or made by another user meanwhile: judged alike.
    fd.Reset(::openat(fd_.Get(), n.c_str(), kDirFlags | O_NOFOLLOW));
    if (!fd) {
      // Saved first because fstatat may overwrite errno. The second look only serves to name a
      // link or a non-directory; if it fails or finds a directory, the error of openat is the one
      // reported.
      const int e = errno;
      struct stat st;
      if (::fstatat(fd_.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Errorf("%w: %s is a symbolic link", unsafe, path);
        if (!S_ISDIR(st.st_mode)) return Errorf("%w: %s is not a directory", unsafe, path);
      }
      return SysError("open " + path, e);
    }
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SysError("stat " + path, errno);
  const uid_t me = ::geteuid();
  // Stricter than Open: a level owned by root is refused unless the process runs as root, and the
  // sticky bit does not excuse write access for others.
  if (st.st_uid != me) {
    return Errorf("%w: %s is owned by uid %d, not %d", unsafe, path,
                  static_cast<int64_t>(st.st_uid), static_cast<int64_t>(me));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("%w: %s is writable by group or others (mode %s)", unsafe, path,
                  ModeText(st.st_mode));
  }
  return HeldDir(std::move(fd), path);
}

std::string HeldDir::Join(std::string_view name) const { return JoinPath(path_, name); }

// For descriptor 7 and "s.sock" the address is "/proc/self/fd/7/s.sock". Cutting the name and its
// slash leaves "/proc/self/fd/7", which must lead to the same device and inode as fd_ before the
// address is used.
std::string HeldDir::SocketAddress(std::string_view name) const {
  const std::string via = Format("/proc/self/fd/%d/%s", fd_.Get(), std::string(name));
  struct stat held, seen;
  // Strictly less than the size of sun_path, which leaves room for the closing NUL.
  if (via.size() < sizeof(sockaddr_un::sun_path) && ::fstat(fd_.Get(), &held) == 0 &&
      ::stat(via.substr(0, via.size() - name.size() - 1).c_str(), &seen) == 0 &&
      held.st_dev == seen.st_dev && held.st_ino == seen.st_ino) {
    return via;
  }
  return Join(name);
}

Error HeldDir::Stat(std::string_view name, struct stat* st) const {
  if (HasNul(name)) return SysError("lstat " + Join(name), EINVAL);
  // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target, and Chmod could not
  // recognise it.
  if (::fstatat(fd_.Get(), std::string(name).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("lstat " + Join(name), errno);
  }
  return Error();
}

Error HeldDir::Chmod(std::string_view name, mode_t mode) const {
  struct stat st;
  if (Error err = Stat(name, &st)) return SysError("chmod " + Join(name), err.Errno());
  // Nobody else can change the names here (see Open), so the entry looked
  // at is the one changed.
  if (S_ISLNK(st.st_mode)) return SysError("chmod " + Join(name), ELOOP);
  // With flags 0 fchmodat follows a link, which is why links are turned away just above.
  if (::fchmodat(fd_.Get(), std::string(name).c_str(), mode, 0) != 0) {
    return SysError("chmod " + Join(name), errno);
  }
  return Error();
}

Error HeldDir::Remove(std::string_view name) const {
  if (HasNul(name)) return SysError("remove " + Join(name), EINVAL);
  // Flags 0 remove a name that is no directory; for a link, the link goes and its target stays.
  // Directories need RemoveDir, which fails on one that is not empty.
  if (::unlinkat(fd_.Get(), std::string(name).c_str(), 0) != 0) {
    return SysError("remove " + Join(name), errno);
  }
  return Error();
}

Error HeldDir::RemoveDir(std::string_view name) const {
  if (HasNul(name)) return SysError("remove " + Join(name), EINVAL);
  if (::unlinkat(fd_.Get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
    return SysError("remove " + Join(name), errno);
  }
  return Error();
}

}  // namespace hux
