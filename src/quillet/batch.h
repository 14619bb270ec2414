// Batched writing of the lines one thread logs.
//
// While a LineBatch is alive on a thread, the lines that thread logs (below
// FATAL) are laid out into the batch's buffer instead of being written one by
// one; Flush writes the buffer with one Write. A thread that logs many lines
// in a row (the handler of a child's output) thus costs one write(2) per
// batch instead of one per line.
//
// Lines stay whole and unmixed: the buffer holds only complete lines of one
// logger and one output, and it is written under that logger's mutex, so no
// line of another thread can land inside it. A line for another output or
// another logger flushes the buffer first, so each output sees this thread's
// lines in the order they were logged. The buffer is written on its own when
// it reaches kFlushBytes, and a FATAL or PANIC line flushes it together with
// the line, before the exit or panic hook runs.
//
// Threshold tests come first as always: a suppressed line costs no layout
// and adds nothing to the batch.
//
// Reading the clock costs about as much as laying out a line, so a batch may
// carry a time stamp: after Stamp, the lines logged with Entry::Joined (the
// output lines of children) carry the stamp's time instead of reading the
// clock each. The handler of a child's output stamps the batch whenever it
// takes the lines that the child has written meanwhile; every other line
// reads the clock as usual.
//
// A batch's lines are kept lines (Writer::WriteKept): the output takes them
// whatever its backlog, and the batch's thread holds back by itself while
// HasRoom() is false, so that what it logs (a child's output) is slowed,
// never dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "quillet/writer.h"

namespace quillet {

class Logger;

class LineBatch {
 public:
  // The buffer is written once it holds this many bytes, unless the batch
  // was made with a limit of its own.
  static constexpr size_t kFlushBytes = 64 * 1024;

  // Makes this the thread's batch. A batch already active on the thread is
  // flushed first and becomes active again when this one ends. flush_bytes
  // (0: kFlushBytes) is the size at which the buffer is written on its own.
  explicit LineBatch(size_t flush_bytes = 0);
  // Flushes, then restores the previous batch.
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  // Writes what is buffered (one Write), under its logger's mutex.
  // REQUIRES: that logger's mutex not held by this thread.
  void Flush();

  // The active batch of the calling thread, or null.
  static LineBatch* Current();

  // While set, what the batch hands over is vital (Writer::WriteVital), not
  // kept: the last word of each child at the end of a program, which the
  // writer's give-up on children's lines spares. What the batch holds when
  // this changes is handed over first, as it was laid out.
  void SetVital(bool vital);

  // Hands over what the batch holds, then has the output give up on all but
  // the vital lines it still queues (Writer::GiveUpAllButVital): the end of
  // a program, whose last words are to come next.
  void GiveUpQueued();

  // Reads the clock: the time of the Joined lines from now on.
  void Stamp();
  // The last Stamp's time; empty before the first.
  const std::optional<hux::WallTime>& stamp() const { return stamp_; }

  // The back-pressure of the output the batch last wrote to (Writer::HasRoom
  // and RoomFd); room and -1 before the first line.
  bool HasRoom() const;
  int RoomFd() const;
  // What that output still takes of kept lines (Writer::KeptRoom) less what
  // the batch holds; SIZE_MAX before the first line.
  size_t KeptRoom() const;
  // That output's Writer::KeptBound; SIZE_MAX before the first line.
  size_t KeptBound() const;
  // Counts the flushes that handed lines to the output: a caller that lays
  // out many lines looks at HasRoom() only when this has changed.
  uint64_t handed() const { return handed_; }
  // Bytes laid out into the batch so far, handed over or not: a caller that
  // shares the output's room among several sources measures each one's
  // part by it.
  uint64_t laid_out() const { return handed_bytes_ + buf_.size(); }

 private:
  friend class Logger;
  friend class JoinedLines;

  // Writes what is buffered. REQUIRES: logger_'s mutex held.
  void FlushLocked();
  // Points the batch at logger and out, writing first what it holds for
  // another output. REQUIRES: logger's mutex held, and the batch flushed
  // when it held lines of another logger.
  void RetargetLocked(const Logger* logger, const std::shared_ptr<Writer>& out);
  // The buffer, with room for a whole batch.
  std::string& Buffer();

  LineBatch* previous_;
  const size_t flush_bytes_;
  const Logger* logger_ = nullptr;  // the logger of the buffered lines
  std::shared_ptr<Writer> out_;     // their output
  std::string buf_;                 // complete lines only
  uint64_t handed_ = 0;
  uint64_t handed_bytes_ = 0;
  bool vital_ = false;
  std::optional<hux::WallTime> stamp_;
};

}  // namespace quillet
