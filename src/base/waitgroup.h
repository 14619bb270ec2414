// WaitGroup: waits for a set of tasks to finish. Add before starting a task,
// Done when it ends, Wait for the count to reach zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/format.h"

namespace hux {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative) to the count. The count never goes below
  // zero: a surplus Done is a bug, and is ignored rather than crashing the
  // process.
  void Add(int n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero. The timed forms return true when it is.
  void Wait();
  bool WaitFor(Duration d);
  bool WaitUntil(std::chrono::steady_clock::time_point t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;  // guarded by mu_
};

}  // namespace hux
