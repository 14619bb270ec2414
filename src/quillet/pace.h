// Pace: how many bytes a log's reader has taken lately, told from the writes
// that went through. It costs a clock read per write and nothing while the
// log is idle: no timer, no thread. Its memory is fixed, whatever the number
// of writes.
//
// The window is cut into kSlots slots; Taken sums the slots that lie in the
// window ending now, the current one (partly elapsed) included, so it covers
// between (kSlots - 1) / kSlots of the window and all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace quillet {

class Pace {
 public:
  static constexpr int kSlots = 8;

  // A window of at least kSlots nanoseconds.
  explicit Pace(hux::Duration window);

  // bytes went through at now (steady clock, ns).
  void Add(int64_t now_ns, uint64_t bytes);
  // Bytes that went through in the window ending at now.
  uint64_t Taken(int64_t now_ns) const;

 private:
  struct Slot {
    int64_t index = INT64_MIN;  // now_ns / slot_ns_ of the slot's writes
    uint64_t bytes = 0;
  };
  const int64_t slot_ns_;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace quillet
