// BackgroundWriter: the one place that performs the blocking write of a log.
//
// The reader of a log (a container runtime's pipe, a log driver, a paused
// shell pipeline) is outside our control and may stop reading for any length
// of time. Every thread that logs hands its bytes to this writer, which
// queues them and returns at once; a thread of the writer's own writes the
// queue to the descriptor, in the order the bytes were handed over. So
// nothing that supervises ever waits for the log's reader.
//
// Five kinds of lines:
// - Write: the program's own lines. Kept in memory up to own_bytes while the
//   reader does not read; past that, whole lines are dropped and counted.
// - WriteRelayed: lines the program relays for others (syslog and hook
//   messages), which anyone may flood. Kept up to relayed_bytes, past that
//   dropped and counted on their own, so that a flood of them costs no line
//   of the program's or of the children's.
// - WriteVital: the program's own lines that a person must read (its report,
//   its shutdown, FATAL lines). Always taken.
// - WriteCount: the counts of lines that others gave up on (the output
//   loop's at the end). Always taken and never given up on, like the
//   writer's own counts.
// - WriteKept: lines that must not be lost (the output of children, which is
//   slowed instead). They are always taken; the caller holds back by itself
//   while HasRoom() is false and polls RoomFd() for the moment it turns true
//   again. Room is bounded by the reader's pace: about what the reader took
//   in the last pace_window (a second), from the writes that went through,
//   but at least kept_floor and at most kept_bytes. So a line that is handed
//   over waits about a second for the reader, however far behind the
//   children are: their turns (the caller's) decide what comes next.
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
// writer adds one WARN line that says how many lines were lost, and one for
// the relayed lines it dropped:
//   "log: dropped %d lines while standard error could not take them"
//   "log: dropped %d relayed syslog and hook lines while standard error could not take them"
//
// The end of a program (Drain, with the end's one deadline, end_deadline.h):
// what is queued goes on being written for as long as writes go through.
// The writer gives up on everything when none has for kDrainStall, counted
// from its last progress (the last write that returned, the moment it took
// work after being idle, or the end of a give-up), so drains that follow
// each other share one give-up time. At the deadline it gives up on
// everything queued but the newest EndDeadline::kReserveBytes of the
// program's vital lines (its report, its verdict, its shutdown lines), and
// writes those under the stall rule, so that a reader that still reads gets
// the program's last line last. A give-up's count is the writer's next
// write, ahead of what is left:
//   "log: gave up on %d lines that standard error did not take"
// From the drain's start on, the counts of dropped lines ("log: dropped
// ...") are written ahead of what is queued too: every count comes before
// the program's last line.
//
// Nothing the writer records grows with the number of writes: the queue is
// bounded by the kinds' bounds (vital lines by what the program logs), the
// pace by its fixed slots.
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
#include "quillet/end_deadline.h"
#include "quillet/log_budget.h"
#include "quillet/pace.h"
#include "quillet/write_piece.h"
#include "quillet/writer.h"

namespace quillet {

// The bounds of the queue are parts of the log's one budget (log_budget.h).
class BackgroundWriter : public Writer {
 public:
  // The program's own lines kept while the reader does not read: a few
  // thousand lines of the usual length.
  static constexpr size_t kOwnBytes = LogBudget::kOwn;
  // Relayed lines kept while the reader does not read: some thousands of
  // syslog lines, so that a stall of the reader of a few seconds costs a
  // service that logs through syslog none of them.
  static constexpr size_t kRelayedBytes = LogBudget::kRelayed;
  // The count of dropped relayed lines is written at most this often (and
  // ahead of the next vital line, and at the end), so that a flood that
  // keeps hitting the bound adds a line a second, not a line each time the
  // log drains.
  static constexpr hux::Duration kRelayedReportEvery = std::chrono::seconds(1);
  // The most kept lines waiting to be written before HasRoom turns false,
  // for a reader that takes more than that in a pace window: two of the
  // output loop's batches, so that one is laid out while one is written.
  static constexpr size_t kKeptBytes = LogBudget::kKept;
  // The least, for a reader that has taken little lately (or has just begun
  // to read): a round of the output loop's turns at the smallest share for
  // a dozen streams, and enough that a reader that reads fast sees the log
  // never run dry while its pace is being learnt.
  static constexpr size_t kKeptFloor = LogBudget::kKeptFloor;
  // The window in which the reader's pace is measured: what the writer holds
  // of kept lines, in time.
  static constexpr hux::Duration kPaceWindow = std::chrono::seconds(1);

