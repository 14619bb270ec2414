/*
 * A ring of slots, each tagged with its absolute number, lets Taken skip stale counts.
 */
#include "quillet/pace.h"

#include <algorithm>
#include <chrono>

namespace quillet {

// The floor of 1 keeps Add and Taken from dividing by zero.
Pace::Pace(hux::Duration window)
    : slot_ns_(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(window).count() / kSlots)) {}

void Pace::Add(int64_t now_ns, uint64_t bytes) {
  const int64_t index = now_ns / slot_ns_;
  Slot& s = slots_[static_cast<size_t>(index % kSlots)];
  // Slots 3 and 11 share an entry; the newer discards the older.
  if (s.index != index) {
    s.index = index;
    s.bytes = 0;
  }
  s.bytes += bytes;
}

uint64_t Pace::Taken(int64_t now_ns) const {
  const int64_t index = now_ns / slot_ns_;
  uint64_t sum = 0;
  for (const Slot& s : slots_) {
    if (s.index <= index && s.index > index - kSlots) sum += s.bytes;
  }
  return sum;
}

}  // namespace quillet
