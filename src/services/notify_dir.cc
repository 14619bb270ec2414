#include "services/notify_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/dirs.h"
#include "base/format.h"
#include "base/paths.h"

namespace hux::services {

namespace {

constexpr mode_t kDirMode = 0755;

// Makes dir when missing, then checks what is there.
Error PrepareLevel(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return SysError("mkdir " + dir, EINVAL);
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    // mkdir applies the umask; services under other users must search it.
    if (::chmod(dir.c_str(), kDirMode) != 0) return SysError("chmod " + dir, errno);
  } else if (errno != EEXIST) {
    return SysError("mkdir " + dir, errno);
  }
  // Looked at after the mkdir, so that one made by another user meanwhile
  // is judged like one that was there before.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return SysError("lstat " + dir, errno);
  if (S_ISLNK(st.st_mode)) {
    return Errorf("%w: %s is a symbolic link", ErrUnsafeNotifyDirectory(), dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("%w: %s is not a directory", ErrUnsafeNotifyDirectory(), dir);
  }
  if (st.st_uid != ::geteuid()) {
    return Errorf("%w: %s is owned by uid %d, not %d", ErrUnsafeNotifyDirectory(), dir,
                  static_cast<int64_t>(st.st_uid), static_cast<int64_t>(::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Errorf("%w: %s is writable by group or others (mode %s)", ErrUnsafeNotifyDirectory(),
                  dir, std::string(mode));
  }
  return Error();
}

}  // namespace

const Error& ErrUnsafeNotifyDirectory() {
  static const Error e = NewError("unsafe notify directory");
  return e;
}

Result<std::string> PrepareNotifyDirectory(std::string_view run_dir) {
  // The runtime directory itself is the daemon's choice; a missing one is
  // made with its parents.
  if (Error err = MakeDirs(std::string(run_dir), kDirMode)) return err;
  const std::string hux = JoinPath(run_dir, "hux");
  if (Error err = PrepareLevel(hux)) return err;
  const std::string notify = JoinPath(hux, "notify");
  if (Error err = PrepareLevel(notify)) return err;
  return notify;
}

void RemoveNotifyDirectory(std::string_view run_dir) {
  const std::string hux = JoinPath(run_dir, "hux");
  // Through our own directory only: one swapped for a link since would
  // lead into another user's.
  struct stat st;
  if (::lstat(hux.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // rmdir removes no directory that still holds anything.
  (void)::rmdir(JoinPath(hux, "notify").c_str());
  (void)::rmdir(hux.c_str());
}

}  // namespace hux::services
