// LogBudget: every byte that the log path holds, in one budget.
//
// The log's reader is outside our control, and anyone may write into a
// child's pipe: long lines, no newline at all, many services, restart
// storms. So what the path from a child's pipe to standard error holds in
// memory has one bound, kBytes, and each holder has its fixed part of it:
//
//   the writer's queue (background_writer.h)
//     kOwn        the program's own lines while the reader lags
//     kRelayed    syslog and hook lines while the reader lags
//     kKept       the children's lines handed over (the ceiling of the
//                 room that the reader's pace gives them)
//     kReserve    the program's last lines kept past the end's deadline
//   the output loop (process/output_loop.h)
//     kLoopBuffers  its read buffer and the batch it lays lines out into,
//                 which also bound what running streams hold between
//                 turns
//     kStopping   what stopping runs' pipes hold, read whatever the log's
//                 room
//     kLines      the lines in progress of every stream, shared: a line
//                 in progress past its stream's share (LineShare) is
//                 delivered cut, with the WARN of a line over the cap;
//                 what the end keeps of each stream (its last line, cut at
//                 kEndLine) comes from here too
//
// Lines of the program's main thread that a person must read (its report,
// its shutdown) are bounded by what the program does, not by this budget.
// The pipes' kernel capacity is bounded apart (process/output.h).
#pragma once

#include <algorithm>
#include <cstddef>

namespace quillet {

class LogBudget {
 public:
  static constexpr size_t kKiB = 1024;
  static constexpr size_t kMiB = 1024 * kKiB;

  static constexpr size_t kBytes = 32 * kMiB;

  static constexpr size_t kOwn = 512 * kKiB;
  static constexpr size_t kRelayed = 1 * kMiB;
  static constexpr size_t kKept = 2 * kMiB;
  // The least room of the children's lines, for a reader that has taken
  // little lately; part of kKept.
  static constexpr size_t kKeptFloor = 64 * kKiB;
  static constexpr size_t kReserve = 8 * kKiB;

  static constexpr size_t kLoopRead = 512 * kKiB;
  static constexpr size_t kLoopBatch = 1 * kMiB;
  static constexpr size_t kLoopBuffers = kLoopRead + 2 * kLoopBatch;
  static constexpr size_t kStopping = 8 * kMiB;
  static constexpr size_t kLines =
      kBytes - kOwn - kRelayed - kKept - kReserve - kLoopBuffers - kStopping;

  // The longest line delivered whole, when few streams share kLines.
  static constexpr size_t kMaxLine = 1 * kMiB;
  // The least share of a line in progress, however many streams.
  static constexpr size_t kMinLine = 4 * kKiB;
  // The most the end keeps of a stream's last line.
  static constexpr size_t kEndLine = 4 * kKiB;

  // The share of one of streams streams of the lines in progress.
  static constexpr size_t LineShare(size_t streams) {
    return std::clamp(kLines / std::max<size_t>(streams, 1), kMinLine, kMaxLine);
  }

  static_assert(kKeptFloor <= kKept);
  static_assert(kLines >= 16 * kMiB);
};

}  // namespace quillet
