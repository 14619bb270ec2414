#include "http/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "http/listener.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace hux::http {

namespace {

int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool PidfdAlive(int pidfd) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

Result<uint64_t> ProcStartTime(int pid) {
  if (pid <= 0) return Errorf("no process %d", pid);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError(Format("open %s", path), errno);
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError(Format("read %s", path), errno);
  // The command name (field 2) may hold blanks and ")"; fields after it
  // start behind the last ")". Field 3 is the first of them.
  std::string_view line(buf, static_cast<size_t>(n));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return Errorf("malformed %s", path);
  std::string_view rest = line.substr(close + 1);
  for (int field = 3;; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return Errorf("malformed %s", path);
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, v);
      if (ec != std::errc() || p != rest.data() + end) return Errorf("malformed %s", path);
      return v;
    }
    rest.remove_prefix(end);
  }
}

std::shared_ptr<const PeerIdentity> CapturePeerIdentity(int fd) {
  auto id = std::make_shared<PeerIdentity>();
  id->pid = PeerPIDOf(fd);
  if (id->pid <= 0) return id;
  // Both kinds of pidfd are close-on-exec.
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && len == sizeof pidfd) {
    id->pidfd = UniqueFd(pidfd);
  } else if (errno == ENOPROTOOPT) {
    // An older kernel: the PID may already name another process by now,
    // which the start time cannot show. Any other failure means the peer
    // is gone, and a pidfd_open could pin its PID's next owner.
    id->pidfd = UniqueFd(PidfdOpen(id->pid));
  }
  if (!id->pidfd) return id;
  Result<uint64_t> start = ProcStartTime(id->pid);
  // Read while the process lives, the start time is its own: its PID cannot
  // be reused before it has exited.
  if (start && PidfdAlive(id->pidfd.Get())) id->start_time = *start;
  return id;
}

const PeerIdentity* PeerIdentityOf(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const PeerIdentity>>(kPeerIdentityKey);
  return p ? p->get() : nullptr;
}

}  // namespace hux::http
