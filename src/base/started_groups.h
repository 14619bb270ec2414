// The process groups this process has started and not yet seen end, kept
// where the fatal exit can reach them: a fixed array of atomics, written at
// spawn and at the group's end, read by KillStartedGroups without a lock or
// an allocation. A fatal end thus leaves no child group running, whether or
// not the daemon is PID 1 (whose end takes its namespace along).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace hux {

// How many groups the list holds at once; one started beyond that is not
// listed (and AddStartedGroup says so).
inline constexpr size_t kStartedGroupSlots = 4096;

// Lists pgid (greater than 1); returns its slot for RemoveStartedGroup, or -1
// when pgid is 0 or 1 or the list is full. Safe from any thread.
int AddStartedGroup(pid_t pgid);
// Forgets the group of slot (as AddStartedGroup returned it; -1 does
// nothing). Call it once the group is known to have ended, before its ID
// can be given to another group.
void RemoveStartedGroup(int slot);
// SIGKILL to every listed group. Async-signal-safe: no allocation, no lock.
void KillStartedGroups();

}  // namespace hux
