// Context: cancellation, deadlines and request-scoped values, passed down
// call chains and across threads.
//
// A Context is a shared handle to an immutable node. The default-constructed
// Context is the absent context (false in a boolean test); it behaves like
// Background: it never ends and holds no values. Derived contexts form a
// tree: a child ends when its parent ends, with the parent's error, and a
// child's deadline is never later than its parent's. Ending a child never
// affects its parent, and an ended (or destroyed) child is detached from its
// parent, so contexts derived per request from one living for days do not
// accumulate.
//
// Deadlines are served by the process-wide timer service (base/timer.h); no
// context owns a thread. A deadline's timer is armed only once something
// waits for the end (Done, AfterFunc); until then Err() reads the clock, so a
// short-lived process that only passes a deadline down never starts the
// timer service.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/signal.h"

namespace hux {

namespace internal {
struct ContextNode;
}

// The errors Err() reports: "context canceled" and "context deadline
// exceeded". Recognise them with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  Context() = default;
  explicit operator bool() const { return node_ != nullptr; }

  // Fired when the context ends. For a context that never ends (Background,
  // WithoutCancel, the absent context) a signal that never fires. The signal
  // belongs to the context: never Fire it.
  Signal Done() const;
  // Absent while the context lives; then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  bool Ended() const { return static_cast<bool>(Err()); }
  // False for contexts that can never end (Background, WithoutCancel, the
  // absent context): waiting for them is waiting for ever.
  bool CanEnd() const;
  // The time at which the context ends by itself, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // The value stored under key by the nearest WithValue on the way to the
  // root, or nullptr.
  const std::any* Value(std::string_view key) const;
  // Value(key) if it holds exactly a T, else nullptr: a value of another type
  // under the key counts as absent.
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const internal::ContextNode> node_;
};

// Ends a context with ErrCanceled(). May be called any number of times, from
// any thread; only the first call has an effect.
using CancelFunc = std::function<void()>;

// The root context: never ends, holds no values.
Context Background();

// In the With* functions an absent parent stands for Background().

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends with ErrDeadlineExceeded() once d has passed
// (saturating: a huge d never overflows; d <= 0 ends it at once).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// Like WithTimeout, at time t. The child's deadline is min(t, parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point t);
// A child carrying value under key; it ends with the parent.
Context WithValue(const Context& parent, std::string key, std::any value);
// A child that keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

// Runs f once on a worker thread of the timer service after ctx ends (at once
// if it has ended already). The returned stop function unregisters f and
// returns true if it prevented f from running; false if f has been started or
// stop was called before. For a context that never ends, f never runs.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f);

namespace internal {
// How many live children and AfterFunc callbacks wait for ctx to end. For
// tests that check ended children are detached.
size_t RegisteredCount(const Context& ctx);
}  // namespace internal

}  // namespace hux
