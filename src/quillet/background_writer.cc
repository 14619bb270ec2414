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
// After a backlog at least this large (and at least the ceiling of kept
// lines: a log that held its writers back) has been written out, the heap
// is trimmed.
constexpr size_t kTrimAfterBytes = 1024 * 1024;

// Emptied batches kept for WriteKept to reuse.
constexpr size_t kSpareBatches = 2;
// A kept batch at least this large changes hands instead of being copied.
constexpr size_t kSwapBytes = 256 * 1024;

uint64_t CountLines(std::string_view data) {
  const auto n = static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
  return n > 0 || data.empty() ? n : 1;
}

int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string WarnLine(const std::string& message) {
  std::string out;
  TextFormatter().Format(&out, std::chrono::system_clock::now(), Level::kWarn, message, nullptr);
  return out;
}

}  // namespace

BackgroundWriter::BackgroundWriter(int fd, Options opts)
    : fd_(fd),
      sink_(SinkOf(fd)),
      opts_(opts),
      room_fd_(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)),
      pace_(opts.pace_window) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::Write(std::string_view data) {
  WriteBounded(Kind::kOwn, opts_.own_bytes, &unreported_, data);
}

void BackgroundWriter::WriteRelayed(std::string_view data) {
  WriteBounded(Kind::kRelayed, opts_.relayed_bytes, &unreported_relayed_, data);
}

void BackgroundWriter::WriteBounded(Kind kind, size_t bound, uint64_t* unreported,
                                    std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (queued_[static_cast<int>(kind)] + data.size() > bound) {
    const uint64_t n = CountLines(data);
    lost_ += n;
    *unreported += n;
    return;
  }
  AppendLocked(kind, data);
}

void BackgroundWriter::WriteVital(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  // Counts not yet said, a relayed one still waiting for its second among
  // them, come before the program's last lines: the log may drain only
  // after its last line.
  QueueRelayedReportLocked(0);
  if (unreported_ > 0) QueueDroppedCountsLocked(/*own=*/true, /*relayed=*/false);
  AppendLocked(Kind::kVital, data);
}

bool BackgroundWriter::QueueRelayedReportLocked(int64_t now_ns) {
  if (unreported_relayed_ == 0) return false;
  const int64_t every = std::chrono::nanoseconds(kRelayedReportEvery).count();
  if (now_ns != 0 && relayed_reported_ns_ != 0 && now_ns - relayed_reported_ns_ < every) {
    return false;
  }
  QueueDroppedCountsLocked(/*own=*/false, /*relayed=*/true);
  return true;
}

void BackgroundWriter::AppendLocked(Kind kind, std::string_view data) {
  WorkArrivesLocked();
  if (queue_.empty() || queue_.back().kind != kind ||
      queue_.back().bytes.size() >= kOwnChunkBytes) {
    queue_.emplace_back().kind = kind;
  }
  queue_.back().bytes.append(data);
  queued_[static_cast<int>(kind)] += data.size();
  StartLocked();
  WakeLocked();
}

void BackgroundWriter::WriteCount(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  AppendLocked(Kind::kCount, data);
}

