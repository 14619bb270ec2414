#include "process/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "quillet/batch.h"
#include "quillet/logger.h"

namespace hux::process::internal {

namespace {

// Bytes asked for per read. The lines are the same whatever the size. A
// read holds more lines than the queue, so the reader reads the next chunk
// ahead while the queue is full (see ReadLoop). 32 KiB keeps the reads of a
// burst few, while the two buffers of each of many chatty children stay
// small.
constexpr size_t kReadBufferSize = 32 * 1024;
// The capture pipes are made larger than the default 64 KiB, so that a
// chatty child writes more per wake-up and a reader that was not scheduled
// for a moment finds the output waiting rather than a blocked child. Not
// larger: the kernel charges a pipe's size to its user whether it is used
// or not, and past that user's soft limit new pipes get two pages. Where the
// size is refused, the pipe keeps its default.
constexpr int kPipeSize = 256 * 1024;
// Line storage grown beyond this by a long line is given back after use, so
// a child that once printed long lines does not keep the daemon's memory up.
constexpr size_t kKeepLineCapacity = 4096;
// How long an idle handler polls before it sleeps: a few microseconds, about
// the gap between two reads of a busy pipe.
constexpr int kSpins = 200;
// How long a reader polls a full queue before it sleeps: a few times what a
// busy handler takes for half the queue. It yields after the first rounds.
constexpr Duration kRoomSpin = std::chrono::microseconds(200);
constexpr int kRoomSpinsBeforeYield = 32;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

const Error& ErrOutputPipeClosed() {
  static const Error e = NewError("read bounded line fragment: output pipe closed");
  return e;
}

}  // namespace

LineSplitter::LineSplitter(long cap) : cap_(cap < 1 ? kMaxLineBytes : static_cast<size_t>(cap)) {}

// ---- LineQueue ----

LineQueue::LineQueue(size_t capacity)
    : cap_(capacity == 0 ? 1 : capacity),
      ring_size_(2 * cap_),
      room_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LineQueue::~LineQueue() = default;

bool LineQueue::TryPush(const char* stream, std::string_view line, std::string* owned) {
  if (tail_.load(std::memory_order_relaxed) & kClosed) return false;
  if (staged_ - seen_taken_ >= cap_ && !RoomNow()) return false;
  if (!ring_) {
    // The handler looks at the storage only for published lines, so this
    // first allocation reaches it through the publish.
    ring_.reset(new Slot[ring_size_]);
    arena_.reset(new char[kArenaBytes]);
  }
  Slot& slot = ring_[staged_ % ring_size_];
  if (line.size() <= kArenaLine) {
    // A line does not wrap: when it does not fit before the ring's end, it
    // starts at the beginning and the bytes skipped count as used.
    const size_t at = static_cast<size_t>(arena_head_ % kArenaBytes);
    const size_t skip = kArenaBytes - at < line.size() ? kArenaBytes - at : 0;
    const uint64_t end = arena_head_ + skip + line.size();
    if (end - seen_freed_ > kArenaBytes) {
      seen_freed_ = freed_.load(std::memory_order_acquire);
      if (end - seen_freed_ > kArenaBytes) return false;
    }
    char* dst = arena_.get() + (skip != 0 ? 0 : at);
    if (!line.empty()) memcpy(dst, line.data(), line.size());
    arena_head_ = end;
    slot.data = dst;
    // Storage a long line left in this slot goes back.
    if (slot.big.capacity() > kKeepLineCapacity) std::string().swap(slot.big);
  } else {
    if (owned != nullptr) {
      slot.big.swap(*owned);
    } else {
      slot.big.assign(line.data(), line.size());
    }
    slot.data = slot.big.data();
  }
  slot.stream = stream;
  slot.len = line.size();
  slot.arena_end = arena_head_;
  ++staged_;
  return true;
}

void LineQueue::Publish() {
  const uint64_t published = tail_.load(std::memory_order_relaxed) & ~kClosed;
  if (staged_ == published) return;
  // An add, not a store: Close may set kClosed at any time. seq_cst with the
  // handler's sleeping_ store and tail_ load: either it sees these lines, or
  // this sees it asleep and wakes it.
  tail_.fetch_add(staged_ - published, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) tail_.notify_one();
}

bool LineQueue::RoomNow() {
  // The handler is done with a line's bytes before it advances freed_ past
  // them, and with a slot before it advances taken_ past it. Any line fits
  // when a line's worth is free twice over: once for the bytes skipped at
  // the ring's end, once for the line.
  seen_taken_ = taken_.load(std::memory_order_acquire);
  seen_freed_ = freed_.load(std::memory_order_acquire);
  return staged_ - seen_taken_ < cap_ && arena_head_ - seen_freed_ <= kArenaBytes - 2 * kArenaLine;
}

bool LineQueue::HalfFree() {
  seen_taken_ = taken_.load(std::memory_order_acquire);
  seen_freed_ = freed_.load(std::memory_order_acquire);
  return staged_ - seen_taken_ <= cap_ / 2 && arena_head_ - seen_freed_ <= kArenaBytes / 2;
}

LineQueue::Room LineQueue::WaitForRoom(int wake_fd, SteadyTime deadline) {
  Publish();
  // A working handler takes the whole queue within microseconds: catch that
  // without the cost of sleeping and being woken. taken_ is looked at only
  // now and then, so that this does not pull its cache line away from the
  // handler all the time; after a while the spin yields, so that on a busy
  // machine the handler gets the processor.
  const SteadyTime spin_until = std::chrono::steady_clock::now() + kRoomSpin;
  for (int i = 0;; ++i) {
    if (tail_.load(std::memory_order_relaxed) & kClosed) return Room::kClosed;
    if (HalfFree()) return Room::kRoom;
    if (std::chrono::steady_clock::now() >= spin_until) break;
    if (i >= kRoomSpinsBeforeYield) {
      sched_yield();
    } else {
      for (int j = 0; j < 16; ++j) CpuRelax();
    }
  }
  for (;;) {
    // seq_cst with the handler's store of taken_ and its look at
    // reader_waiting_: either this sees the room, or the handler sees the
    // reader waiting.
    reader_waiting_.store(true, std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_seq_cst) & kClosed) {
      reader_waiting_.store(false, std::memory_order_relaxed);
      return Room::kClosed;
    }
    // RoomNow's acquire loads after the seq_cst store; the handler's
    // stores are seq_cst too.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (RoomNow()) {
      reader_waiting_.store(false, std::memory_order_relaxed);
      return Room::kRoom;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      reader_waiting_.store(false, std::memory_order_relaxed);
      return Room::kTimeout;
    }
    // Rounded up, so the deadline has passed when poll times out. Without an
    // eventfd of its own the queue is looked at every millisecond.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (!room_.Valid() && ms > 1) ms = 1;
    pollfd pfds[2] = {{wake_fd, POLLIN, 0}, {room_.Get(), POLLIN, 0}};
    int r = poll(pfds, 2, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (r < 0 && errno != EINTR) {
      // Cannot sleep: look again after a short pause rather than spin.
      usleep(1000);
      continue;
    }
    if (r > 0 && pfds[0].revents != 0) {
      reader_waiting_.store(false, std::memory_order_relaxed);
      return Room::kWoken;
    }
    if (r > 0 && pfds[1].revents != 0) {
      uint64_t v;
      ssize_t n = read(room_.Get(), &v, sizeof v);
      (void)n;
    }
  }
}

