/*
 * Reads a whole directory into memory and sorts it; a read that fails midway gives the error and
 * no partial list.
 */
#include "cmd/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace hux::cmd {

Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  // c_str() would end at an embedded NUL and open a shorter path.
  if (dir.find('\0') != std::string::npos) return SysError("open " + dir, EINVAL);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // close may change errno.
    int e = errno;
    close(fd);
    return SysError("fdopendir " + dir, e);
  }
  std::vector<std::string> names;
  Error failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) failure = SysError("readdirent " + dir, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Also closes fd, which d took over.
  closedir(d);
  if (failure) return failure;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hux::cmd
