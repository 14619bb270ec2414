/*
 * Collects exited children with non-blocking waits and answers questions about process groups.
 * Each collected status is decoded and then sorted by PID: a registered child's result goes into
 * its slot and onto a queue that TakeCollected empties, while any other goes into a bounded
 * record. The group queries stand apart from this state: they probe with signal 0 and walk /proc
 * only where member details are wanted or the group ID is not above 1.
 */
#include "process/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/unique_fd.h"
#include "quillet/logger.h"

namespace hux::process {

const Error& ErrUnknownWaitStatus() {
  static const Error e = NewError("unknown wait status");
  return e;
}

WaitResult DecodeWaitStatus(int pid, int status) {
  WaitResult r;
  r.PID = pid;
  // Masking with 0x7f leaves out the core-dump bit 0x80. So 0x0300 is exit code 3, 0x8b is signal
  // 11 with a core dump, 0x137f is a stop by signal 19, and 0xff fits none of these and sets Err.
  int low7 = status & 0x7f;
  if (low7 == 0) {
    r.ExitCode = (status >> 8) & 0xff;
  } else if ((status & 0xff) == 0x7f) {
    r.Signaled = true;
    r.Signal = (status >> 8) & 0xff;
  } else if (low7 != 0x7f) {
    r.Signaled = true;
    r.Signal = low7;
  } else {
    r.Err = Errorf("%w 0x%x", ErrUnknownWaitStatus(), static_cast<unsigned>(status));
  }
  return r;
}

bool ParseProcStat(std::string_view line, std::string* comm, std::string* state, long* pgid) {
  // For "12 (a) b) S 1 42 ..." the last ")" ends the name "a) b", and the words after it are S, 1
  // and 42, so pgid is 42. On a false return comm and state may already have been overwritten;
  // pgid is written only on success.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  size_t open = line.find('(');
  if (open != std::string_view::npos && open < close) {
    *comm = std::string(line.substr(open + 1, close - open - 1));
  } else {
    comm->clear();
  }
  // substr throws when its start is past the end, so a line that stops at ")" gets an empty rest
  // and fails for want of three words.
  std::string_view rest = close + 2 <= line.size() ? line.substr(close + 2) : std::string_view();
  std::string_view words[3];
  int found = 0;
  size_t i = 0;
  while (found < 3 && i < rest.size()) {
    while (i < rest.size() && isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t start = i;
    while (i < rest.size() && !isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > start) words[found++] = rest.substr(start, i - start);
  }
  if (found < 3) return false;
  *state = std::string(words[0]);
  std::string_view g = words[2];
  if (g.empty()) return false;
  long v = 0;
  for (char c : g) {
    if (c < '0' || c > '9') return false;
    // Checked before the multiplication: with v at most 2^40, v * 10 + 9 stays near 1.1e13, well
    // inside a 64-bit long.
    if (v > (1L << 40)) return false;
    v = v * 10 + (c - '0');
  }
  *pgid = v;
  return true;
}

namespace {

bool IsDecimal(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::atomic<uint64_t> proc_stat_reads{0};

// Reads /proc/<name>/stat into buf; false when it cannot be read.
bool ReadStat(const char* name, char* buf, size_t size, size_t* len) {
  // Counts attempts, including those whose open or read fails. Relaxed order is enough because the
  // counter guards no other data.
  proc_stat_reads.fetch_add(1, std::memory_order_relaxed);
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", name);
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  ssize_t n;
  do {
    n = read(fd.Get(), buf, size);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  *len = static_cast<size_t>(n);
  return true;
}

// Walks the numeric entries of /proc in ascending text order, calling
// visit(name, stat line) until it returns false. Returns false when /proc
// cannot be listed (err set).
template <class Visit>
bool WalkProc(const Context* ctx, Error* err, Visit&& visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    *err = SysError("open /proc", errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    // Some file systems report DT_UNKNOWN instead of a type, so those entries are kept and judged
    // by name alone.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (!IsDecimal(e->d_name)) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  // The order is that of text, not of numbers: "10" comes before "9".
  std::sort(names.begin(), names.end());
  char buf[1024];
  for (const std::string& name : names) {
    // A null ctx means the walk cannot be cut short. An ended one still returns true, so the
    // caller keeps what it has gathered.
    if (ctx != nullptr && ctx->Ended()) break;
    size_t len = 0;
    // A process can exit between the listing and this read; its entry is skipped and the walk goes
    // on.
    if (!ReadStat(name.c_str(), buf, sizeof buf, &len)) continue;
    if (!visit(name, std::string_view(buf, len))) break;
  }
  return true;
}

// Whether any process of group pgid exists, a zombie included, in one call
// instead of a walk of /proc. Only for pgid > 1: kill(0) and kill(-1) would
// mean the caller's own group and every process.
bool GroupAnswers(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

std::vector<GroupMember> ListProcessGroupMembers(const Context& ctx, int pgid) {
  std::vector<GroupMember> out;
  // /proc is read only for a group that still has a member.
  if (pgid > 1 && !GroupAnswers(pgid)) return out;
  Error err;
  bool ok = WalkProc(&ctx, &err, [&](const std::string& name, std::string_view line) {
    std::string comm, state;
    long g = 0;
    if (ParseProcStat(line, &comm, &state, &g) && g == pgid) {
      out.push_back(GroupMember{std::stoi(name), std::move(state), std::move(comm)});
    }
    return true;
  });
  if (!ok) quillet::FromContext(ctx).Warnf("failed to read proc directory: %v", err);
  return out;
}

bool ProcessGroupHasMembers(int pgid) {
  // For 1 and below the negated ID would not name that one group, so /proc is searched instead,
  // stopping at the first match. If /proc cannot be listed the answer is false.
  if (pgid > 1) return GroupAnswers(pgid);
  bool found = false;
  Error err;
  WalkProc(nullptr, &err, [&](const std::string&, std::string_view line) {
    std::string comm, state;
    long g = 0;
    if (ParseProcStat(line, &comm, &state, &g) && g == pgid) found = true;
    return !found;
  });
  return found;
}

std::set<int> GroupsWithMembers(const std::set<int>& pgids) {
  std::set<int> found;
  for (int pgid : pgids) {
    if (ProcessGroupHasMembers(pgid)) found.insert(pgid);
  }
  return found;
}

uint64_t ProcStatReads() { return proc_stat_reads.load(std::memory_order_relaxed); }

Error SetSubreaper(const Context& ctx) {
  auto log = quillet::FromContext(ctx);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    // errno is captured before the logging call, which could change it.
    Error err = SysError("prctl PR_SET_CHILD_SUBREAPER", errno);
    log.Warnf("failed to set child subreaper mode: %v (orphan reaping requires PID 1)", err);
    return Errorf("failed to set child subreaper: %w", err);
  }
  log.Infof("set child subreaper mode: huxd will reap orphaned descendants");
  int pid = static_cast<int>(getpid());
  log.Debugf("process: subreaper mode confirmed (PID=%d, isPID1=%v)", pid, pid == 1);
  return Error();
}

namespace internal {

std::shared_ptr<ResultSlot> Reaper::RegisterLocked(int pid) {
  auto slot = std::make_shared<ResultSlot>(1);
  std::lock_guard<std::mutex> l(reap_mu_);
  // PIDs are reused, so a record left by an earlier process with this number must not be taken for
  // the new child's.
  reaped_.erase(pid);
  managed_[pid] = slot;
  return slot;
}

void Reaper::UnregisterLocked(int pid) {
  std::lock_guard<std::mutex> l(reap_mu_);
  managed_.erase(pid);
}

bool Reaper::HoldsUncollectedLocked(int pid, const std::shared_ptr<ResultSlot>& slot) const {
  auto it = managed_.find(pid);
  // Comparing the slot as well as the PID tells this child from a later one registered under the
  // same number. RecordLocked erases the entry on collection, so the answer is false from then on.
  return it != managed_.end() && it->second == slot;
}

void Reaper::CollectLocked(const Context& ctx, int pid) {
  std::lock_guard<std::mutex> l(reap_mu_);
  int status = 0;
  pid_t got;
  do {
    got = wait4(pid, &status, WNOHANG, nullptr);
  } while (got < 0 && errno == EINTR);
  // Zero means the child is still running. In that case, and on an error, its slot stays
  // registered.
  if (got == pid) RecordLocked(ctx, got, status);
}

void Reaper::Reap(const Context& ctx) {
  std::lock_guard<std::mutex> l1(reaper_lock_);
  std::lock_guard<std::mutex> l2(reap_mu_);
  PassBothLocked(ctx);
}

void Reaper::PassBothLocked(const Context& ctx) {
  auto log = quillet::FromContext(ctx);
  for (;;) {
    int status = 0;
    pid_t pid = wait4(-1, &status, WNOHANG, nullptr);
    // Zero means that children exist but none has exited; ECHILD below means there are none at
    // all. Both are normal ends of a pass.
    if (pid == 0) return;
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) log.Warnf("reaper: wait4 error: %v", SysError("wait4", errno));
      return;
    }
    RecordLocked(ctx, pid, status);
  }
}

void Reaper::RecordLocked(const Context& ctx, pid_t pid, int status) {
  auto log = quillet::FromContext(ctx);
  WaitResult r = DecodeWaitStatus(pid, status);
  auto it = managed_.find(pid);
  if (it != managed_.end()) {
    // The result is sent before the slot is moved, because the move leaves it->second null. Anyone
    // who takes the entry from collected_ therefore finds the send already done.
    it->second->TrySend(r);
    collected_.push_back(Collected{pid, std::move(it->second)});
    managed_.erase(it);
    log.Debugf("reaper: reaped pid=%d exit=%d signaled=%v (managed=true)", pid, r.ExitCode,
               r.Signaled);
    return;
  }
  ++reap_seq_;
  reaped_[pid] = ReapedEntry{r, reap_seq_, std::chrono::steady_clock::now()};
  log.Debugf("reaper: reaped unmanaged process pid=%d exit=%d", pid, r.ExitCode);
  // Each call adds at most one entry, so one eviction is enough: the 101st entry pushes out the
  // one with the lowest seq. The map has no order, hence the full scan.
  if (reaped_.size() > kMaxReaped) {
    auto oldest = reaped_.begin();
    for (auto e = reaped_.begin(); e != reaped_.end(); ++e) {
      if (e->second.seq < oldest->second.seq) oldest = e;
    }
    auto age = std::chrono::steady_clock::now() - oldest->second.reaped_at;
    auto rounded = std::chrono::round<std::chrono::milliseconds>(age);
    log.Debugf("reaper: evicted oldest reaped entry pid=%d age=%s", oldest->first,
               FormatDuration(rounded));
    reaped_.erase(oldest);
  }
}

std::optional<Reaper::Collected> Reaper::TakeCollected() {
  std::lock_guard<std::mutex> l(reap_mu_);
  // Entries leave in the order they were collected; an empty queue gives nullopt rather than
  // waiting.
  if (collected_.empty()) return std::nullopt;
  Collected c = std::move(collected_.front());
  collected_.pop_front();
  return c;
}

size_t Reaper::ManagedCount() {
  std::lock_guard<std::mutex> l(reap_mu_);
  return managed_.size();
}

uint64_t Reaper::UnmanagedReaps() {
  std::lock_guard<std::mutex> l(reap_mu_);
  // The sequence number doubles as a running total: it does not drop when entries are evicted or
  // forgotten, as ReapedCount does.
  return reap_seq_;
}

size_t Reaper::ReapedCount() {
  std::lock_guard<std::mutex> l(reap_mu_);
  return reaped_.size();
}

bool Reaper::ReapedResult(int pid, WaitResult* out) {
  std::lock_guard<std::mutex> l(reap_mu_);
  auto it = reaped_.find(pid);
  // When pid has no record, out is left untouched.
  if (it == reaped_.end()) return false;
  *out = it->second.result;
  return true;
}

}  // namespace internal
}  // namespace hux::process
