#include "base/started_groups.h"

#include <signal.h>

#include <atomic>

namespace hux {

namespace {

// 0 marks a free slot. A group ID is never 0 or 1, so neither is ever sent a
// signal from here.
std::atomic<pid_t> slots[kStartedGroupSlots];
// Where the next search for a free slot begins, so that adding does not scan
// the busy front of the array each time.
std::atomic<size_t> next_free{0};

}  // namespace

int AddStartedGroup(pid_t pgid) {
  if (pgid <= 1) return -1;
  const size_t start = next_free.load(std::memory_order_relaxed);
  for (size_t k = 0; k < kStartedGroupSlots; ++k) {
    const size_t i = (start + k) % kStartedGroupSlots;
    pid_t free = 0;
    if (slots[i].compare_exchange_strong(free, pgid)) {
      next_free.store((i + 1) % kStartedGroupSlots, std::memory_order_relaxed);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void RemoveStartedGroup(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= kStartedGroupSlots) return;
  slots[slot].store(0);
}

void KillStartedGroups() {
  for (std::atomic<pid_t>& s : slots) {
    const pid_t pgid = s.load();
    if (pgid > 1) ::kill(-pgid, SIGKILL);
  }
}

}  // namespace hux