void LineQueue::WakeReader() {
  if (!reader_waiting_.exchange(false, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> l(room_mu_);
  if (!room_.Valid()) return;
  uint64_t one = 1;
  ssize_t n = write(room_.Get(), &one, sizeof one);
  (void)n;
}

size_t LineQueue::TakeAll(std::vector<OutputLine>* out, bool wait) {
  // The lines taken before are done with: their bytes go back to the
  // reader, who may wait for them (seq_cst, paired with WaitForRoom).
  if (freed_.load(std::memory_order_relaxed) != held_end_) {
    freed_.store(held_end_, std::memory_order_seq_cst);
    if (reader_waiting_.load(std::memory_order_seq_cst)) WakeReader();
  }
  const uint64_t taken = taken_.load(std::memory_order_relaxed);
  uint64_t tail = 0;
  int spins = 0;
  for (;;) {
    const uint64_t t = tail_.load(std::memory_order_acquire);
    tail = t & ~kClosed;
    if (tail > taken) break;
    if (t & kClosed) return 0;
    if (spins++ < kSpins) {
      CpuRelax();
      continue;
    }
    if (!wait) return 0;
    sleeping_.store(true, std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_seq_cst) == t) tail_.wait(t, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
    spins = 0;
  }
  const size_t n = static_cast<size_t>(tail - taken);
  if (out->size() < cap_) out->resize(cap_);
  for (size_t i = 0; i < n; ++i) {
    const Slot& slot = ring_[(taken + i) % ring_size_];
    (*out)[i] = OutputLine{slot.stream, std::string_view(slot.data, slot.len)};
  }
  held_end_ = ring_[(tail - 1) % ring_size_].arena_end;
  // The queue is empty now: wake a reader that waits for room (seq_cst,
  // paired with WaitForRoom; once per take, not per line). The slots taken
  // stay untouched: the reader stages at most cap_ lines ahead of taken_.
  taken_.store(tail, std::memory_order_seq_cst);
  if (reader_waiting_.load(std::memory_order_seq_cst)) WakeReader();
  return n;
}

void LineQueue::Close() {
  tail_.fetch_or(kClosed, std::memory_order_seq_cst);
  tail_.notify_all();
  WakeReader();
}

void LineQueue::ReleaseRoom() {
  std::lock_guard<std::mutex> l(room_mu_);
  room_.Reset();
}

size_t LineQueue::Len() const {
  uint64_t tail = tail_.load(std::memory_order_acquire) & ~kClosed;
  return static_cast<size_t>(tail - taken_.load(std::memory_order_acquire));
}

// ---- pipes ----

Result<CapturePipes> MakeCapturePipes() {
  CapturePipes p;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("%w: stdout pipe: %w", ErrSpawnFailed(), SysError("pipe", errno));
  }
  p.out_r.Reset(fds[0]);
  p.out_w.Reset(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("%w: stderr pipe: %w", ErrSpawnFailed(), SysError("pipe", errno));
  }
  p.err_r.Reset(fds[0]);
  p.err_w.Reset(fds[1]);
  for (const UniqueFd* fd : {&p.out_r, &p.err_r}) (void)fcntl(fd->Get(), F_SETPIPE_SZ, kPipeSize);
  return p;
}

// ---- Capture ----

Capture::Capture(UniqueFd out_r, UniqueFd err_r)
    : out_r_(std::move(out_r)), err_r_(std::move(err_r)), queue_(std::make_shared<LineQueue>()) {}

Capture::~Capture() { StopReaders(); }

Error Capture::StartReader(const Context& ctx, std::string id, ReaderOptions opts) {
  // The reader reads ahead without waiting (ReadLoop). Only these read ends
  // change: the child's write ends are descriptions of their own.
  for (const UniqueFd* fd : {&out_r_, &err_r_}) {
    if (!fd->Valid()) continue;
    const int fl = fcntl(fd->Get(), F_GETFL);
    if (fl >= 0) fcntl(fd->Get(), F_SETFL, fl | O_NONBLOCK);
  }
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) {
    readers_done_.Fire();
    return SysError("eventfd", errno);
  }
  if (PipeWatch* watch = std::exchange(opts.watch, nullptr)) {
    const int fds[2] = {out_r_.Get(), err_r_.Get()};
    Result<uint64_t> watched = watch->Add(fds, [this, ctx, id, opts] {
      if (Error err = LaunchReader(ctx, id, opts)) {
        quillet::FromContext(ctx).Errorf("process %s: %v", id, err);
      }
    });
    if (watched.ok()) {
      std::lock_guard<std::mutex> l(stop_mu_);
      watch_ = watch;
      watch_id_ = *watched;
      return Error();
    }
    // Without the watch the reader starts at once.
  }
  return LaunchReader(ctx, std::move(id), std::move(opts));
}

