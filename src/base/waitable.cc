/*
 * Lets one thread sleep on several sources at once. WaitAny registers a Waiter from its own stack
 * with each source in turn, sleeps until the first Notify or the deadline, and unregisters it
 * before the Waiter is destroyed.
 */
#include "base/waitable.h"

#include <algorithm>

namespace hux {
namespace internal {

void Waiter::Notify(int index) {
  std::lock_guard<std::mutex> l(mu_);
  if (ready_ >= 0) return;
  ready_ = index;
  if (on_notify_) {
    on_notify_(index);
  } else {
    cv_.notify_one();
  }
}

int Waiter::Wait(std::optional<SteadyTime> deadline) {
  std::unique_lock<std::mutex> l(mu_);
  WaitUntil(cv_, l, deadline, [&] { return ready_ >= 0; });
  return ready_;
}

void WaiterList::Remove(Waiter* w) {
  // The last entry fills the gap, so removal does not keep the order of registration.
  auto it = std::find_if(list_.begin(), list_.end(), [w](const auto& e) { return e.first == w; });
  if (it == list_.end()) return;
  *it = list_.back();
  list_.pop_back();
}

void WaiterList::NotifyAll() const {
  for (const auto& [w, index] : list_) w->Notify(index);
}

int WaitAny(std::span<Waitable* const> srcs, std::optional<SteadyTime> deadline) {
  Waiter w;
  size_t added = 0;
  int ready = -1;
  for (; added < srcs.size(); ++added) {
    Waitable* s = srcs[added];
    if (s != nullptr && s->AddWaiter(&w, static_cast<int>(added))) {
      ready = static_cast<int>(added);
      ++added;  // it may be registered: remove it below
      break;
    }
  }
  if (ready < 0) ready = w.Wait(deadline);
  // Only the first `added` sources were offered the waiter; those after an already ready one were
  // never asked.
  for (size_t i = 0; i < added; ++i) {
    if (srcs[i] != nullptr) srcs[i]->RemoveWaiter(&w);
  }
  return ready;
}

}  // namespace internal
}  // namespace hux
