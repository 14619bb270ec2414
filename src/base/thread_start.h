// StartThread: std::jthread's construction, where a thread that cannot be
// made (EAGAIN from a pids cgroup, RLIMIT_NPROC, or no memory for the
// stack) is an ordinary outcome that the caller handles: it throws
// std::system_error as the constructor does. Every thread that may be made
// after start-up is made through here, so tests can make it fail.
#pragma once

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace hux {

namespace internal {
// While true, StartThread fails as if the system had no thread to give.
// For tests.
inline std::atomic<bool> thread_start_fails_for_testing{false};
}  // namespace internal

template <class F>
std::jthread StartThread(F&& f) {
  if (internal::thread_start_fails_for_testing.load()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread start refused for testing");
  }
  return std::jthread(std::forward<F>(f));
}

}  // namespace hux
