// Output capture, the pieces each child's capture is made of: the pipes, the
// splitting of a byte stream into lines under the line cap, and the default
// handler. The output loop (output_loop.h) reads every child's pipes and
// hands the lines to their handlers.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "process/manager.h"

namespace hux::process::internal {

// Splits a byte stream into lines of at most cap bytes (the newline removed,
// a carriage return before it kept). Over-long lines are cut; the rest of
// such a line is read and thrown away up to its newline.
class LineSplitter {
 public:
  // A cap below 1 means kMaxLineBytes.
  explicit LineSplitter(long cap);

  // Calls emit(line, cut) for every line completed by data, and for a line
  // longer than the cap as soon as more than cap bytes of it are there: its
  // first cap bytes, cut (its rest up to the newline is skipped). line is
  // valid only during the call. An emit that returns false stops the feed after
  // that line. Returns the bytes taken: n, or those up to the stopping
  // line's newline.
  template <class Emit>
  size_t Feed(const char* data, size_t n, Emit&& emit);
  // End of input: emits the last unterminated line, if it is not empty.
  template <class Emit>
  void Finish(Emit&& emit);
  // The line in progress goes now, cut at the cap, and its rest up to the
  // newline is skipped: it is past a cap that was lowered.
  template <class Emit>
  void Cut(Emit&& emit) {
    if (partial_.empty()) return;
    emit(std::string_view(partial_).substr(0, cap_), true);
    Reset();
    skip_ = true;
  }
  // Forgets the line in progress (its rest will not follow).
  void Reset() {
    skip_ = false;
    partial_.clear();
    if (partial_.capacity() > kKeepCapacity) std::string().swap(partial_);
  }
  // A new cap for the lines from here on; a line in progress already past it
  // goes cut with the next byte (or Finish).
  void SetCap(size_t cap) { cap_ = cap < 1 ? 1 : cap; }

  size_t cap() const { return cap_; }
  // Bytes of the line in progress held.
  size_t held() const { return partial_.size(); }

 private:
  // Storage kept between lines: what many streams' lines in progress hold
  // between lines stays small.
  static constexpr size_t kKeepCapacity = 4 * 1024;

  size_t cap_;
  std::string partial_;  // the line in progress, at most cap_ bytes
  bool skip_ = false;    // the line in progress was delivered cut
};

// The read ends (and, until the child has started, the write ends) of the
// two capture pipes.
struct CapturePipes {
  UniqueFd out_r, out_w, err_r, err_w;
};
// "%w: stdout pipe: %w" / "%w: stderr pipe: %w" over ErrSpawnFailed(). The
// read ends are non-blocking: the output loop reads what is there.
Result<CapturePipes> MakeCapturePipes();

// The pipes' sizes are the output loop's (pipe_capacity.h).

// The default handler of the child id: "[%s] %s" (ID, line) at INFO for
// "stdout", WARN otherwise, through the logger of ctx.
OutputHandler DefaultOutputHandler(const Context& ctx, const std::string& id);

// ---- implementation of the templates ----

template <class Emit>
size_t LineSplitter::Feed(const char* data, size_t n, Emit&& emit) {
  auto go_on = [&](std::string_view line, bool cut) {
    if constexpr (std::is_void_v<decltype(emit(line, cut))>) {
      emit(line, cut);
      return true;
    } else {
      return static_cast<bool>(emit(line, cut));
    }
  };
  size_t pos = 0;
  while (pos < n) {
    const void* nl = memchr(data + pos, '\n', n - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : n;
    if (skip_) {
      // The rest of a line delivered cut, up to its newline.
      if (!nl) return n;
      skip_ = false;
      pos = end + 1;
      continue;
    }
    const size_t len = end - pos;
    if (partial_.size() + len > cap_) {
      // Past the cap: the line goes now, cut, and its rest is skipped.
      std::string_view line(data + pos, cap_);
      if (!partial_.empty()) {
        // The cap may have been lowered below what the line holds.
        if (partial_.size() < cap_) partial_.append(data + pos, cap_ - partial_.size());
        line = std::string_view(partial_).substr(0, cap_);
      }
      const bool go = go_on(line, true);
      Reset();
      if (!nl) {
        skip_ = true;
        return n;
      }
      if (!go) return end + 1;
    } else if (!nl) {
      partial_.append(data + pos, len);
      return n;
    } else if (partial_.empty()) {
      // The common case: a whole line inside this read.
      if (!go_on(std::string_view(data + pos, len), false)) return end + 1;
    } else {
      partial_.append(data + pos, len);
      const bool go = go_on(std::string_view(partial_), false);
      Reset();
      if (!go) return end + 1;
    }
    pos = end + 1;
  }
  return n;
}

template <class Emit>
void LineSplitter::Finish(Emit&& emit) {
  if (!partial_.empty()) {
    const bool cut = partial_.size() > cap_;
    emit(std::string_view(partial_).substr(0, cap_), cut);
  }
  Reset();
}

}  // namespace hux::process::internal
