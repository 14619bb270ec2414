// PeerIdentity: who is at the other end of an accepted Unix connection, taken
// once at accept so that an answer can later be refused when the peer has
// gone or its PID now names another process.
//
// The PID alone proves little: it may be reused once the peer exits. The
// pidfd pins the process itself (polling it reports the exit), and the start
// time (field 22 of /proc/PID/stat, clock ticks since boot) tells a process
// apart from a later one under the same PID. To check a peer later:
//   1. pidfd valid and not readable in poll (the process has not exited);
//   2. ProcStartTime(pid) equals start_time.
// Both together prove that pid still names the process that connected.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace hux::http {

struct PeerIdentity {
  int pid = 0;              // from SO_PEERCRED; 0 when unknown
  UniqueFd pidfd;           // invalid when it could not be had
  uint64_t start_time = 0;  // 0 when unknown
};

// Under this key a connection's context holds a
// std::shared_ptr<const PeerIdentity> (when the server captures identities).
inline constexpr std::string_view kPeerIdentityKey = "http.peer_identity";

// The identity of the peer of the connected Unix socket fd. The pidfd comes
// from SO_PEERPIDFD where the kernel has it (bound to the connecting process
// itself), else from pidfd_open of the SO_PEERCRED PID. The start time is
// read while the pidfd shows the process alive, so it is that process's.
// Fields that cannot be had stay unknown; never fails.
std::shared_ptr<const PeerIdentity> CapturePeerIdentity(int fd);

// The identity stored in ctx; null when there is none.
const PeerIdentity* PeerIdentityOf(const Context& ctx);

// The start time of process pid: field 22 of /proc/PID/stat.
Result<uint64_t> ProcStartTime(int pid);

// True while the process behind pidfd has not exited (a zombie counts as
// exited).
bool PidfdAlive(int pidfd);

}  // namespace hux::http
