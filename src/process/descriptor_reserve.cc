/*
 * Decides whether a spawn may take more descriptors by comparing those open, those needed and a
 * reserve with the soft limit. Nothing is cached: the limit and the count are read afresh at each
 * check.
 */
#include "process/descriptor_reserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "base/unique_fd.h"

namespace hux::process {

namespace {

size_t SoftLimit() {
  rlimit rl{};
  // SIZE_MAX stands for "no limit", also when the limit cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace

size_t DescriptorReserve() {
  const size_t limit = SoftLimit();
  // The sixteenth wins above a limit of 1024: 2048 gives 128.
  return limit == SIZE_MAX ? kReservedDescriptors : std::max(kReservedDescriptors, limit / 16);
}

size_t OpenDescriptors() {
  UniqueFd dir(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Reporting the whole limit as open makes the check below refuse.
  if (!dir.Valid()) return SoftLimit();
  alignas(8) char buf[32 * 1024];
  size_t n = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, dir.Get(), buf, sizeof buf);
    if (got < 0) return SoftLimit();
    if (got == 0) break;
    for (long at = 0; at < got;) {
      auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      // Skips "." and "..".
      if (d->d_name[0] != '.') ++n;
      at += d->d_reclen;
    }
  }
  // Not the directory's own descriptor.
  return n > 0 ? n - 1 : 0;
}

Error CheckDescriptorReserve(size_t needed) {
  const size_t limit = SoftLimit();
  if (limit == SIZE_MAX) return Error();
  const size_t reserve = DescriptorReserve();
  const size_t open = OpenDescriptors();
  // With 100 open and 8 needed, a reserve of 64 requires a limit of at least 172.
  if (open + needed + reserve <= limit) return Error();
  return Errorf("%d of %d descriptors open, %d kept for the daemon: %w", open, limit, reserve,
                ErrnoError(EMFILE));
}

}  // namespace hux::process