  // The end of a program: the writer gives up on everything once no write
  // has gone through for kDrainStall, and on all but the reserve of its own
  // last lines at the end's deadline.
  static constexpr hux::Duration kDrainStall = std::chrono::milliseconds(1500);

  struct Options {
    size_t own_bytes = kOwnBytes;
    size_t relayed_bytes = kRelayedBytes;
    size_t kept_bytes = kKeptBytes;  // the ceiling of the kept lines' room
    size_t kept_floor = kKeptFloor;  // its floor (at most the ceiling)
    hux::Duration pace_window = kPaceWindow;
  };

  // Does not own fd.
  explicit BackgroundWriter(int fd) : BackgroundWriter(fd, Options{}) {}
  BackgroundWriter(int fd, Options opts);
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Write(std::string_view data) override;
  void WriteVital(std::string_view data) override;
  void WriteRelayed(std::string_view data) override;
  void WriteKept(std::string* data) override;
  // Queued as a count: in no bound, never given up on.
  void WriteCount(std::string_view data) override;
  // Without its eventfd (none could be made) the writer never holds back:
  // a caller would have nothing to wait on.
  bool HasRoom() const override {
    return !room_fd_.Valid() || room_.load(std::memory_order_acquire);
  }
  int RoomFd() const override { return room_fd_.Get(); }
  size_t KeptRoom() const override;
  // Bytes of kept lines queued or being written.
  size_t KeptBacklog() const;
  // The bound on them now: what the reader took in the last pace window,
  // between the floor and the ceiling.
  size_t KeptBound() const override;

  // Waits until everything handed over so far has been written (or failed),
  // at most timeout. False when the time ran out first.
  bool Flush(hux::Duration timeout);
  // Waits until everything handed over so far has been written, for as long
  // as writes go through. False when it gave up on some of it: on all that
  // is queued once no write has gone through for stall, counted from the
  // writer's last progress (so at once after an earlier give-up on a reader
  // that still takes nothing), returning at once; or at end's deadline on
  // all but the newest EndDeadline::kReserveBytes of vital lines, returning
  // once the count and the reserve have been written, under the same stall
  // rule.
  bool Drain(const EndDeadline& end, hux::Duration stall = kDrainStall);
  bool Drain(hux::Duration stall = kDrainStall, hux::Duration bound = EndDeadline::kBound) {
    return Drain(EndDeadline(bound), stall);
  }
  // Gives up on every line queued but the vital ones, counted: the end's
  // give-up in the output loop, whose last words come next.
  void GiveUpAllButVital() override;
  // Lines lost so far: dropped past the bound, given up on or not written.
  uint64_t Lost() const;

 private:
  enum class Kind {
    kOwn,
    kVital,
    kKept,
    kRelayed,
    // The WARN line of a give-up, counting report_lines: a chunk of its own,
    // written ahead of what was queued after the give-up, and laid out when
    // its turn comes. Bytes of this kind count in no bound.
    kReport,
    // A count of dropped lines, formatted: never given up on, in no bound.
    kCount,
  };
  static constexpr int kKinds = 6;
  struct Chunk {
    std::string bytes;  // whole lines
    Kind kind = Kind::kOwn;
    uint64_t report_lines = 0;
  };

