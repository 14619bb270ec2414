// PipeWatch: one thread and one epoll set that watch the capture pipes of
// children whose output reader has not started yet. The first sign of life
// on either pipe of a child (data, or the end of the pipe) runs that child's
// wake callback once, which starts its reader. A child that prints nothing
// until it exits then costs no thread of its own while it runs; a thread is a
// large part of what a service's start costs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace hux::process::internal {

class PipeWatch {
 public:
  PipeWatch() = default;
  // Wakes and joins the watch thread. Every entry must have been removed.
  ~PipeWatch();
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;

  // Starts the watch thread, unless it runs. Add starts it too, when needed.
  Error Start();

  // Watches fds (negative ones are skipped) until one is readable or hung up,
  // then calls wake on the watch thread, once, with the watch's lock held:
  // wake must be short and must not call Remove. The descriptors stay the
  // caller's and must stay open until the wake has run or Remove has
  // returned. An error: nothing is
  // watched, and the caller starts its reader itself.
  Result<uint64_t> Add(std::span<const int> fds, std::function<void()> wake);

  // Ends the watch of id. True when its wake will never run; false when it
  // has run already (completely: the lock orders it before this returns).
  bool Remove(uint64_t id);

 private:
  struct Entry {
    int fds[2] = {-1, -1};
    std::function<void()> wake;
  };
  void Loop();
  void LoopBody();
  // Takes the entry out of the epoll set and the table. REQUIRES: mu_ held.
  void DropLocked(std::unordered_map<uint64_t, Entry>::iterator it);
  Error StartLocked();

  std::mutex mu_;
  // Guarded by mu_; also held while a wake runs.
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;  // 0 marks the stop descriptor in the epoll set
  UniqueFd epoll_;
  UniqueFd stop_;  // eventfd: written to make the thread leave
  std::jthread thread_;
};

}  // namespace hux::process::internal
