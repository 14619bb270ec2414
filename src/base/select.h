// Select: wait for the first of several sources (Signals, context ends,
// channel receives), optionally with a deadline, and learn which one it was.
//
//   switch (SelectFor({OnDone(ctx), OnSignal(exited)}, 100ms)) {
//     case 0: return ctx.Err();   // the context ended
//     case 1: return Error();     // the process exited
//     case -1: break;             // the 100 ms tick
//   }
//
// When several cases are ready, one is chosen uniformly at random. A receive
// case takes exactly one item, and only when it is the chosen case. A closed
// and drained channel is always ready and yields nullopt. Disabled cases
// (Optional(c, false), OnDone of a context that never ends) are never chosen; a
// Select with no enabled case and no deadline blocks forever.
//
// The sources referred to by the cases must outlive the call; Signals and
// contexts are kept alive by the case itself.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/timer.h"
#include "base/waitable.h"

namespace hux {

class SelectCase {
 public:
  // A disabled case.
  SelectCase() = default;

  bool enabled() const { return src_ != nullptr; }

  // For the On* builders.
  SelectCase(std::shared_ptr<internal::Waitable> keep, internal::Waitable* src, void* out)
      : keep_(std::move(keep)), src_(src), out_(out) {}
  internal::Waitable* source() const { return src_; }
  void* out() const { return out_; }

 private:
  std::shared_ptr<internal::Waitable> keep_;  // keeps a Signal's state alive
  internal::Waitable* src_ = nullptr;         // null: disabled
  void* out_ = nullptr;                       // where a receive case stores its item
};

// Ready once s has fired.
SelectCase OnSignal(const Signal& s);
// Ready once ctx has ended; disabled for contexts that never end.
SelectCase OnDone(const Context& ctx);
// Ready once t has fired; disabled for a null timer.
SelectCase OnTimer(const Timer& t);
// Ready when ch holds an item or is closed. When chosen, out receives the
// item, or nullopt if the channel is closed and empty.
template <class T>
SelectCase OnRecv(Chan<T>& ch, std::optional<T>& out) {
  return SelectCase(nullptr, ch.recv_waitable(), &out);
}
// c when enabled, else a disabled case (a source that is no longer waited on).
inline SelectCase Optional(SelectCase c, bool enabled) { return enabled ? c : SelectCase(); }

// Returns the index of the chosen case.
int Select(std::initializer_list<SelectCase> cases);
// Returns the index of the chosen case, or -1 when the deadline passes first.
// A case ready on entry is chosen even if the deadline has passed already.
int SelectUntil(std::initializer_list<SelectCase> cases, std::chrono::steady_clock::time_point t);
int SelectFor(std::initializer_list<SelectCase> cases, Duration d);
// For case lists built at run time. No deadline: like Select.
int SelectSpan(std::span<const SelectCase> cases,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace hux