  // REQUIRES: mu_ held.
  void WakeLocked();
  void StartLocked();
  // Appends own or vital lines, joining the last chunk when it is of the
  // same kind and not yet large.
  // Queues data of kind unless that kind holds more than bound with it; a
  // refused write's lines are lost and counted in *unreported (guarded by
  // mu_) for their WARN line.
  void WriteBounded(Kind kind, size_t bound, uint64_t* unreported, std::string_view data);
  void AppendLocked(Kind kind, std::string_view data);
  // The kept lines' bound at now.
  size_t KeptBoundLocked(int64_t now_ns) const;
  // Room for kept lines: taken away at the bound, given back once an eighth
  // of it is free again, so that a reader that frees a page at a time does
  // not turn it on and off at every write.
  void UpdateRoomLocked(int64_t now_ns);
  void SetRoomLocked(bool room);
  // Marks that work arrives: for an idle writer, the moment the stall of a
  // Drain is counted from.
  void WorkArrivesLocked();
  // Gives up on what is queued (all of it, or all but the vital lines) and
  // has the give-up's WARN line written next.
  void GiveUpLocked(bool keep_vital);
  // Whether a give-up drops a chunk of kind: never a count.
  static bool GivenUp(Kind kind, bool keep_vital);
  // The end's give-up at its deadline: everything queued but the newest
  // reserve bytes of vital lines.
  void GiveUpAtDeadlineLocked(size_t reserve);
  // Queues the "dropped" counts, at the queue's front while the program
  // ends (ending_), else at its back.
  void QueueDroppedCountsLocked(bool own = true, bool relayed = true);
  // Counts lines given up on into the WARN line at the queue's front,
  // queueing one there when there is none.
  void GivenUpLocked(uint64_t lines);
  // Queues the count of dropped relayed lines, if there is one and its
  // last one is kRelayedReportEvery old (or now_ns is 0: at once). True
  // when it did.
  bool QueueRelayedReportLocked(int64_t now_ns);
  // Bytes of the queue and of the chunk being written.
  size_t BacklogLocked() const;
  // The bytes of a kind that went through, or were dropped, failed or
  // given up on.
  void TakenLocked(Kind kind, size_t n);
  void Run();
  // Writes one chunk. With l (the writer's thread, mu_ not held), each write
  // that goes through is accounted under l; without it (a caller that
  // writes itself, mu_ held), directly. Returns the number of lines that
  // could not be written, or that a give-up stopped (abandoned_ then).
  uint64_t WriteChunk(const Chunk& c, std::unique_lock<std::mutex>* l);
  // Writes all of data; false on a failure or a give-up (abandoned_), with
  // data left at what is unwritten.
  bool WriteAll(std::string_view* data, Kind kind, std::unique_lock<std::mutex>* l);

  const int fd_;
  const Sink sink_;  // the descriptor's kind, which sizes every write
  const Options opts_;
  hux::UniqueFd room_fd_;         // eventfd: readable while room_ is true
  std::atomic<bool> room_{true};  // written under mu_
  // The writer's last progress (steady clock, ns): set by the thread after
  // each write that went through, and under mu_ when work reaches an idle
  // writer.
  std::atomic<int64_t> progress_ns_{0};
  // Set under mu_ by a give-up on the chunk being written: the thread stops
  // at its next write and counts the rest.
  std::atomic<bool> giving_up_{false};

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the thread waits for work
  std::condition_variable idle_cv_;  // Flush waits for the queue to empty
  // Guarded by mu_.
  std::deque<Chunk> queue_;
  size_t queued_[kKinds] = {};  // bytes of each kind queued or being written
  Pace pace_;                   // the writes that went through
  bool writing_ = false;        // the thread holds a chunk it is writing
  Kind writing_kind_ = Kind::kOwn;
  size_t writing_left_ = 0;   // bytes of it not yet written
  uint64_t chunks_done_ = 0;  // chunks taken off the queue and written, failed or stopped
  bool waiting_ = false;      // the thread sleeps on work_cv_
  bool started_ = false;
  bool stop_ = false;
  bool ending_ = false;  // a drain at the end has begun
  uint64_t lost_ = 0;
  uint64_t unreported_ = 0;              // lost since the last report
  uint64_t unreported_relayed_ = 0;      // relayed lines dropped since their last report
  int64_t relayed_reported_ns_ = 0;      // when that report was queued (steady clock; 0: never)
  std::vector<std::string> spare_kept_;  // emptied batches, handed back by WriteKept
  // Used by the writing thread alone.
  bool mid_line_ = false;   // a failed write left a line without its newline
  bool abandoned_ = false;  // WriteAll stopped for a give-up
  std::thread thread_;
};

// The process-wide writer of standard error (a BackgroundWriter over fd 2).
// Gives what is still queued for standard error at most timeout to be
// written; false when some of it was not.
bool FlushStderr(hux::Duration timeout);
// The end of a program: BackgroundWriter::Drain of standard error's writer,
// with the end's deadline or one bound from now.
bool DrainStderr();
bool DrainStderr(const EndDeadline& end);

}  // namespace quillet
