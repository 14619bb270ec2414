// A mark on the lines a thread logs while a scope is alive: the kind of line
// its output gives them (kept_lines.h, relayed_lines.h, count_lines.h). Each
// kind is a flag of its own per thread; a scope sets it, and its end puts
// the thread's earlier setting back, so scopes nest.
#pragma once

namespace quillet {

template <class Kind>
class LineScope {
 public:
  LineScope() : previous_(active_) { active_ = true; }
  ~LineScope() { active_ = previous_; }
  LineScope(const LineScope&) = delete;
  LineScope& operator=(const LineScope&) = delete;

  // Whether the calling thread's lines are of this kind now.
  static bool Active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  const bool previous_;
};

}  // namespace quillet
