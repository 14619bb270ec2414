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

  // Calls emit(line, cut) for every line completed by data. line is valid
  // only during the call. An emit that returns false stops the feed after
  // that line. Returns the bytes taken: n, or those up to the stopping
  // line's newline.
  template <class Emit>
  size_t Feed(const char* data, size_t n, Emit&& emit);
  // End of input: emits the last unterminated line, if it is not empty.
  template <class Emit>
  void Finish(Emit&& emit);
  // Forgets the line in progress (its rest will not follow).
  void Reset() {
    cut_ = false;
    partial_.clear();
    if (partial_.capacity() > kKeepCapacity) std::string().swap(partial_);
  }

  size_t cap() const { return cap_; }

 private:
  static constexpr size_t kKeepCapacity = 64 * 1024;

  size_t cap_;
  std::string partial_;
  bool cut_ = false;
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
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : n;
    size_t len = end - pos;
    if (nl && partial_.empty() && !cut_) {
      // The common case: a whole line inside this read.
      bool cut = len > cap_;
      if (!go_on(std::string_view(data + pos, cut ? cap_ : len), cut)) return end + 1;
    } else {
      size_t room = cap_ - partial_.size();
      if (len > room) {
        cut_ = true;
        partial_.append(data + pos, room);
      } else {
        partial_.append(data + pos, len);
      }
      if (nl) {
        bool cut = cut_;
        cut_ = false;
        const bool go = go_on(std::string_view(partial_), cut);
        Reset();
        if (!go) return end + 1;
      }
    }
    pos = nl ? end + 1 : n;
  }
  return n;
}

template <class Emit>
void LineSplitter::Finish(Emit&& emit) {
  if (!partial_.empty()) {
    bool cut = cut_;
    emit(std::string_view(partial_), cut);
  }
  Reset();
}

}  // namespace hux::process::internal
