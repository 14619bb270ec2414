/*
 * Runs one background thread that waits on an epoll set where every watched descriptor carries its
 * entry's id, and calls that entry's callback on the first event. Add and Remove change the table
 * and the epoll set together under mu_. The thread takes the same lock before it looks an id up,
 * so an entry goes either to Remove or to its wake, not to both.
 */
#include "process/pipe_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace hux::process::internal {

PipeWatch::~PipeWatch() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t n = write(stop_.Get(), &one, sizeof one);
  (void)n;
  thread_.join();
}

Error PipeWatch::StartLocked() {
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep.Valid()) return SysError("epoll_create1", errno);
  UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.Valid()) return SysError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, stop.Get(), &ev) != 0) {
    return SysError("epoll_ctl", errno);
  }
  // The members are set before the thread starts because LoopBody reads epoll_ without taking mu_.
  // If the thread cannot start, both are reset and thread_ stays unjoinable, so a later Start or
  // Add tries again from the beginning.
  epoll_ = std::move(ep);
  stop_ = std::move(stop);
  try {
    thread_ = std::jthread([this] { Loop(); });
  } catch (const std::exception& e) {
    epoll_.Reset();
    stop_.Reset();
    return Errorf("start pipe watch: %s", e.what());
  }
  return Error();
}

Error PipeWatch::Start() {
  std::lock_guard<std::mutex> l(mu_);
  return thread_.joinable() ? Error() : StartLocked();
}

Result<uint64_t> PipeWatch::Add(std::span<const int> fds, std::function<void()> wake) {
  std::lock_guard<std::mutex> l(mu_);
  if (!thread_.joinable()) {
    if (Error err = StartLocked()) return err;
  }
  const uint64_t id = next_id_++;
  Entry entry;
  entry.wake = std::move(wake);
  size_t n = 0;
  for (int fd : fds) {
    // Valid descriptors are packed from the front: {-1, 7} stores 7 in fds[0]. An entry has room
    // for two, so later ones are passed over.
    if (fd < 0 || n == 2) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;  // a hang-up is reported as well
    ev.data.u64 = id;
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Saved first, since the epoll_ctl calls of the rollback may overwrite errno.
      const int err = errno;
      for (size_t i = 0; i < n; ++i) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, entry.fds[i], nullptr);
      return SysError("epoll_ctl", err);
    }
    entry.fds[n++] = fd;
  }
  // An event for id may already have fired, but the thread then waits for mu_ and finds the entry
  // once Add returns.
  entries_.emplace(id, std::move(entry));
  return id;
}

bool PipeWatch::Remove(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  DropLocked(it);
  return true;
}

void PipeWatch::DropLocked(std::unordered_map<uint64_t, Entry>::iterator it) {
  for (int fd : it->second.fds) {
    if (fd >= 0) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  entries_.erase(it);
}

void PipeWatch::Loop() {
  try {
    LoopBody();
  } catch (...) {
    // Nothing in the loop throws; a thread body catches all the same.
  }
}

void PipeWatch::LoopBody() {
  epoll_event events[32];
  for (;;) {
    int n = epoll_wait(epoll_.Get(), events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Cannot wait: look again after a short pause rather than spin.
      usleep(1000);
      continue;
    }
    // Taken only after the wait, so Add and Remove can run while the thread sleeps. An id removed
    // in between is missing from the table and is skipped below.
    std::lock_guard<std::mutex> l(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) return;
      // Both pipes of a child may report in one round; the first wakes it.
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      // The callback is moved out because DropLocked destroys the entry. Dropping it before the
      // call also takes both pipes out of the level-triggered set, which would otherwise report
      // unread data again in each round.
      std::function<void()> wake = std::move(it->second.wake);
      DropLocked(it);
      try {
        wake();
      } catch (...) {
        // The callback reports its own failures; the watch goes on.
      }
    }
  }
}

}  // namespace hux::process::internal
