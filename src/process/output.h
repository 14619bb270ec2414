// Output capture: turns a child's standard output and standard error into
// lines handed, one at a time and in order, to the caller's OutputHandler.
//
// Per child there is one reader task, which polls both pipes, and one handler
// task, which calls the handler. A thread is a large part of a service's
// start, so each is made only when it has work: given a PipeWatch, the
// reader's thread when a pipe first shows data or its end, and the handler's
// with the child's first line. A child that prints nothing until it exits
// costs no thread while it runs. They meet in a bounded queue of
// kOutputQueueSize lines whose storage is reused, so the steady state does no
// allocation per line and no system call per line beyond the reads (the
// handler is woken only when it has gone to sleep on an empty queue).
//
// A reader whose queue is full reads at most one chunk ahead, then waits for
// room: it stops reading, the pipe fills, and the child is slowed by its own
// writes. Only the child's own
// reader waits, never a task of the daemon. When the queue has had no room
// for kOutputRoomWait (a handler that makes no progress), the reader drops
// lines, with one WARN per stream for the whole burst, until the queue has
// room again. A line longer than the cap is delivered once, cut to its first
// cap bytes, with one WARN per stream per child.
//
// The handler task takes every line already queued in one go, inside a
// quillet::LineBatch, so the lines its handler logs reach the log in one
// write per batch; the batch is written as soon as the queue is empty.
//
// Exit handling waits up to 1 s for the reader to see end of file on both
// pipes; after that it wakes the reader (through an eventfd in its poll, also
// while it waits for room), joins it and only then closes the pipes. The
// handler task hands over what is still queued after the queue has been
// closed, then ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "process/manager.h"
#include "process/pipe_watch.h"

namespace hux::process::internal {

// How long a reader waits for room in a full queue before it drops lines.
inline constexpr Duration kOutputRoomWait = std::chrono::seconds(1);

// Splits a byte stream into lines of at most cap bytes (the newline removed,
// a carriage return before it kept). Over-long lines are cut; the rest of
// such a line is read and thrown away up to its newline.
class LineSplitter {
 public:
  // A cap below 1 means kMaxLineBytes.
  explicit LineSplitter(long cap);

  // Calls emit(line, cut, owned) for every line completed by data. line is
  // valid only during the call; owned, when not null, is the string holding
  // it, which emit may swap with an empty string of its own.
  template <class Emit>
  void Feed(const char* data, size_t n, Emit&& emit);
  // End of input: emits the last unterminated line, if it is not empty.
  template <class Emit>
  void Finish(Emit&& emit);

  size_t cap() const { return cap_; }

 private:
  // Empties the line in progress; storage grown by a long line is given back.
  void Reset() {
    cut_ = false;
    partial_.clear();
    if (partial_.capacity() > kKeepCapacity) std::string().swap(partial_);
  }
  static constexpr size_t kKeepCapacity = 64 * 1024;

  size_t cap_;
  std::string partial_;
  bool cut_ = false;
};

// One queued line, as the handler sees it. line points into the queue's
// storage and stays valid until the handler's next TakeAll.
struct OutputLine {
  const char* stream = nullptr;  // kStdout or kStderr
  std::string_view line;
};

// The queue between one reader and one handler. At most capacity lines are
// queued; the handler works through the lines it took while the reader
// queues the next ones, so there are twice as many slots. Lines up to
// kArenaLine bytes are copied one after another into one byte ring, so the
// handler reads them as a contiguous stream (a line written on the reader's
// processor and read on the handler's costs little when the next line lies
// right behind it); a longer line has a string of its own in its slot.
// Both sides run without a lock. The reader stages the lines of one read and
// publishes them with one atomic update. The handler takes every published
// line at once, which frees the whole queue for the reader; the storage of
// what it took is given back at its next take. The handler spins briefly on
// an empty queue, then sleeps; a publish makes a system call only to wake a
// sleeping handler. A reader that finds the queue full waits in
// WaitForRoom: it spins for a while (a working handler takes the lot within
// microseconds), then sleeps until the handler wakes it.
class LineQueue {
 public:
  // Lines longer than this get storage of their own.
  static constexpr size_t kArenaLine = 4096;
  // The byte ring: twice a queue of 100-byte lines, and room for several of
  // the longest lines it takes.
  static constexpr size_t kArenaBytes = 32 * 1024;