void BackgroundWriter::WriteKept(std::string* data) {
  if (data->empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  const size_t n = data->size();
  WorkArrivesLocked();
  Chunk* last = queue_.empty() ? nullptr : &queue_.back();
  if (last != nullptr && last->kind == Kind::kKept &&
      last->bytes.capacity() - last->bytes.size() >= n) {
    // A small batch (a round of the output loop that read little) joins
    // the one before it: the caller keeps its storage.
    last->bytes.append(*data);
    data->clear();
  } else if (n >= kSwapBytes) {
    // A large one changes hands: the caller gets emptied storage back.
    Chunk& c = queue_.emplace_back();
    c.kind = Kind::kKept;
    c.bytes.swap(*data);
    if (!spare_kept_.empty()) {
      data->swap(spare_kept_.back());
      spare_kept_.pop_back();
    }
  } else {
    // A small one is copied: the caller keeps its storage.
    Chunk& c = queue_.emplace_back();
    c.kind = Kind::kKept;
    if (!spare_kept_.empty()) {
      c.bytes.swap(spare_kept_.back());
      spare_kept_.pop_back();
    } else {
      c.bytes.reserve(std::max(n, kSwapBytes));
    }
    c.bytes.append(*data);
    data->clear();
  }
  queued_[static_cast<int>(Kind::kKept)] += n;
  UpdateRoomLocked(NowNs());
  StartLocked();
  WakeLocked();
}

bool BackgroundWriter::Flush(hux::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return idle_cv_.wait_for(l, timeout, [&] { return queue_.empty() && !writing_; });
}

bool BackgroundWriter::Drain(const EndDeadline& end, hux::Duration stall) {
  std::unique_lock<std::mutex> l(mu_);
  // From here on every count goes ahead of what is queued, so that none
  // follows the program's last line.
  ending_ = true;
  struct Ended {
    bool* ending;
    ~Ended() { *ending = false; }
  } ended{&ending_};
  QueueDroppedCountsLocked();
  // After the give-up at the deadline, the drain waits for the chunks queued
  // then (the counts and the reserve), not for lines that other threads go
  // on logging.
  bool gave_up = false;
  uint64_t done_at = 0;
  for (;;) {
    if (queue_.empty() && !writing_) return !gave_up;
    if (gave_up && chunks_done_ >= done_at) return false;
    const hux::SteadyTime now = std::chrono::steady_clock::now();
    const hux::SteadyTime stalled =
        hux::SaturatingAdd(hux::SteadyTime(hux::SteadyTime::duration(progress_ns_.load())), stall);
    if (now >= stalled) {
      GiveUpLocked(false);
      return false;
    }
    if (!gave_up && now >= end.at()) {
      GiveUpAtDeadlineLocked(EndDeadline::kReserveBytes);
      // Counting and freeing a large backlog takes time in which the writer
      // could not write: the stall counts from the give-up's end.
      progress_ns_.store(std::max(progress_ns_.load(), NowNs()));
      gave_up = true;
      done_at = chunks_done_ + queue_.size() + (writing_ ? 1 : 0);
      continue;
    }
    // Woken whenever a chunk has been written; at the stall time, a write
    // that went through meanwhile moves it on.
    idle_cv_.wait_until(l, gave_up ? stalled : std::min(stalled, end.at()));
  }
}

void BackgroundWriter::GiveUpAllButVital() {
  std::lock_guard<std::mutex> l(mu_);
  GiveUpLocked(true);
}

void BackgroundWriter::GiveUpAtDeadlineLocked(size_t reserve) {
  // The newest vital lines that fit in the reserve stay; everything older,
  // and every other kind, goes. Counts stay.
  size_t keep = reserve;
  uint64_t lines = 0;
  for (auto it = queue_.end(); it != queue_.begin();) {
    --it;
    if (it->kind == Kind::kReport || it->kind == Kind::kCount) continue;
    std::string& b = it->bytes;
    if (it->kind == Kind::kVital && keep > 0) {
      if (b.size() <= keep) {
        keep -= b.size();
        continue;
      }
      // The kept part begins with a whole line.
      const size_t cut = b.size() - keep;
      size_t from = cut;
      if (b[cut - 1] != '\n') {
        const size_t nl = b.find('\n', cut);
        from = nl == std::string::npos ? b.size() : nl + 1;
      }
      keep = 0;
      lines += CountLines(std::string_view(b).substr(0, from));
      TakenLocked(it->kind, from);
      b.erase(0, from);
      if (!b.empty()) continue;
    } else {
      lines += CountLines(b);
      TakenLocked(it->kind, b.size());
    }
    it = queue_.erase(it);
  }
  lost_ += lines;
  // What is left of the chunk being written stays when the reserve covers
  // it too: the program's last line may be in it.
  const bool stop_current = writing_ && writing_kind_ != Kind::kReport &&
                            writing_kind_ != Kind::kCount &&
                            !(writing_kind_ == Kind::kVital && writing_left_ <= keep);
  if (stop_current) giving_up_.store(true);
  if (lines > 0 || stop_current) GivenUpLocked(lines);
  QueueDroppedCountsLocked();
  UpdateRoomLocked(NowNs());
}

void BackgroundWriter::QueueDroppedCountsLocked(bool own, bool relayed) {
  std::string lines;
  if (own && unreported_ > 0) {
    lines += WarnLine(
        hux::Format("log: dropped %d lines while standard error could not take them", unreported_));
    unreported_ = 0;
  }
  if (relayed && unreported_relayed_ > 0) {
    lines += WarnLine(hux::Format(
        "log: dropped %d relayed syslog and hook lines while standard error could not take them",
        unreported_relayed_));
    unreported_relayed_ = 0;
    relayed_reported_ns_ = NowNs();
  }
  if (lines.empty()) return;
  Chunk c;
  c.kind = Kind::kCount;
  c.bytes = std::move(lines);
  queued_[static_cast<int>(Kind::kCount)] += c.bytes.size();
  if (ending_) {
    queue_.push_front(std::move(c));
  } else {
    queue_.push_back(std::move(c));
  }
  StartLocked();
  WakeLocked();
}

void BackgroundWriter::WorkArrivesLocked() {
  if (queue_.empty() && !writing_) progress_ns_.store(NowNs());
}

void BackgroundWriter::GiveUpLocked(bool keep_vital) {
  uint64_t lines = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // An earlier give-up's WARN line stays: it counts what that one gave
    // up on, and this one's count joins it.
    if (!GivenUp(it->kind, keep_vital)) {
      ++it;
      continue;
    }
    lines += CountLines(it->bytes);
    TakenLocked(it->kind, it->bytes.size());
    it = queue_.erase(it);
  }
  lost_ += lines;
  const bool stop_current = writing_ && GivenUp(writing_kind_, keep_vital);
  // The thread counts what it still holds of the chunk into the WARN line.
  if (stop_current) giving_up_.store(true);
  if (lines > 0 || stop_current) GivenUpLocked(lines);
  UpdateRoomLocked(NowNs());
}

