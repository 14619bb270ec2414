// WakeFd: an eventfd that wakes a thread waiting in poll or epoll_wait beside
// the descriptors it serves: when another thread has news for it, or when a
// context ends. A reader that blocks on its descriptors with no time-out
// still notices the end of its context at once.
//
// Copies share one descriptor, which is closed with the last copy. A wake-up
// that runs late (an AfterFunc of WakeOnDone firing while its reader leaves
// for other reasons) therefore never writes to a closed or reused number.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace hux {

class WakeFd {
 public:
  // A null handle: Fd() is -1, Wake and Clear do nothing.
  WakeFd() = default;
  // A non-blocking, close-on-exec eventfd. Fails with "eventfd: <errno text>".
  static Result<WakeFd> Make();

  explicit operator bool() const { return fd_ != nullptr; }
  // For poll (POLLIN) or an epoll set (EPOLLIN): readable once woken.
  int Fd() const { return fd_ ? fd_->Get() : -1; }
  // Makes the descriptor readable until the next Clear. Any thread.
  void Wake() const;
  // Takes the wake-ups that have come so far: the descriptor is no longer
  // readable until the next Wake.
  void Clear() const;
  // Wakes the descriptor once ctx has ended (at once when it has already).
  // The returned function undoes the registration; call it when the waiter
  // leaves, so that long-lived contexts do not gather registrations. For a
  // context that never ends nothing is registered.
  std::function<bool()> WakeOnDone(const Context& ctx) const;

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

}  // namespace hux
