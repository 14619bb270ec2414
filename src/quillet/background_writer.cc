#include "quillet/background_writer.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "base/format.h"
#include "quillet/formatter.h"

namespace quillet {

namespace {

// Own lines are gathered into chunks of about this size, so a burst of them
// costs a write per chunk rather than one per line.
constexpr size_t kOwnChunkBytes = 64 * 1024;
// After a backlog at least this large (and at least the bound of kept
// lines: a log that held its writers back) has been written out, the heap
// is trimmed.
constexpr size_t kTrimAfterBytes = 1024 * 1024;

// Set on the writer's own thread. Elsewhere (a caller that writes itself
// because no thread could be made) mu_ is held around the write.
thread_local bool on_writer_thread = false;

// Emptied batches kept for WriteKept to reuse.
constexpr size_t kSpareBatches = 2;
// A kept batch at least this large changes hands instead of being copied.
constexpr size_t kSwapBytes = 256 * 1024;

uint64_t CountLines(std::string_view data) {
  const auto n = static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
  return n > 0 || data.empty() ? n : 1;
}

int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

BackgroundWriter::BackgroundWriter(int fd, Options opts)
    : fd_(fd), sink_(SinkOf(fd)), opts_(opts), room_fd_(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (own_queued_ + data.size() > opts_.own_bytes) {
    const uint64_t n = CountLines(data);
    lost_ += n;
    unreported_ += n;
    return;
  }
  WorkArrivesLocked();
  if (queue_.empty() || queue_.back().kept || queue_.back().report ||
      queue_.back().bytes.size() >= kOwnChunkBytes) {
    queue_.emplace_back();
  }
  queue_.back().bytes.append(data);
  own_queued_ += data.size();
  StartLocked();
  WakeLocked();
}

void BackgroundWriter::WriteKept(std::string* data) {
  if (data->empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  const size_t n = data->size();
  WorkArrivesLocked();
  Chunk* last = queue_.empty() ? nullptr : &queue_.back();
  if (last != nullptr && last->kept && last->bytes.capacity() - last->bytes.size() >= n) {
    // A small batch (a round of the output loop that read little) joins
    // the one before it: the caller keeps its storage.
    last->bytes.append(*data);
    data->clear();
  } else if (n >= kSwapBytes) {
    // A large one changes hands: the caller gets emptied storage back.
    Chunk& c = queue_.emplace_back();
    c.kept = true;
    c.bytes.swap(*data);
    if (!spare_kept_.empty()) {
      data->swap(spare_kept_.back());
      spare_kept_.pop_back();
    }
  } else {
    // A small one is copied: the caller keeps its storage.
    Chunk& c = queue_.emplace_back();
    c.kept = true;
    if (!spare_kept_.empty()) {
      c.bytes.swap(spare_kept_.back());
      spare_kept_.pop_back();
    } else {
      c.bytes.reserve(std::max(n, kSwapBytes));
    }
    c.bytes.append(*data);
    data->clear();
  }
  kept_queued_ += n;
  if (kept_queued_ >= opts_.kept_bytes) SetRoomLocked(false);
  StartLocked();
  WakeLocked();
}

bool BackgroundWriter::Flush(hux::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return idle_cv_.wait_for(l, timeout, [&] { return queue_.empty() && !writing_; });
}

bool BackgroundWriter::Drain(hux::Duration stall, hux::Duration bound) {
  const hux::SteadyTime end = hux::SaturatingAdd(std::chrono::steady_clock::now(), bound);
  std::unique_lock<std::mutex> l(mu_);
  // After a give-up at the bound, the drain waits for its WARN line alone.
  bool at_bound = false;
  for (;;) {
    if (queue_.empty() && !writing_) return !at_bound;
    if (at_bound && !report_due_) return false;
    const hux::SteadyTime now = std::chrono::steady_clock::now();
    const hux::SteadyTime stalled =
        hux::SaturatingAdd(hux::SteadyTime(hux::SteadyTime::duration(progress_ns_.load())), stall);
    if (now >= stalled) {
      GiveUpLocked();
      return false;
    }
    if (!at_bound && now >= end) {
      GiveUpLocked();
      at_bound = true;
      continue;
    }
    // Woken when the queue empties or the WARN line has been written; at
    // the stall time, a write that went through meanwhile moves it on.
    idle_cv_.wait_until(l, at_bound ? stalled : std::min(stalled, end));
  }
}

void BackgroundWriter::WorkArrivesLocked() {
  if (queue_.empty() && !writing_) progress_ns_.store(NowNs());
}

void BackgroundWriter::GiveUpLocked() {
  uint64_t lines = 0, carried = 0;
  size_t own = 0, kept = 0;
  for (const Chunk& c : queue_) {
    // An earlier give-up's WARN line, not written yet: its count goes into
    // the next one.
    if (c.report) {
      carried += c.report_lines;
    } else {
      lines += CountLines(c.bytes);
    }
    (c.kept ? kept : own) += c.bytes.size();
  }
  queue_.clear();
  own_queued_ -= own;
  kept_queued_ -= kept;
  lost_ += lines;
  given_up_ += lines + carried;
  report_due_ = true;
  if (kept_queued_ < opts_.kept_bytes) SetRoomLocked(true);
  if (writing_) {
    // The thread counts what it still holds and queues the line.
    giving_up_.store(true);
  } else {
    QueueReportLocked();
  }
}

void BackgroundWriter::QueueReportLocked() {
  if (given_up_ == 0) {
    // Only the write in progress was left, which a reader that resumes gets.
    report_due_ = false;
    idle_cv_.notify_all();
    return;
  }
  Chunk c;
  c.report = true;
  c.report_lines = given_up_;
  TextFormatter().Format(
      &c.bytes, std::chrono::system_clock::now(), Level::kWarn,
      hux::Format("log: gave up on %d lines that standard error did not take", given_up_), nullptr);
  own_queued_ += c.bytes.size();
  queue_.push_front(std::move(c));
  given_up_ = 0;
  report_due_ = true;
}

size_t BackgroundWriter::KeptRoom() const {
  if (!room_fd_.Valid()) return SIZE_MAX;
  const size_t backlog = KeptBacklog();
  return backlog < opts_.kept_bytes ? opts_.kept_bytes - backlog : 0;
}

size_t BackgroundWriter::KeptBacklog() const {
  std::lock_guard<std::mutex> l(mu_);
  return kept_queued_;
}

uint64_t BackgroundWriter::Lost() const {
  std::lock_guard<std::mutex> l(mu_);
  return lost_;
}

void BackgroundWriter::WakeLocked() {
  if (waiting_) work_cv_.notify_one();
}

void BackgroundWriter::StartLocked() {
  if (started_) return;
  started_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    // No thread to be had: the caller writes, and may wait, itself.
    started_ = false;
    std::deque<Chunk> chunks;
    chunks.swap(queue_);
    for (const Chunk& c : chunks) lost_ += WriteChunk(c);
    own_queued_ = kept_queued_ = 0;
    SetRoomLocked(true);
  }
}

void BackgroundWriter::SetRoomLocked(bool room) {
  if (room_.load(std::memory_order_relaxed) == room) return;
  room_.store(room, std::memory_order_release);
  if (!room_fd_.Valid()) return;
  uint64_t v = 1;
  ssize_t n = room ? ::write(room_fd_.Get(), &v, sizeof v) : ::read(room_fd_.Get(), &v, sizeof v);
  (void)n;
}

void BackgroundWriter::Run() {
  on_writer_thread = true;
  std::unique_lock<std::mutex> l(mu_);
  std::deque<Chunk> chunks;
  size_t peak = 0;  // the largest backlog since the heap was last trimmed
  for (;;) {
    while (queue_.empty() && !stop_) {
      waiting_ = true;
      work_cv_.wait(l);
      waiting_ = false;
    }
    if (queue_.empty()) break;
    peak = std::max(peak, own_queued_ + kept_queued_);
    chunks.swap(queue_);
    writing_ = true;
    l.unlock();
    size_t own = 0, kept = 0;
    uint64_t lost = 0;       // lines a failed write lost
    uint64_t abandoned = 0;  // lines held when a give-up stopped the writes
    uint64_t carried = 0;    // the count of a WARN line of a give-up not written
    bool reported = false;   // a WARN line of a give-up was written (or failed)
    for (const Chunk& c : chunks) {
      (c.kept ? kept : own) += c.bytes.size();
      if (abandoned_) {
        (c.report ? carried : abandoned) += c.report ? c.report_lines : CountLines(c.bytes);
        continue;
      }
      const uint64_t unwritten = WriteChunk(c);
      if (c.report && !abandoned_) reported = true;
      if (!abandoned_) {
        lost += unwritten;
      } else if (c.report) {
        carried += c.report_lines;
      } else {
        abandoned += unwritten;
      }
    }
    abandoned_ = false;
    l.lock();
    writing_ = false;
    own_queued_ -= own;
    kept_queued_ -= kept;
    lost_ += lost + abandoned;
    unreported_ += lost;
    for (Chunk& c : chunks) {
      if (c.kept && spare_kept_.size() < kSpareBatches) {
        c.bytes.clear();
        spare_kept_.push_back(std::move(c.bytes));
      }
    }
    chunks.clear();
    if (kept_queued_ < opts_.kept_bytes) SetRoomLocked(true);
    if (reported) {
      report_due_ = false;
      idle_cv_.notify_all();
    }
    if (giving_up_.load()) {
      // A drain gave up while these were written: the next write says so.
      giving_up_.store(false);
      given_up_ += abandoned + carried;
      QueueReportLocked();
    }
    if (!queue_.empty()) continue;
    if (unreported_ > 0 && lost == 0) {
      // The log has drained: say what it lost meanwhile, past the bound if
      // need be (it is one line).
      Chunk& c = queue_.emplace_back();
      TextFormatter().Format(
          &c.bytes, std::chrono::system_clock::now(), Level::kWarn,
          hux::Format("log: dropped %d lines while standard error could not take them",
                      unreported_),
          nullptr);
      own_queued_ += c.bytes.size();
      unreported_ = 0;
      continue;
    }
    idle_cv_.notify_all();
    if (peak >= std::max(kTrimAfterBytes, opts_.kept_bytes)) {
      // A backlog has drained: the memory it took goes back to the system
      // instead of staying with the allocator until the next one.
      peak = 0;
      l.unlock();
      malloc_trim(0);
      l.lock();
    }
  }
  idle_cv_.notify_all();
}

uint64_t BackgroundWriter::WriteChunk(const Chunk& c) {
  std::string_view data = c.bytes;
  if (mid_line_) {
    std::string_view nl = "\n";
    if (!WriteAll(&nl)) return CountLines(data);
    mid_line_ = false;
  }
  const size_t size = data.size();
  if (WriteAll(&data)) return 0;
  // What was written of the chunk ended inside a line: that line is torn,
  // and the next write has to start a fresh one.
  if (data.size() < size && data.data()[-1] != '\n') mid_line_ = true;
  return CountLines(data);
}

bool BackgroundWriter::WriteAll(std::string_view* data) {
  bool waited = false;  // for room, since the last write
  while (!data->empty()) {
    if (giving_up_.load(std::memory_order_relaxed)) {
      abandoned_ = true;
      return false;
    }
    const size_t piece = NextPiece(sink_, fd_, *data);
    if (!waited && ShortOfRoom(sink_, *data, piece)) {
      // Returns once the reader has freed a slot (at once when one is free).
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, -1);
      waited = true;
      continue;
    }
    waited = false;
    ssize_t n = ::write(fd_, data->data(), piece);
    if (n > 0) {
      progress_ns_.store(NowNs());
      data->remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking descriptor (shared with whoever set the flag): wait
      // for room as a blocking write would.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// ---- standard error ----

namespace {

BackgroundWriter* NewStderrWriter() {
  auto* w = new BackgroundWriter(STDERR_FILENO);
  // Programs that end through exit() (tests, tools) give the queue its last
  // chance there; the daemon and the client drain it themselves.
  std::atexit([] { DrainStderr(); });
  return w;
}

BackgroundWriter* StderrBackgroundWriter() {
  // Never destroyed: threads may log while the process exits.
  static BackgroundWriter* const w = NewStderrWriter();
  return w;
}

}  // namespace

const std::shared_ptr<Writer>& StderrWriter() {
  static const auto* w =
      new std::shared_ptr<Writer>(StderrBackgroundWriter(), [](Writer*) { /* never freed */ });
  return *w;
}

bool FlushStderr(hux::Duration timeout) { return StderrBackgroundWriter()->Flush(timeout); }

bool DrainStderr() { return StderrBackgroundWriter()->Drain(); }

}  // namespace quillet
