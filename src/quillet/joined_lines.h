// A run of lines logged through one entry, at one level, behind one label:
// the lines a child printed in one read, each written as Entry::Joined
// would write it ("[service:web] " and the line).
//
//   {
//     quillet::JoinedLines run(entry, quillet::Level::kInfo, "[service:web] ");
//     for (std::string_view line : lines) run.Add(line);
//   }
//
// Inside a LineBatch with the usual text formatter, the run lays its lines
// straight into the batch: the line's head (time, level) and tail (fields,
// newline) are made once for the run, the logger's settings are read once,
// and the logger's mutex is taken once and held until the run ends. A line
// then costs the copy of its bytes. Everywhere else (no batch, another
// formatter, caller reporting, FATAL and above) each Add is an Entry::Joined
// of its own, so the lines are the same bytes either way.
//
// A suppressed level makes the run do nothing at all.
//
// REQUIRES: while a run is alive its thread logs nothing else (the logger's
// mutex may be held), and the entry and the label outlive it.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "quillet/logger.h"

namespace quillet {

class JoinedLines {
 public:
  JoinedLines(const Entry& entry, Level level, std::string_view prefix,
              std::source_location loc = std::source_location::current());
  ~JoinedLines();
  JoinedLines(const JoinedLines&) = delete;
  JoinedLines& operator=(const JoinedLines&) = delete;

  // False when the level is suppressed: Add does nothing.
  bool enabled() const { return mode_ != Mode::kOff; }

  // Logs prefix followed by text.
  void Add(std::string_view text) {
    if (mode_ == Mode::kBatched) {
      AddBatched(text);
    } else if (mode_ == Mode::kEach) {
      entry_.Joined(level_, prefix_, text, loc_);
    }
  }

 private:
  enum class Mode { kOff, kEach, kBatched };

  void AddBatched(std::string_view text);

  const Entry& entry_;
  const Level level_;
  const std::string_view prefix_;
  const std::source_location loc_;
  Mode mode_ = Mode::kOff;
  // kBatched only: the logger's mutex, the thread's batch, and the line's
  // head (with the label) and tail.
  std::unique_lock<std::mutex> lock_;
  LineBatch* batch_ = nullptr;
  std::string* head_ = nullptr;
  std::string* tail_ = nullptr;
};

}  // namespace quillet
