// Killer: the handle of one graceful kill (SIGTERM to a child's process group,
// SIGKILL after a grace period unless cancelled), as returned by
// Manager::GracefulKill and Manager::GracefulKillAfterSignal.
//
// A Killer owns its own duplicate of the child's process file descriptor, so
// the escalation can still prove the child's identity after the manager has
// handled the child's exit: a target that has been collected, or that left
// its process group, is never signalled. When the identity cannot be proved
// at the start the Killer is inert (suppressed): nothing is sent, nothing is
// pending, and a WARN line has said why. Callers therefore need no separate
// error path.
//
// Killer is a shared handle: copies refer to one kill. All members are safe
// from any thread.
#pragma once

#include <memory>

#include "base/signal.h"

namespace hux::process {

namespace internal {
struct KillerState;
}

class Killer {
 public:
  // An inert Killer (what a suppressed graceful kill returns).
  Killer();

  // Stops the pending escalation. While it is still pending this closes the
  // Killer's process handle and fires Done(); after the escalation has run
  // (or for an inert Killer) it does nothing. Cancel as soon as the child has
  // exited within the grace period.
  void Cancel() const;
  // True once this Killer has sent SIGKILL (zero grace, or the timer fired).
  bool Escalated() const;
  // Fired once nothing is pending any more: the escalation has run, the kill
  // was cancelled, or nothing was ever scheduled (inert or zero grace).
  hux::Signal Done() const;
  // True when an escalation was scheduled (SIGTERM sent or skipped, timer
  // armed).
  bool Waitable() const;

  explicit Killer(std::shared_ptr<internal::KillerState> s) : s_(std::move(s)) {}
  const std::shared_ptr<internal::KillerState>& state() const { return s_; }

 private:
  std::shared_ptr<internal::KillerState> s_;
};

}  // namespace hux::process
