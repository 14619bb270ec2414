// EndDeadline: the one deadline of a program's log at its end.
//
// Once the program's children have stopped, what its log path still holds
// (the children's output in their pipes and in memory, the writer's queue)
// has this one deadline, made once and handed to every step of the end: the
// output loop hands over until the writer's share is all that is left, then
// gives up on the rest, counted, and hands over its last words; the writer
// drains until the deadline, then gives up on everything but a small fixed
// reserve of the program's own last lines (kReserveBytes), counted, and
// writes the counts and that reserve, its last line last. No step adds a
// bound of its own to it.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/time.h"
#include "quillet/log_budget.h"

namespace quillet {

class EndDeadline {
 public:
  // The whole end of the log, from the moment the children have stopped.
  static constexpr hux::Duration kBound = std::chrono::seconds(5);
  // The writer's part at the end of it: the output loop gives up this long
  // before the deadline, so that its counts and last words reach a reader
  // that reads.
  static constexpr hux::Duration kWriterShare = std::chrono::seconds(1);
  // The program's own last lines (its report, its verdict, its shutdown
  // lines) that the writer still writes after the deadline, newest first:
  // a second or two of even a slow reader.
  static constexpr size_t kReserveBytes = LogBudget::kReserve;

  // The deadline bound from now.
  explicit EndDeadline(hux::Duration bound = kBound)
      : at_(hux::SaturatingAdd(std::chrono::steady_clock::now(), bound)) {}

  hux::SteadyTime at() const { return at_; }
  // When a step that leaves rest to the steps after it ends (at the latest).
  hux::SteadyTime Leaving(hux::Duration rest) const { return at_ - rest; }
  bool Passed() const { return std::chrono::steady_clock::now() >= at_; }

 private:
  hux::SteadyTime at_;
};

}  // namespace quillet