bool BackgroundWriter::GivenUp(Kind kind, bool keep_vital) {
  return kind != Kind::kReport && kind != Kind::kCount && !(keep_vital && kind == Kind::kVital);
}

void BackgroundWriter::GivenUpLocked(uint64_t lines) {
  if (queue_.empty() || queue_.front().kind != Kind::kReport) {
    queue_.emplace_front().kind = Kind::kReport;
  }
  queue_.front().report_lines += lines;
  WakeLocked();
}

size_t BackgroundWriter::KeptBoundLocked(int64_t now_ns) const {
  const size_t floor = std::min(opts_.kept_floor, opts_.kept_bytes);
  const uint64_t taken = pace_.Taken(now_ns);
  return static_cast<size_t>(std::clamp<uint64_t>(taken, floor, opts_.kept_bytes));
}

void BackgroundWriter::UpdateRoomLocked(int64_t now_ns) {
  const size_t kept = queued_[static_cast<int>(Kind::kKept)];
  if (room_.load(std::memory_order_relaxed)) {
    if (kept >= KeptBoundLocked(now_ns)) SetRoomLocked(false);
  } else {
    const size_t bound = KeptBoundLocked(now_ns);
    if (kept <= bound - bound / 8) SetRoomLocked(true);
  }
}

size_t BackgroundWriter::KeptRoom() const {
  if (!room_fd_.Valid()) return SIZE_MAX;
  std::lock_guard<std::mutex> l(mu_);
  if (!room_.load(std::memory_order_relaxed)) return 0;
  const size_t bound = KeptBoundLocked(NowNs());
  const size_t kept = queued_[static_cast<int>(Kind::kKept)];
  return kept < bound ? bound - kept : 0;
}

size_t BackgroundWriter::KeptBacklog() const {
  std::lock_guard<std::mutex> l(mu_);
  return queued_[static_cast<int>(Kind::kKept)];
}

size_t BackgroundWriter::KeptBound() const {
  std::lock_guard<std::mutex> l(mu_);
  return KeptBoundLocked(NowNs());
}

uint64_t BackgroundWriter::Lost() const {
  std::lock_guard<std::mutex> l(mu_);
  return lost_;
}

size_t BackgroundWriter::BacklogLocked() const {
  size_t n = 0;
  for (size_t q : queued_) n += q;
  return n;
}