  explicit LineQueue(size_t capacity = kOutputQueueSize);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Reader side (one thread at a time). Stages a copy of line; false when
  // the queue is full or closed. With owned (a long line's own string), that
  // string may be swapped into the slot instead of copied. Staged lines reach
  // the handler at Publish.
  bool TryPush(const char* stream, std::string_view line, std::string* owned = nullptr);
  void Publish();

  enum class Room { kRoom, kWoken, kClosed, kTimeout };
  // Reader side: publishes, then waits until any line fits (kRoom), wake_fd
  // is readable (kWoken), the queue is closed (kClosed) or the deadline has
  // passed with the queue still full (kTimeout). wake_fd may be -1.
  Room WaitForRoom(int wake_fd, SteadyTime deadline);

  // Handler side (one thread): gives back the storage of the lines taken
  // before, then places every published line, in order, in the first
  // elements of *out (grown to the capacity if smaller) and returns how many.
  // With wait, blocks for at least one; without, gives up after a brief spin.
  // 0 once closed and empty, or (without wait) when the queue is empty.
  size_t TakeAll(std::vector<OutputLine>* out, bool wait = true);

  // Idempotent; any thread. Queued lines stay receivable; later pushes fail.
  void Close();
  // Closes the room eventfd. Only once the reader is gone: a queue kept with
  // a retired record (or by a caller) then holds no descriptor. A handler
  // that still takes lines afterwards finds nothing to wake.
  void ReleaseRoom();
  // Published lines not yet taken.
  size_t Len() const;

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  struct Slot {
    const char* stream = nullptr;
    const char* data = nullptr;  // into arena_, or big's storage
    size_t len = 0;
    uint64_t arena_end = 0;  // the ring's write position after this line
    std::string big;         // a line longer than kArenaLine
  };
  // True when any line fits, by the reader's view refreshed from the
  // handler's.
  bool RoomNow();
  // True when at least half the lines and half the bytes are free, likewise.
  bool HalfFree();
  // Wakes a reader sleeping in WaitForRoom, once per sleep.
  void WakeReader();

  const size_t cap_;
  // Slots [taken_, tail_) are queued, [tail_, staged_) are being filled; the
  // indices grow forever and wrap through the 2 * cap_ slots.
  // The slots and the byte ring are made by the first push (written by the
  // reader only then): a child that prints nothing costs none of it.
  const size_t ring_size_;
  std::unique_ptr<Slot[]> ring_;
  std::unique_ptr<char[]> arena_;
  // The reader's line: tail_ (the published lines), the staged end, the
  // ring's write position and the reader's cached views of taken_ and
  // freed_, refreshed only when those views say there is no room.
  alignas(64) std::atomic<uint64_t> tail_{0};  // written by the reader (and Close: kClosed)
  uint64_t staged_ = 0;
  uint64_t arena_head_ = 0;
  uint64_t seen_taken_ = 0;
  uint64_t seen_freed_ = 0;
  // The handler's line: taken_ (lines taken), freed_ (the ring position up
  // to which the handler is done with the bytes) and what it holds.
  alignas(64) std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> freed_{0};
  uint64_t held_end_ = 0;
  // Set by the handler before it sleeps on tail_; a publish wakes it only then.
  alignas(64) std::atomic<bool> sleeping_{false};
  // Set by the reader before it sleeps in WaitForRoom; the handler (or Close)
  // clears it and writes room_ to wake it.
  std::atomic<bool> reader_waiting_{false};
  // Guards room_ between the handler's wake and ReleaseRoom, so a wake never
  // writes to a descriptor number that has been closed and reused. Taken
  // only when a reader waits, never per line.
  std::mutex room_mu_;
  UniqueFd room_;  // eventfd; invalid when it could not be made (the reader then polls)
};

// The read ends (and, until the child has started, the write ends) of the
// two capture pipes.
struct CapturePipes {
  UniqueFd out_r, out_w, err_r, err_w;
};
// "%w: stdout pipe: %w" / "%w: stderr pipe: %w" over ErrSpawnFailed().
Result<CapturePipes> MakeCapturePipes();

// The capture state of one child: the read ends, the reader task and the
// queue. Owned by the child's Process.
class Capture {
 public:
  Capture(UniqueFd out_r, UniqueFd err_r);
  ~Capture();  // wakes and joins a reader that is still running
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  using HandlerStarter = std::function<Error()>;
  struct ReaderOptions {
    long cap = kMaxLineBytes;  // the longest line; longer ones are cut
    // How long a full queue is waited on before lines are dropped.
    Duration room_wait = kOutputRoomWait;
    // Called by the reader once, before it queues the first line. An error
    // it returns is logged at ERROR; the lines then wait for room and are
    // dropped like those of a handler that makes no progress.
    HandlerStarter start_handler;
    // When given, the reader task starts only once a pipe shows data or its
    // end (see PipeWatch); until then the child costs no thread.
    PipeWatch* watch = nullptr;
  };
  // Starts the reader task (or, with a watch, has it started). id names the
  // child in log lines; ctx carries the logging settings.
  Error StartReader(const Context& ctx, std::string id, ReaderOptions opts);
  Error StartReader(const Context& ctx, std::string id) { return StartReader(ctx, id, {}); }
  // True when the reader has seen end of file on both pipes within d.
  bool WaitReaders(Duration d);
  // Ends a watch that has not started the reader, or wakes the reader and
  // joins it; then closes both read ends and the eventfd. Idempotent.
  void StopReaders();
  // Closes the queue once; queued lines still reach the handler.
  void CloseQueue() { queue_->Close(); }
  const std::shared_ptr<LineQueue>& queue() const { return queue_; }