Error Capture::LaunchReader(const Context& ctx, std::string id, ReaderOptions opts) {
  try {
    reader_ = std::jthread([this, ctx, id = std::move(id), opts = std::move(opts)]() mutable {
      ReadLoop(ctx, std::move(id), std::move(opts));
    });
  } catch (const std::exception& e) {
    readers_done_.Fire();
    return Errorf("start output reader: %s", e.what());
  }
  return Error();
}

bool Capture::WaitReaders(Duration d) { return readers_done_.WaitFor(d); }

void Capture::StopReaders() {
  std::lock_guard<std::mutex> l(stop_mu_);
  if (PipeWatch* watch = std::exchange(watch_, nullptr)) {
    // Removed before it woke: no reader will ever read these pipes.
    if (watch->Remove(watch_id_)) readers_done_.Fire();
  }
  if (reader_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(wake_.Get(), &one, sizeof one);
    (void)n;
    reader_.join();
  }
  out_r_.Reset();
  err_r_.Reset();
  // The reader is gone: a record kept for its group holds no descriptor.
  wake_.Reset();
  queue_->ReleaseRoom();
}

void Capture::ReadLoop(Context ctx, std::string id, ReaderOptions opts) {
  const long cap = opts.cap;
  const Duration room_wait = opts.room_wait;
  HandlerStarter start_handler = std::move(opts.start_handler);
  try {
    quillet::Entry log = quillet::FromContext(ctx);
    struct Stream {
      const char* name;
      int fd;
      LineSplitter split;
      bool open;
      bool warned;       // the truncation warning was logged
      bool drop_warned;  // the drop warning of the current burst was logged
    };
    Stream streams[2] = {{kStdout, out_r_.Get(), LineSplitter(cap), out_r_.Valid(), false, false},
                         {kStderr, err_r_.Get(), LineSplitter(cap), err_r_.Valid(), false, false}};
    std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
    // Read-ahead: when the queue is full in the middle of a chunk, the next
    // chunk of the same stream is read (without waiting) before the reader
    // waits for room. The pipe's copy then overlaps the handler's work,
    // instead of the handler running dry while the reader is in read(2).
    // One chunk ahead at most, delivered right after the current one.
    std::unique_ptr<char[]> ahead(new char[kReadBufferSize]);
    size_t ahead_len = 0;
    Stream* reading = nullptr;  // the stream whose chunk is being delivered
    // dropping: the queue has had no room for room_wait, so lines are dropped
    // without waiting until one fits again. abandoned: exit handling woke
    // the reader out of its wait for room; the rest is dropped.
    bool dropping = false;
    bool abandoned = false;

    // Hands one line to the queue, waiting for room while the handler makes
    // progress.
    auto push = [&](Stream& s, std::string_view line, std::string* owned) {
      if (start_handler) {
        if (Error err = std::exchange(start_handler, nullptr)()) {
          log.Errorf("process %s: %v", id, err);
        }
      }
      for (;;) {
        // Once exit handling has given up on this reader, what it still
        // holds is dropped, even where a line would fit: the lines kept stay
        // a prefix of the output, without a gap.
        if (!abandoned && queue_->TryPush(s.name, line, owned)) {
          if (dropping) {
            dropping = false;
            for (Stream& t : streams) t.drop_warned = false;
          }
          return;
        }
        if (dropping || abandoned) break;
        if (&s == reading && ahead_len == 0) {
          // What is staged is the handler's to take meanwhile. The read end
          // is non-blocking; end of file and errors show up again at the
          // next read of the main loop.
          queue_->Publish();
          ssize_t got = read(s.fd, ahead.get(), kReadBufferSize);
          if (got > 0) ahead_len = static_cast<size_t>(got);
        }
        LineQueue::Room room = queue_->WaitForRoom(wake_.Get(), DeadlineAfter(room_wait));
        if (room == LineQueue::Room::kRoom) continue;
        if (room == LineQueue::Room::kTimeout) {
          dropping = true;
        } else {
          abandoned = true;
        }
      }
      if (!s.drop_warned) {
        s.drop_warned = true;
        log.Warnf("process %s: output handler queue full; dropping %s output", id, s.name);
      }
    };

    auto deliver = [&](Stream& s, auto&& feed) {
      bool truncated = false;
      feed([&](std::string_view line, bool cut, std::string* owned) {
        if (cut && !s.warned) {
          s.warned = true;
          truncated = true;
        }
        push(s, line, owned);
      });
      queue_->Publish();
      if (truncated) {
        log.Warnf("process %s: %s line exceeded %d bytes, truncated", id, s.name, s.split.cap());
      }
    };
    auto finish = [&](Stream& s) {
      deliver(s, [&](auto&& emit) { s.split.Finish(emit); });
      s.open = false;
    };

    bool woken = false;
    while (!woken && (streams[0].open || streams[1].open)) {
      pollfd pfds[3];
      Stream* owner[3] = {nullptr, nullptr, nullptr};
      nfds_t n = 0;
      for (Stream& s : streams) {
        if (!s.open) continue;
        owner[n] = &s;
        pfds[n++] = {s.fd, POLLIN, 0};
      }
      pfds[n++] = {wake_.Get(), POLLIN, 0};
      int r = poll(pfds, n, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        Error err = SysError("poll", errno);
        for (Stream& s : streams) {
          if (!s.open) continue;
          finish(s);
          log.Debugf("process %s: %s read error: %v", id, s.name, err);
        }
        break;
      }
      if (pfds[n - 1].revents != 0) {
        woken = true;
        break;
      }
      for (nfds_t i = 0; i + 1 < n; ++i) {
        if (pfds[i].revents == 0) continue;
        Stream& s = *owner[i];
        ssize_t got = read(s.fd, buf.get(), kReadBufferSize);
        if (got > 0) {
          reading = &s;
          size_t len = static_cast<size_t>(got);
          for (;;) {
            deliver(s, [&](auto&& emit) { s.split.Feed(buf.get(), len, emit); });
            if (ahead_len == 0) break;
            std::swap(buf, ahead);
            len = std::exchange(ahead_len, 0);
          }
          reading = nullptr;
        } else if (got == 0) {
          finish(s);
        } else if (errno != EINTR && errno != EAGAIN) {
          Error err = Errorf("read bounded line fragment: %w", SysError("read", errno));
          finish(s);
          log.Debugf("process %s: %s read error: %v", id, s.name, err);
        }
      }
    }
    if (woken) {
      // Exit handling gave up waiting for end of file (a descendant still
      // holds a pipe open): what was collected of a last line still counts.
      for (Stream& s : streams) {
        if (!s.open) continue;
        finish(s);
        log.Debugf("process %s: %s read error: %v", id, s.name, ErrOutputPipeClosed());
      }
    }
  } catch (...) {
    // Allocation failure is the only way here; the capture simply ends.
  }
  readers_done_.Fire();
}

