// BackgroundWriter: the one place that performs the blocking write of a log.
//
// The reader of a log (a container runtime's pipe, a log driver, a paused
// shell pipeline) is outside our control and may stop reading for any length
// of time. Every thread that logs hands its bytes to this writer, which
// queues them and returns at once; a thread of the writer's own writes the
// queue to the descriptor, in the order the bytes were handed over. So
// nothing that supervises ever waits for the log's reader.
//
// Two kinds of lines, two bounds:
// - Write: the program's own lines. Kept in memory up to own_bytes while the
//   reader does not read; past that, whole lines are dropped and counted.
// - WriteKept: lines that must not be lost (the output of children, which is
//   slowed instead). They are always taken; the caller holds back by itself
//   while HasRoom() is false (more than kept_bytes wait to be written) and
//   polls RoomFd() for the moment it turns true again.
//
// The descriptor is written in pieces (write_piece.h): into a pipe whole
// lines that the kernel never tears, into a socket or a terminal bounded
// ones. So whenever the program ends, what a pipe's reader has got ends
// with a newline, and each write returns as the reader takes data.
//
// A write that fails part-way (a full disk, a closed reader) leaves a torn
// line behind; the next write starts with a newline, so no line is ever
// glued to another. Lines that could not be written are counted like
// dropped ones. Once the queue has been written out after a loss, the
// writer adds one WARN line that says how many lines were lost:
//   "log: dropped %d lines while standard error could not take them"
//
// The end of a program (Drain): what is queued goes on being written for as
// long as writes go through. The writer gives up when none has for
// kDrainStall, counted from its last progress (the last write that
// returned, or the moment it took work after being idle), so drains that
// follow each other share one give-up time; and after kDrainBound in all
// (long enough for the whole backlog at 100 KB/s). At a give-up the queue
// is dropped, and the writer's very next write is one WARN line that
// counts what was given up on, for a reader that resumes:
//   "log: gave up on %d lines that standard error did not take"
//
// The thread is made with the first line. The destructor writes what is
// queued and joins the thread, which may be inside a blocking write: a test
// that blocks the reader unblocks it first. The process-wide writer of
// standard error (StderrWriter) is never destroyed; a program drains it with
// DrainStderr before it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "quillet/write_piece.h"
#include "quillet/writer.h"

namespace quillet {

class BackgroundWriter : public Writer {
 public:
  // The program's own lines kept while the reader does not read: a few
  // thousand lines of the usual length.
  static constexpr size_t kOwnBytes = 512 * 1024;
  // Kept lines waiting to be written before HasRoom turns false: two of the
  // output loop's batches, so that one is laid out while one is written.
  static constexpr size_t kKeptBytes = 2 * 1024 * 1024;

  // The end of a program: the writer gives up once no write has gone
  // through for kDrainStall, and on any reader after kDrainBound.
  static constexpr hux::Duration kDrainStall = std::chrono::milliseconds(1500);
  static constexpr hux::Duration kDrainBound = std::chrono::seconds(60);

  struct Options {
    size_t own_bytes = kOwnBytes;
    size_t kept_bytes = kKeptBytes;
  };

  // Does not own fd.
  explicit BackgroundWriter(int fd) : BackgroundWriter(fd, Options{}) {}
  BackgroundWriter(int fd, Options opts);
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Write(std::string_view data) override;
  void WriteKept(std::string* data) override;
  // Without its eventfd (none could be made) the writer never holds back:
  // a caller would have nothing to wait on.
  bool HasRoom() const override {
    return !room_fd_.Valid() || room_.load(std::memory_order_acquire);
  }
  int RoomFd() const override { return room_fd_.Get(); }
  size_t KeptRoom() const override;
  // Bytes of kept lines queued or being written.
  size_t KeptBacklog() const;

  // Waits until everything handed over so far has been written (or failed),
  // at most timeout. False when the time ran out first.
  bool Flush(hux::Duration timeout);
  // Waits until everything handed over so far has been written, for as long
  // as writes go through. False when it gave up: once no write has gone
  // through for stall, counted from the writer's last progress (so at once
  // after an earlier give-up on a reader that still takes nothing); or at
  // bound, returning once the give-up's WARN line has been written, under
  // the same stall rule.
  bool Drain(hux::Duration stall = kDrainStall, hux::Duration bound = kDrainBound);
  // Lines lost so far: dropped past the bound or not written.
  uint64_t Lost() const;

 private:
  struct Chunk {
    std::string bytes;  // whole lines
    bool kept = false;
    // The WARN line of a give-up, counting report_lines: a chunk of its own,
    // written ahead of what was queued after the give-up.
    bool report = false;
    uint64_t report_lines = 0;
  };

  // REQUIRES: mu_ held.
  void WakeLocked();
  void StartLocked();
  void SetRoomLocked(bool room);
  // Marks that work arrives: for an idle writer, the moment the stall of a
  // Drain is counted from.
  void WorkArrivesLocked();
  // Drops what is queued and has the give-up's WARN line written next.
  void GiveUpLocked();
  // Queues the WARN line for the lines given up on so far, ahead of the rest.
  void QueueReportLocked();
  void Run();
  // Writes one chunk; returns the number of lines that could not be written.
  uint64_t WriteChunk(const Chunk& c);
  // Writes all of data; false on a failure or a give-up (abandoned_), with
  // data left at what is unwritten.
  bool WriteAll(std::string_view* data);

  const int fd_;
  const Sink sink_;  // the descriptor's kind, which sizes every write
  const Options opts_;
  hux::UniqueFd room_fd_;         // eventfd: readable while room_ is true
  std::atomic<bool> room_{true};  // written under mu_
  // The writer's last progress (steady clock, ns): set by the thread after
  // each write that went through, and under mu_ when work reaches an idle
  // writer.
  std::atomic<int64_t> progress_ns_{0};
  // Set under mu_ by a give-up while the thread writes: it stops at its
  // next write and queues the WARN line.
  std::atomic<bool> giving_up_{false};

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the thread waits for work
  std::condition_variable idle_cv_;  // Flush waits for the queue to empty
  // Guarded by mu_.
  std::deque<Chunk> queue_;
  size_t own_queued_ = 0;   // bytes of own lines queued or being written
  size_t kept_queued_ = 0;  // bytes of kept lines queued or being written
  bool writing_ = false;    // the thread holds chunks it is writing
  bool waiting_ = false;    // the thread sleeps on work_cv_
  bool started_ = false;
  bool stop_ = false;
  uint64_t lost_ = 0;
  uint64_t unreported_ = 0;              // lost since the last report
  uint64_t given_up_ = 0;                // given up on, not yet in a queued WARN line
  bool report_due_ = false;              // a give-up's WARN line is not written yet
  std::vector<std::string> spare_kept_;  // emptied batches, handed back by WriteKept
  // Used by the thread alone.
  bool mid_line_ = false;   // a failed write left a line without its newline
  bool abandoned_ = false;  // WriteAll stopped for a give-up
  std::thread thread_;
};

// The process-wide writer of standard error (a BackgroundWriter over fd 2).
// Gives what is still queued for standard error at most timeout to be
// written; false when some of it was not.
bool FlushStderr(hux::Duration timeout);
// The end of a program: BackgroundWriter::Drain of standard error's writer.
bool DrainStderr();

}  // namespace quillet
