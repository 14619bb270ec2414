// BurstLog: a line that others can cause at will, once per message (a
// rejected datagram, a full queue), logged so that a flood of them costs a
// handful of lines: the first of a burst is logged as it is; the rest are
// counted, and at most once a period one line gives the count, with the text
// of the last of them:
//   "%s (%d more like it)"
// A message that comes a period or more after the last line, with nothing
// counted, starts a new burst. A timer is armed only while a count waits,
// so that the count of a burst's tail is logged a period after the last
// line; an idle BurstLog costs nothing.
//
// Safe for concurrent use. The entry of the last message is kept for the
// count: it must not outlive its logger before the BurstLog is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"
#include "quillet/level.h"
#include "quillet/logger.h"

namespace quillet {

class BurstLog {
 public:
  explicit BurstLog(hux::Duration period = std::chrono::seconds(1));
  // A count still waiting is logged at once.
  ~BurstLog();
  BurstLog(const BurstLog&) = delete;
  BurstLog& operator=(const BurstLog&) = delete;

  // One message: text at level through log, or counted.
  void Note(const Entry& log, Level level, std::string text);

 private:
  struct State;  // shared with the timer's callback
  std::shared_ptr<State> s_;
};

}  // namespace quillet
