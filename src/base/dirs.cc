#include "base/dirs.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/paths.h"

namespace hux {

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.find('\0') != std::string::npos) return SysError("mkdir " + dir, EINVAL);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = DirPath(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + dir, e);
  }
  // mkdir applies the umask; a directory that others must search (such as
  // the notify directory) must be so whatever the daemon's umask is.
  if (::chmod(dir.c_str(), mode) != 0) return SysError("chmod " + dir, errno);
  return Error();
}

}  // namespace hux
