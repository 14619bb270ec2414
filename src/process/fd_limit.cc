#include "process/fd_limit.h"

#include <atomic>

namespace hux::process {

namespace {

// Written once, before recorded is set (release); read after it (acquire):
// the raise runs before any thread, the readers on every start.
rlimit g_child_limit = {};
std::atomic<bool> g_recorded{false};

}  // namespace

void RaiseFdLimit() {
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= now.rlim_max) return;
  const rlimit raised = {now.rlim_max, now.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  if (g_recorded.load(std::memory_order_acquire)) return;
  g_child_limit = now;
  g_recorded.store(true, std::memory_order_release);
}

std::optional<rlimit> ChildFdLimit() {
  if (!g_recorded.load(std::memory_order_acquire)) return std::nullopt;
  return g_child_limit;
}

bool RestoreFdLimit() {
  std::optional<rlimit> limit = ChildFdLimit();
  return limit && setrlimit(RLIMIT_NOFILE, &*limit) == 0;
}

void ForgetFdLimitForTesting() { g_recorded.store(false, std::memory_order_release); }

}  // namespace hux::process
