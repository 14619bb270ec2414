#include "process/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "quillet/logger.h"

namespace hux::process::internal {

namespace {

// Bytes asked for per read. Larger reads would save system calls on a flood,
// but they hand the queue more lines at once than a handler can take in the
// meantime, and the queue drops what it cannot hold.
constexpr size_t kReadBufferSize = 4096;
// Slot storage grown beyond this by a long line is given back after use.
constexpr size_t kKeepSlotCapacity = 64 * 1024;
// How long an idle handler polls before it sleeps: a few microseconds, about
// the gap between two reads of a busy pipe.
constexpr int kSpins = 200;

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

LineQueue::LineQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity), ring_(cap_ + 1) {}

bool LineQueue::Push(const char* stream, std::string_view line, std::string* owned) {
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail & kClosed) return false;
  auto full = [&] { return tail - seen_taken_ >= cap_ || tail - seen_head_ > cap_; };
  if (full()) {
    // The handler's reads of a slot happen before it advances head_ past it.
    seen_head_ = head_.load(std::memory_order_acquire);
    seen_taken_ = taken_.load(std::memory_order_acquire);
    if (full()) return false;
  }
  Slot& slot = ring_[tail % ring_.size()];
  slot.stream = stream;
  if (owned != nullptr) {
    slot.line.swap(*owned);
  } else {
    slot.line.assign(line.data(), line.size());
  }
  // seq_cst with the handler's sleeping_ store and tail_ load: either it
  // sees this line, or this sees it asleep and wakes it.
  tail_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) tail_.notify_one();
  return true;
}

bool LineQueue::Take(const char** stream, std::string_view* line) {
  uint64_t taken = taken_.load(std::memory_order_relaxed);
  int spins = 0;
  while (taken >= seen_tail_) {
    uint64_t tail = tail_.load(std::memory_order_acquire);
    seen_tail_ = tail & ~kClosed;
    if (taken < seen_tail_) break;
    if (tail & kClosed) return false;
    if (spins++ < kSpins) {
      CpuRelax();
      continue;
    }
    sleeping_.store(true, std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_seq_cst) == tail) tail_.wait(tail, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
    spins = 0;
  }
  Slot& slot = ring_[taken % ring_.size()];
  *stream = slot.stream;
  *line = slot.line;
  taken_.store(taken + 1, std::memory_order_release);
  return true;
}

void LineQueue::Release() {
  uint64_t head = head_.load(std::memory_order_relaxed);
  if (head == taken_.load(std::memory_order_relaxed)) return;
  Slot& slot = ring_[head % ring_.size()];
  if (slot.line.capacity() > kKeepSlotCapacity) std::string().swap(slot.line);
  head_.store(head + 1, std::memory_order_release);
}

void LineQueue::Close() {
  tail_.fetch_or(kClosed, std::memory_order_seq_cst);
  tail_.notify_all();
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
  return p;
}

// ---- Capture ----

Capture::Capture(UniqueFd out_r, UniqueFd err_r)
    : out_r_(std::move(out_r)), err_r_(std::move(err_r)), queue_(std::make_shared<LineQueue>()) {}

Capture::~Capture() { StopReaders(); }

Error Capture::StartReader(const Context& ctx, std::string id, long cap) {
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) {
    readers_done_.Fire();
    return SysError("eventfd", errno);
  }
  try {
    reader_ = std::jthread([this, ctx, id = std::move(id), cap] { ReadLoop(ctx, id, cap); });
  } catch (const std::exception& e) {
    readers_done_.Fire();
    return Errorf("start output reader: %s", e.what());
  }
  return Error();
}

bool Capture::WaitReaders(Duration d) { return readers_done_.WaitFor(d); }

void Capture::StopReaders() {
  std::lock_guard<std::mutex> l(stop_mu_);
  if (reader_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(wake_.Get(), &one, sizeof one);
    (void)n;
    reader_.join();
  }
  out_r_.Reset();
  err_r_.Reset();
  wake_.Reset();  // the reader is gone: a record kept for its group holds no descriptor
}

void Capture::ReadLoop(Context ctx, std::string id, long cap) {
  try {
    quillet::Entry log = quillet::FromContext(ctx);
    struct Stream {
      const char* name;
      int fd;
      LineSplitter split;
      bool open;
      bool warned;
    };
    Stream streams[2] = {{kStdout, out_r_.Get(), LineSplitter(cap), out_r_.Valid(), false},
                         {kStderr, err_r_.Get(), LineSplitter(cap), err_r_.Valid(), false}};
    std::unique_ptr<char[]> buf(new char[kReadBufferSize]);

    // Hands lines to the queue under one lock; logs what the batch dropped or
    // cut only after the lock is released.
    auto deliver = [&](Stream& s, auto&& feed) {
      size_t dropped = 0;
      bool truncated = false;
      {
        LineQueue::Batch batch(queue_.get());
        feed([&](std::string_view line, bool cut, std::string* owned) {
          if (cut && !s.warned) {
            s.warned = true;
            truncated = true;
          }
          if (!batch.Push(s.name, line, owned)) ++dropped;
        });
      }
      if (truncated) {
        log.Warnf("process %s: %s line exceeded %d bytes, truncated", id, s.name, s.split.cap());
      }
      // One line per read that dropped output, not one per dropped line: a
      // flood must not turn into a write(2) per line of the daemon's log.
      if (dropped > 0) {
        log.Warnf("process %s: output handler queue full; dropping %s output", id, s.name);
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
          deliver(s, [&](auto&& emit) { s.split.Feed(buf.get(), static_cast<size_t>(got), emit); });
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
  const char* stream = nullptr;
  std::string_view line;
  while (queue.Take(&stream, &line)) {
    try {
      handler(proc, stream, line);
    } catch (const std::exception& e) {
      quillet::FromContext(ctx).Errorf("process %s: recovered panic from %s output handler: %v",
                                       proc.ID(), stream, std::string_view(e.what()));
    } catch (...) {
      quillet::FromContext(ctx).Errorf("process %s: recovered panic from %s output handler: %v",
                                       proc.ID(), stream, "unknown exception");
    }
    queue.Release();
  }
}

OutputHandler DefaultOutputHandler(const Context& ctx) {
  return [log = quillet::FromContext(ctx)](const Process& proc, std::string_view stream,
                                           std::string_view line) {
    if (stream == kStdout) {
      log.Infof("[%s] %s", proc.ID(), line);
    } else {
      log.Warnf("[%s] %s", proc.ID(), line);
    }
  };
}

}  // namespace hux::process::internal
