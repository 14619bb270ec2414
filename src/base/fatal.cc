#include "base/fatal.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "base/started_groups.h"

namespace hux {

namespace {

std::atomic<int> exit_code{1};
// The process the handlers were installed in. Any other process that gets
// here (a forked child, or a child sharing this memory through
// CLONE_VM) exits at once: the clean-ups, the line and the flag below belong
// to the owner.
std::atomic<pid_t> owner{0};
std::atomic<bool> ending{false};
// The local time's offset from UTC when the handlers were installed, so that
// the line's time stamp needs no zone lookup (localtime_r may lock and
// allocate).
std::atomic<long> utc_offset{0};

struct CleanupSlot {
  std::atomic<FatalCleanup> fn{nullptr};
  std::atomic<void*> arg{nullptr};
};
constexpr int kCleanupSlots = 8;
CleanupSlot cleanups[kCleanupSlots];

// The line is built on the stack and never longer than PIPE_BUF, so that a
// pipe with room takes it whole in one write.
constexpr size_t kLineMax = 1024;
static_assert(kLineMax <= PIPE_BUF);

class Line {
 public:
  void Put(std::string_view s) {
    const size_t k = std::min(s.size(), sizeof buf_ - 1 - n_);  // room for "\n"
    if (k == 0) return;  // an empty view may hold no pointer at all
    std::memcpy(buf_ + n_, s.data(), k);
    n_ += k;
  }
  // v in decimal, zero-padded to width digits.
  void PutNumber(long long v, int width = 1) {
    char digits[24];
    int k = 0;
    const bool negative = v < 0;
    unsigned long long u =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (k < width) digits[k++] = '0';
    if (negative) Put("-");
    while (k > 0) Put(std::string_view(&digits[--k], 1));
  }
  void End() { buf_[n_++] = '\n'; }
  const char* data() const { return buf_; }
  size_t size() const { return n_; }

 private:
  char buf_[kLineMax];
  size_t n_ = 0;
};

// "[YYYY-MM-DD hh:mm:ss] " in local time as of the installation's offset.
void PutTimeStamp(Line& line) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return;
  const long long t = static_cast<long long>(ts.tv_sec) + utc_offset.load();
  long long days = t / 86400;
  long long secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.Put("[");
  line.PutNumber(year, 4);
  line.Put("-");
  line.PutNumber(month, 2);
  line.Put("-");
  line.PutNumber(day, 2);
  line.Put(" ");
  line.PutNumber(secs / 3600, 2);
  line.Put(":");
  line.PutNumber(secs / 60 % 60, 2);
  line.Put(":");
  line.PutNumber(secs % 60, 2);
  line.Put("] ");
}

// One attempt that never waits: a reader that does not read loses the line
// rather than hold the end. The descriptor's flags are shared with whoever
// else holds it, so they are left alone: a socket is sent to with
// MSG_DONTWAIT, anything else is written only when poll finds room now.
void WriteWithoutWaiting(const Line& line) {
  for (;;) {
    const ssize_t w = send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return;
    if (errno == EINTR) continue;
    if (errno != ENOTSOCK) return;
    break;
  }
  struct pollfd pfd = {STDERR_FILENO, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1 || (pfd.revents & POLLOUT) == 0) return;
  while (write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

// The line as the log writes it: "[date time] FATAL   text", the level in red.
void WriteLine(std::string_view first, std::string_view second, std::string_view third) {
  Line line;
  PutTimeStamp(line);
  line.Put("\x1b[31mFATAL  \x1b[0m ");
  line.Put(first);
  line.Put(second);
  line.Put(third);
  line.Put("; exiting with code ");
  line.PutNumber(exit_code.load());
  line.End();
  WriteWithoutWaiting(line);
}

[[noreturn]] void End(std::string_view first, std::string_view second,
                      std::string_view third = {}) {
  // Before anything else: nothing here is a child's to touch, least of all
  // the flag below, which a child sharing this memory would set for us.
  const pid_t own = owner.load();
  if (own != 0 && getpid() != own) _exit(exit_code.load());
  if (ending.exchange(true)) {
    // Another thread is ending the process, which takes no longer than one
    // write that does not wait and the clean-ups.
    for (;;) pause();
  }
  WriteLine(first, second, third);
  KillStartedGroups();
  for (CleanupSlot& s : cleanups) {
    FatalCleanup fn = s.fn.load();
    if (fn != nullptr) fn(s.arg.load());
  }
  _exit(exit_code.load());
}

// The one place an allocation failure is handled: operator new calls this
// before it would throw, on whatever thread ran out, so no caller needs to
// catch std::bad_alloc.
void OnNewFailure() { End("out of memory (allocation failed)", ""); }

void OnTerminate() {
  std::exception_ptr current = std::current_exception();
  if (!current) End("terminate called without an active exception", "");
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    End("uncaught exception: ", e.what());
  } catch (...) {
    End("uncaught exception of an unknown type", "");
  }
  End("terminate called", "");
}

}  // namespace

void InstallFatalHandlers(int code) {
  exit_code.store(code);
  owner.store(getpid());
  const time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) utc_offset.store(tm.tm_gmtoff);
  std::set_new_handler(OnNewFailure);
  std::set_terminate(OnTerminate);
}

int FatalExitCode() { return exit_code.load(); }

int AddFatalCleanup(FatalCleanup fn, void* arg) {
  // Registrations take turns; the fatal path reads the atomics alone.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (cleanups[i].fn.load() != nullptr) continue;
    // The argument first: a fatal exit that sees the function sees it too.
    cleanups[i].arg.store(arg);
    cleanups[i].fn.store(fn);
    return i;
  }
  return -1;
}

void RemoveFatalCleanup(int slot) {
  if (slot < 0 || slot >= kCleanupSlots) return;
  cleanups[slot].fn.store(nullptr);
}

void FatalExit(std::string_view reason) { End(reason, ""); }

}  // namespace hux