void BackgroundWriter::TakenLocked(Kind kind, size_t n) {
  size_t& q = queued_[static_cast<int>(kind)];
  q -= std::min(q, n);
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
    for (Chunk& c : chunks) {
      if (c.kind == Kind::kReport) {
        c.bytes = WarnLine(hux::Format("log: gave up on %d lines that standard error did not take",
                                       c.report_lines));
      }
      lost_ += WriteChunk(c, nullptr);
    }
    for (size_t& q : queued_) q = 0;
    UpdateRoomLocked(NowNs());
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
  std::unique_lock<std::mutex> l(mu_);
  size_t peak = 0;  // the largest backlog since the heap was last trimmed
  for (;;) {
    while (queue_.empty() && !stop_) {
      // A count of dropped relayed lines waits for its second, and no more.
      if (QueueRelayedReportLocked(NowNs())) break;
      waiting_ = true;
      if (unreported_relayed_ > 0) {
        work_cv_.wait_until(l, std::chrono::steady_clock::time_point(
                                   std::chrono::nanoseconds(relayed_reported_ns_)) +
                                   kRelayedReportEvery);
      } else {
        work_cv_.wait(l);
      }
      waiting_ = false;
    }
    if (queue_.empty()) QueueRelayedReportLocked(0);
    if (queue_.empty()) break;
    peak = std::max(peak, BacklogLocked());
    Chunk c = std::move(queue_.front());
    queue_.pop_front();
    if (c.kind == Kind::kReport) {
      if (c.report_lines == 0) {
        // Only the write in progress was left, and it went through.
        ++chunks_done_;
        idle_cv_.notify_all();
        continue;
      }
      c.bytes = WarnLine(
          hux::Format("log: gave up on %d lines that standard error did not take", c.report_lines));
    }
    writing_ = true;
    writing_kind_ = c.kind;
    writing_left_ = c.bytes.size();
    l.unlock();
    const uint64_t unwritten = WriteChunk(c, &l);
    l.lock();
    writing_ = false;
    TakenLocked(c.kind, writing_left_);
    writing_left_ = 0;
    ++chunks_done_;
    lost_ += unwritten;
    if (abandoned_) {
      abandoned_ = false;
      GivenUpLocked(unwritten);
    } else {
      unreported_ += unwritten;
    }
    giving_up_.store(false);
    if (c.kind == Kind::kKept && spare_kept_.size() < kSpareBatches) {
      c.bytes.clear();
      spare_kept_.push_back(std::move(c.bytes));
    }
    UpdateRoomLocked(NowNs());
    idle_cv_.notify_all();
    // At the end the counts go ahead of the rest, whenever they arise.
    if (ending_ && (unreported_ > 0 || unreported_relayed_ > 0) && unwritten == 0) {
      QueueDroppedCountsLocked();
    }
    // A count of dropped relayed lines waits for its second; one of the
    // program's own lines is said once the log has drained.
    if (unwritten == 0 && QueueRelayedReportLocked(NowNs())) continue;
    if (!queue_.empty()) continue;
    if (unreported_ > 0 && unwritten == 0) {
      // The log has drained: say what it lost meanwhile, past the bound if
      // need be (a line).
      QueueDroppedCountsLocked(/*own=*/true, /*relayed=*/false);
      continue;
    }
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

uint64_t BackgroundWriter::WriteChunk(const Chunk& c, std::unique_lock<std::mutex>* l) {
  std::string_view data = c.bytes;
  if (mid_line_) {
    // Not the chunk's bytes: written as a report's, which no bound counts.
    std::string_view nl = "\n";
    if (!WriteAll(&nl, Kind::kReport, l)) return CountLines(data);
    mid_line_ = false;
  }
  const size_t size = data.size();
  if (WriteAll(&data, c.kind, l)) return 0;
  // What was written of the chunk ended inside a line: that line is torn,
  // and the next write has to start a fresh one.
  if (data.size() < size && data.data()[-1] != '\n') mid_line_ = true;
  return CountLines(data);
}

bool BackgroundWriter::WriteAll(std::string_view* data, Kind kind,
                                std::unique_lock<std::mutex>* l) {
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
      const int64_t now = NowNs();
      progress_ns_.store(now);
      data->remove_prefix(static_cast<size_t>(n));
      // What the reader took: its pace, and room for kept lines as it goes.
      if (l != nullptr) l->lock();
      pace_.Add(now, static_cast<uint64_t>(n));
      if (kind != Kind::kReport) {
        writing_left_ -= std::min(writing_left_, static_cast<size_t>(n));
        TakenLocked(kind, static_cast<size_t>(n));
        UpdateRoomLocked(now);
      }
      if (l != nullptr) l->unlock();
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

bool DrainStderr(const EndDeadline& end) { return StderrBackgroundWriter()->Drain(end); }

}  // namespace quillet
