// The reaper: the only code in the daemon that collects exited children.
//
// One reaping pass runs a non-blocking wait for any child (wait4(-1, WNOHANG))
// until none is left, so a single SIGCHLD notification collects every child
// that has exited, whether the manager spawned it or it is an orphan that was
// reparented to the daemon (as PID 1 or as child subreaper). Results of
// spawned children go to their one-slot queues; the others are kept in a
// small bounded record.
//
// Lock order: the registration lock before the reaping lock. Every reaping
// pass holds both, and a child is started and entered into the process table
// under the registration lock, so no pass can collect a child before the
// manager knows it. The reaping lock is a leaf: nothing else is taken under it.
// Holding it pins the PID of every child not yet collected, which is what lets
// a group signal prove the identity of its target (see Process::Signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace hux::process {

// The outcome of one collected child.
struct WaitResult {
  int PID = 0;
  int ExitCode = 0;
  bool Signaled = false;
  int Signal = 0;
  Error Err;
};

// "unknown wait status"; the recorded error reads "unknown wait status 0x%x".
const Error& ErrUnknownWaitStatus();

// Decodes a raw wait status:
//   exited (low 7 bits 0):         ExitCode = bits 8..15
//   killed (low 7 bits not 0/127): Signaled, Signal = low 7 bits
//   stopped (low byte 127):        Signaled, Signal = bits 8..15 (traced only)
//   anything else:                 Err = "unknown wait status 0x%x"
WaitResult DecodeWaitStatus(int pid, int status);

// One member of a process group as /proc shows it. Zombies count as members.
struct GroupMember {
  int PID = 0;
  std::string State;  // one letter, such as "S", "R" or "Z"
  std::string Comm;
};

// Parses one /proc/<pid>/stat line: the command name runs from the first "("
// to the last ")", so names holding ")" or blanks parse correctly. False for a
// line that cannot be parsed.
bool ParseProcStat(std::string_view line, std::string* comm, std::string* state, long* pgid);

// The members of process group pgid, in ascending order of the /proc entry
// names. Stops early (returning what was found) when ctx ends. A /proc that
// cannot be listed gives WARN "failed to read proc directory: %v" and none.
// A group that kill(-pgid, 0) finds empty is not looked for in /proc.
std::vector<GroupMember> ListProcessGroupMembers(const Context& ctx, int pgid);
// True when any process, a zombie included, is in group pgid. One
// kill(-pgid, 0), no walk of /proc, so exit handling may ask it under the
// process table's lock.
bool ProcessGroupHasMembers(int pgid);
// Those of pgids that have at least one member, one kill(-pgid, 0) each.
std::set<int> GroupsWithMembers(const std::set<int>& pgids);
// How many /proc/<pid>/stat files this process has read so far, for tests.
uint64_t ProcStatReads();

// Makes the daemon the child subreaper of its descendants.
// WARN "failed to set child subreaper mode: %v (orphan reaping requires PID 1)"
// and "failed to set child subreaper: %w" on failure.
Error SetSubreaper(const Context& ctx);

namespace internal {

// The one-slot queue on which the reaper delivers a spawned child's result.
using ResultSlot = Chan<WaitResult>;

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Held around the start and registration of a child and around every
  // reaping pass; taken before reap_mu().
  std::mutex& registration_lock() { return reaper_lock_; }
  // Held for one reaping pass, and by group signals while they prove their
  // target's identity and send (no child can be collected meanwhile).
  std::mutex& reap_mu() { return reap_mu_; }

  // REQUIRES: registration_lock() held. Forgets an earlier unmanaged
  // collection of pid and gives it a new result slot.
  std::shared_ptr<ResultSlot> RegisterLocked(int pid);
  // REQUIRES: registration_lock() held. Drops pid's slot (a failed
  // registration).
  void UnregisterLocked(int pid);
  // REQUIRES: registration_lock() held. Takes reap_mu() and collects pid if
  // it has ended already: the child a spawn has just registered. A wait for
  // that one child, not a pass: a wait for any child looks at every child
  // the daemon has, and the others are collected on their own SIGCHLD.
  void CollectLocked(const Context& ctx, int pid);
  // Takes both locks and runs one pass.
  void Reap(const Context& ctx);
  // REQUIRES: reap_mu() held. True while pid has not been collected since it
  // was registered with slot: until then its PID, and so the ID of the group
  // it was started to lead, cannot be given to another process.
  bool HoldsUncollectedLocked(int pid, const std::shared_ptr<ResultSlot>& slot) const;

  // A spawned child whose result a pass has put into its slot.
  struct Collected {
    int pid = 0;
    std::shared_ptr<ResultSlot> slot;
  };
  // The oldest spawned child collected but not yet taken, each handed out
  // once, so that exit handling looks only at exits that have happened.
  // One at a time: while one task waits in the exit handling of a child,
  // another can take the next.
  std::optional<Collected> TakeCollected();

  size_t ManagedCount();
  size_t ReapedCount();
  // How many children the manager did not spawn have been collected so far.
  uint64_t UnmanagedReaps();
  // The unmanaged record of pid, for tests.
  bool ReapedResult(int pid, WaitResult* out);

  static constexpr size_t kMaxReaped = 100;

 private:
  struct ReapedEntry {
    WaitResult result;
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point reaped_at;
  };
  // REQUIRES: both locks held.
  void PassBothLocked(const Context& ctx);
  // REQUIRES: both locks held. Delivers the collected child's status.
  void RecordLocked(const Context& ctx, pid_t pid, int status);

  std::mutex reaper_lock_;
  std::mutex reap_mu_;
  // Guarded by reap_mu_ (written only while reaper_lock_ is held too).
  std::unordered_map<int, std::shared_ptr<ResultSlot>> managed_;
  std::deque<Collected> collected_;  // results in their slots, not yet taken
  std::unordered_map<int, ReapedEntry> reaped_;
  uint64_t reap_seq_ = 0;
};

}  // namespace internal
}  // namespace hux::process
