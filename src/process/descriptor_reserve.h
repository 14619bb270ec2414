// The descriptors the daemon keeps for itself.
//
// The daemon's own descriptors (its API's listeners and connections, the
// event loops of its servers, its syslog and notify sockets, the files it
// reads) come from the same table as its children's pipes and process
// handles, and a daemon that finds none for them fails where it cannot
// recover. So a spawn is refused while the descriptors open, with those the
// spawn itself takes, would leave fewer than the reserve free: the start
// fails like any failed start (a service's is tried again after its
// backoff), and the daemon goes on answering.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace hux::process {

// Kept free for the daemon's own use: this many, or a sixteenth of the
// limit when that is more.
inline constexpr size_t kReservedDescriptors = 64;
// The most a spawn takes: a new pair of pipes, the process handle, and
// the report pipe and file of the start itself.
inline constexpr size_t kSpawnDescriptors = 8;

// The reserve under the current soft limit.
size_t DescriptorReserve();

// Nothing, or when fewer than DescriptorReserve() would be left free after
// needed more: "%d of %d descriptors open, %d kept for the daemon: %w" over
// EMFILE ("too many open files").
Error CheckDescriptorReserve(size_t needed = kSpawnDescriptors);

// The descriptors this process has open (those of /proc/self/fd); when
// they cannot be counted (no descriptor even for that), the soft limit.
size_t OpenDescriptors();

}  // namespace hux::process