 private:
  // Starts the reader thread; on failure fires readers_done_ (nobody reads).
  Error LaunchReader(const Context& ctx, std::string id, ReaderOptions opts);
  void ReadLoop(Context ctx, std::string id, ReaderOptions opts);

  UniqueFd out_r_, err_r_;
  UniqueFd wake_;  // eventfd: written to make the reader leave
  std::shared_ptr<LineQueue> queue_;
  hux::Signal readers_done_;
  std::mutex stop_mu_;  // serialises StopReaders
  // The watch that is to start the reader, until StopReaders. reader_ is
  // written by the watch's wake (under the watch's lock) or by StartReader,
  // and read by StopReaders only after PipeWatch::Remove has ordered it.
  PipeWatch* watch_ = nullptr;
  uint64_t watch_id_ = 0;
  std::jthread reader_;
};

// The handler task's body: hands every queued line to handler until the
// queue is closed and empty, inside a LineBatch that is written whenever the
// queue has run empty. An exception thrown by the handler is logged at
// ERROR as "process %s: recovered panic from %s output handler: %v" and the
// next line follows.
void RunOutputHandler(const Context& ctx, const Process& proc, LineQueue& queue,
                      const OutputHandler& handler);

// The default handler: "[%s] %s" (ID, line) at INFO for "stdout", WARN
// otherwise, through the logger of ctx.
OutputHandler DefaultOutputHandler(const Context& ctx);

// ---- implementation of the templates ----

template <class Emit>
void LineSplitter::Feed(const char* data, size_t n, Emit&& emit) {
  size_t pos = 0;
  while (pos < n) {
    const void* nl = memchr(data + pos, '\n', n - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : n;
    size_t len = end - pos;
    if (nl && partial_.empty() && !cut_) {
      // The common case: a whole line inside this read.
      bool cut = len > cap_;
      emit(std::string_view(data + pos, cut ? cap_ : len), cut, nullptr);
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
        emit(std::string_view(partial_), cut, &partial_);
        Reset();
      }
    }
    pos = nl ? end + 1 : n;
  }
}

template <class Emit>
void LineSplitter::Finish(Emit&& emit) {
  if (!partial_.empty()) {
    bool cut = cut_;
    emit(std::string_view(partial_), cut, &partial_);
  }
  Reset();
}

}  // namespace hux::process::internal