// ---- handler ----

void RunOutputHandler(const Context& ctx, const Process& proc, LineQueue& queue,
                      const OutputHandler& handler) {
  // What the handler logs is gathered per run of queued lines and written
  // when the queue has run empty (or the batch is full), so a burst costs one
  // write per batch and no line waits longer than the queue takes to drain.
  // The lines of one take share one time stamp.
  quillet::LineBatch batch;
  std::vector<OutputLine> lines;
  for (;;) {
    size_t n = queue.TakeAll(&lines, /*wait=*/false);
    if (n == 0) {
      batch.Flush();
      n = queue.TakeAll(&lines);
      if (n == 0) break;
    }
    // The lines just taken were read within the last moments: one clock
    // read stamps them all.
    batch.Stamp();
    for (size_t i = 0; i < n; ++i) {
      OutputLine& l = lines[i];
      try {
        handler(proc, l.stream, l.line);
      } catch (const std::exception& e) {
        quillet::FromContext(ctx).Errorf("process %s: recovered panic from %s output handler: %v",
                                         proc.ID(), l.stream, std::string_view(e.what()));
      } catch (...) {
        quillet::FromContext(ctx).Errorf("process %s: recovered panic from %s output handler: %v",
                                         proc.ID(), l.stream, "unknown exception");
      }
    }
  }
}

OutputHandler DefaultOutputHandler(const Context& ctx) {
  return [log = quillet::FromContext(ctx)](const Process& proc, std::string_view stream,
                                           std::string_view line) {
    // "[%s] %s" (ID, line), joined without a format pass.
    thread_local std::string prefix;
    prefix.clear();
    prefix.push_back('[');
    prefix.append(proc.ID());
    prefix.push_back(']');
    prefix.push_back(' ');
    log.Joined(stream == kStdout ? quillet::Level::kInfo : quillet::Level::kWarn, prefix, line);
  };
}

}  // namespace hux::process::internal
