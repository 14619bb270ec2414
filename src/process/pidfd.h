// Process file descriptors through the raw system calls (glibc 2.36's
// <sys/pidfd.h> lacks C linkage for C++ callers).
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hux::process::internal {

// A close-on-exec handle on pid, or -1 with errno set.
inline int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

// 0, or -1 with errno set. sig 0 only probes that the process still exists
// (a zombie that has not been collected yet still does).
inline int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace hux::process::internal
