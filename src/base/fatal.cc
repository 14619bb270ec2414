#include "base/fatal.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <typeinfo>

namespace hux {

namespace {

std::atomic<int> exit_code{1};
// The process the handlers were installed in: a child forked from it runs
// no clean-up of the parent's (it would remove the parent's pid file).
std::atomic<pid_t> owner{0};
std::atomic<bool> ending{false};

struct CleanupSlot {
  std::atomic<FatalCleanup> fn{nullptr};
  std::atomic<void*> arg{nullptr};
};
constexpr int kCleanupSlots = 8;
CleanupSlot cleanups[kCleanupSlots];

// The line as the log writes it: "[date time] FATAL   text", the level in red.
void WriteLine(std::string_view text) {
  char buf[1024];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    const size_t k = std::min(s.size(), sizeof buf - 1 - n);
    std::memcpy(buf + n, s.data(), k);
    n += k;
  };
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  char date[64] = "";
  if (localtime_r(&ts.tv_sec, &tm) != nullptr) {
    std::snprintf(date, sizeof date, "[%04d-%02d-%02d %02d:%02d:%02d] ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  put(date);
  put("\x1b[31mFATAL  \x1b[0m ");
  put(text);
  buf[n++] = '\n';
  for (size_t off = 0; off < n;) {
    const ssize_t w = write(STDERR_FILENO, buf + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

[[noreturn]] void End(std::string_view first, std::string_view second,
                      std::string_view third = {}) {
  if (ending.exchange(true)) {
    // Another thread is ending the process.
    for (;;) pause();
  }
  char text[768];
  std::snprintf(text, sizeof text, "%.*s%.*s%.*s; exiting with code %d",
                static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
                second.data(), static_cast<int>(third.size()), third.data(), exit_code.load());
  WriteLine(text);
  if (getpid() != owner.load()) _exit(exit_code.load());
  for (CleanupSlot& s : cleanups) {
    FatalCleanup fn = s.fn.load();
    if (fn != nullptr) fn(s.arg.load());
  }
  _exit(exit_code.load());
}

void OnNewFailure() { FatalOutOfMemory("allocation failed"); }

void OnTerminate() {
  std::exception_ptr current = std::current_exception();
  if (!current) End("terminate called without an active exception", "");
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    FatalOutOfMemory("uncaught std::bad_alloc");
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

void FatalOutOfMemory(std::string_view where) { End("out of memory (", where, ")"); }

void FatalExit(std::string_view reason) { End(reason, ""); }

}  // namespace hux
