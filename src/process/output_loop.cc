#include "process/output_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/thread_start.h"
#include "quillet/count_lines.h"
#include "quillet/joined_lines.h"
#include "quillet/logger.h"

namespace hux::process::internal {

namespace {

// Events taken per epoll_wait.
constexpr int kEvents = 64;
// The log batch of a round is written once it holds this much: a round's
// turns, with their labels, mostly fit in one write.
constexpr size_t kBatchBytes = quillet::LogBudget::kLoopBatch;
// The smallest turn: a page, so that a log about to turn full does not cost
// a read per line.
constexpr size_t kMinTurnBytes = 4096;
// Held bytes beyond this much storage are given back once handed over.
constexpr size_t kKeepHeldCapacity = 16 * 1024;
// At the end's give-up, each stream's newest lines up to this much, and
// at least its last line (a program's last word), are handed over whatever
// the log's room: 1 keeps the last line alone, so that what the end adds
// for many streams of short lines stays small.
constexpr size_t kEndKeptBytes = 1;

// Milliseconds until deadline for poll(2) and epoll_wait(2), rounded up:
// -1 for none, 0 once it has passed.
int TimeoutUntil(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

uint64_t Key(uint64_t serial, int stream) { return serial << 1 | static_cast<uint64_t>(stream); }

// A read that found nothing for now: the pipe is neither at its end nor
// failed.
bool Again(ssize_t got, int err) { return got < 0 && (err == EAGAIN || err == EINTR); }

// Bytes in a pipe that nobody has read yet; 0 when that cannot be told.
size_t Unread(int fd) {
  int n = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// The lines of one chunk of a stream on their way to the capture's handler:
// a run of logged lines (which holds the logger while it lasts) or calls of
// the sink. Failures of the handler are logged once the run has let go of
// the logger, by Close.
class LineOut {
 public:
  LineOut(const LoggingOutputHandler* logged, const LineSink& sink, const char* stream_name,
          int stream)
      : sink_(sink), name_(stream_name) {
    if (logged == nullptr) return;
    use_run_ = true;
    if (logged->keep[stream]) {
      run_.emplace(logged->entry, LoggingOutputHandler::LevelOf(stream), logged->label);
      if (!run_->enabled()) run_.reset();
    }
  }

  void Put(std::string_view line) {
    if (use_run_) {
      if (!run_) return;
      try {
        run_->Add(line);
      } catch (const std::exception& e) {
        if (failure_.empty()) failure_ = e.what();
      }
      return;
    }
    try {
      sink_(name_, line);
    } catch (const std::exception& e) {
      if (failure_.empty()) failure_ = e.what();
    } catch (...) {
      if (failure_.empty()) failure_ = "unknown exception";
    }
  }

  // Ends the run; the first failure of the handler, if any.
  std::string Close() {
    run_.reset();
    return std::move(failure_);
  }

 private:
  const LineSink& sink_;
  const char* name_;
  bool use_run_ = false;
  std::optional<quillet::JoinedLines> run_;
  std::string failure_;
};

// What laying a line out in the log adds to it, besides its run's ID: the
// time, the level (with its colour) and the brackets around the label.
constexpr size_t kLaidOutBytesPerLine = 48;

// Where the newest whole lines of data that fit in keep bytes begin (at
// least its last whole line, and what follows it without a newline); 0 when
// data holds no more than that. Each line counts per_line bytes more: what
// laying it out in the log adds.
size_t NewestLinesAt(std::string_view data, size_t keep, size_t per_line = 0) {
  size_t end = data.rfind('\n');
  if (end == std::string_view::npos || end == 0) return 0;
  // The start of the last whole line, then of earlier ones while they fit.
  size_t from = data.rfind('\n', end - 1);
  from = from == std::string_view::npos ? 0 : from + 1;
  for (size_t lines = 1; from > 0 && data.size() - from + lines * per_line < keep; ++lines) {
    const size_t prev = from >= 2 ? data.rfind('\n', from - 2) : std::string_view::npos;
    const size_t start = prev == std::string_view::npos ? 0 : prev + 1;
    if (data.size() - start + (lines + 1) * per_line > keep) break;
    from = start;
  }
  return from;
}

}  // namespace

struct OutputLoop::Target {
  std::shared_ptr<RunOutput> run;  // null: nobody takes the bytes
  uint64_t limit = UINT64_MAX;     // bytes of the stream that go to run
  bool at_end = false;             // run's end in the stream is reached
};

int RunOutput::WriteFd(int s) const { return cap_ ? cap_->streams_[s].write.Get() : -1; }

OutputLoop::OutputLoop(Options opts) : opts_(opts), pipes_(opts.pipe_capacity_bytes) {}

OutputLoop::~OutputLoop() { Stop(); }

Error OutputLoop::Start(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return Error();
  if (stopped_) return Errorf("start output loop: %w", ErrnoError(ESHUTDOWN));
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  UniqueFd stop_ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep.Valid() || !stop_ep.Valid()) {
    return Errorf("start output loop: %w", SysError("epoll_create1", errno));
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Errorf("start output loop: %w", SysError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) {
    return Errorf("start output loop: %w", SysError("epoll_ctl", errno));
  }
  epoll_ = std::move(ep);
  stop_epoll_ = std::move(stop_ep);
  wake_ = std::move(wake);
  ctx_ = ctx;
  try {
    thread_ = StartThread([this] { Serve(); });
  } catch (const std::exception& e) {
    stopped_ = true;
    return Errorf("start output loop: %s", e.what());
  }
  started_ = true;
  return Error();
}

Result<std::shared_ptr<RunOutput>> OutputLoop::Attach(const Context& ctx, const std::string& owner,
                                                      std::string id, LineSink sink,
                                                      std::weak_ptr<const void> pin, long cap,
                                                      std::optional<LoggingOutputHandler> logged) {
  if (Error err = Start(ctx)) return err;
  std::shared_ptr<RunOutput> r(new RunOutput());
  r->id_ = std::move(id);
  r->ctx_ = ctx;
  // Lines that only go to the log need neither the sink nor the record: a
  // run that has exited keeps only where it ends and what it logs with.
  if (!logged) r->sink_ = std::move(sink);
  r->logged_ = std::move(logged);
  r->has_owner_ = !pin.expired();
  if (!r->logged_) r->hold_ = pin.lock();
  r->owner_ = std::move(pin);
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return Errorf("start output loop: %w", ErrnoError(ESHUTDOWN));
  std::vector<std::shared_ptr<Capture>>& pairs = owners_[owner];
  std::shared_ptr<Capture> c;
  for (const std::shared_ptr<Capture>& p : pairs) {
    std::lock_guard<std::mutex> io(p->io_mu_);
    if (!p->in_use_) {
      c = p;
      break;
    }
  }
  if (!c) {
    Result<CapturePipes> pipes = MakeCapturePipes();
    if (!pipes.ok()) {
      if (pairs.empty()) owners_.erase(owner);
      return pipes.error();
    }
    c.reset(new Capture());
    c->serial_ = next_serial_;
    c->owner_ = owner;
    c->stop_epoll_ = stop_epoll_.Get();
    c->streams_[0].fd = std::move(pipes->out_r);
    c->streams_[0].write = std::move(pipes->out_w);
    c->streams_[1].fd = std::move(pipes->err_r);
    c->streams_[1].write = std::move(pipes->err_w);
    const char* names[2] = {kStdout, kStderr};
    for (int s = 0; s < 2; ++s) {
      c->streams_[s].name = names[s];
      c->streams_[s].split = LineSplitter(cap);
      c->streams_[s].line_cap = c->streams_[s].split.cap();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = Key(c->serial_, s);
      if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, c->streams_[s].fd.Get(), &ev) != 0) {
        Error err = Errorf("watch output pipe: %w", SysError("epoll_ctl", errno));
        if (s == 1) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c->streams_[0].fd.Get(), nullptr);
        if (pairs.empty()) owners_.erase(owner);
        return err;
      }
    }
    for (Capture::Stream& st : c->streams_) st.pipe_size = pipes_.Add(st.fd.Get());
    ++next_serial_;
    captures_.emplace(c->serial_, c);
    line_share_.store(quillet::LogBudget::LineShare(2 * captures_.size()),
                      std::memory_order_relaxed);
    pairs.push_back(c);
  }
  bool ended_earlier = false;
  {
    std::lock_guard<std::mutex> io(c->io_mu_);
    c->in_use_ = true;
    // The run begins where the pipe stands: what is in it is earlier runs'.
    for (int s = 0; s < 2; ++s) {
      const Capture::Stream& st = c->streams_[s];
      r->start_[s] = st.read_total + Unread(st.fd.Get());
    }
    // A stopped run whose group still lived ends here at the latest.
    for (const std::shared_ptr<RunOutput>& old : c->runs_) {
      if (old->end_[0] != RunOutput::kOpen) continue;
      for (int s = 0; s < 2; ++s) old->end_[s] = r->start_[s];
      to_check_.push_back(old);
      ended_earlier = true;
    }
    FoldLocked(*c);
    c->runs_.push_back(r);
  }
  r->cap_ = c;
  if (ended_earlier) Wake();
  return r;
}

bool OutputLoop::EndHereLocked(Capture& c, RunOutput& r, bool group_lives) {
  if (r.end_[0] != RunOutput::kOpen) return false;
  const bool latest = !c.runs_.empty() && c.runs_.back().get() == &r;
  if (latest) c.in_use_ = false;
  // Its stop is not done while its group lives: it ends at the group's
  // release, or where the owner's next run begins.
  if (group_lives && latest && r.stopping_) return false;
  // All that the child wrote is in the pipe now: the run ends there.
  for (int s = 0; s < 2; ++s) {
    const Capture::Stream& st = c.streams_[s];
    r.end_[s] = st.read_total + Unread(st.fd.Get());
  }
  return true;
}

void OutputLoop::EndFixed(const std::shared_ptr<RunOutput>& r) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_) return;
    to_check_.push_back(r);
  }
  Wake();
}

void OutputLoop::EndRun(const std::shared_ptr<RunOutput>& r) {
  if (!r || !r->cap_) return;
  Capture& c = *r->cap_;
  bool look;
  {
    std::lock_guard<std::mutex> io(c.io_mu_);
    // A stop's end of its group is looked at too, its end fixed or not: a
    // flooded stop is trimmed now.
    look = EndHereLocked(c, *r, false) || r->stopping_;
    r->group_ended_ = true;
    LeaveStoppingLocked(c, r);
  }
  if (look) EndFixed(r);
}

void OutputLoop::LeaderExited(const std::shared_ptr<RunOutput>& r) {
  if (!r || !r->cap_) return;
  bool fixed;
  {
    std::lock_guard<std::mutex> io(r->cap_->io_mu_);
    fixed = EndHereLocked(*r->cap_, *r, true);
  }
  if (fixed) EndFixed(r);
}

void OutputLoop::SetStoppingLocked(Capture& c, bool on) {
  if (c.stopping_ == on) return;
  c.stopping_ = on;
  for (int s = 0; s < 2; ++s) {
    const int fd = c.streams_[s].fd.Get();
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(c.serial_, s);
    (void)epoll_ctl(c.stop_epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev);
  }
}

void OutputLoop::Stopping(const std::shared_ptr<RunOutput>& r) {
  if (!r || !r->cap_) return;
  Capture& c = *r->cap_;
  std::lock_guard<std::mutex> io(c.io_mu_);
  if (r->stopping_ || r->folded_ || (r->handed_over_ && r->group_ended_)) return;
  r->stopping_ = true;
  c.stopping_runs_.push_back(r);
  SetStoppingLocked(c, true);
}

bool OutputLoop::ReadToEndLocked(const Capture& c, const RunOutput& r) {
  for (int s = 0; s < 2; ++s) {
    const Capture::Stream& st = c.streams_[s];
    if (!st.broken && (r.end_[s] == RunOutput::kOpen || st.read_total < r.end_[s])) return false;
  }
  return true;
}

void OutputLoop::LeaveStoppingLocked(Capture& c, const std::shared_ptr<RunOutput>& r) {
  // Once all of the run's output is read, what is left of it is handed over
  // from memory (counted in the budget); what follows in the pipe is a
  // leftover child's, which the log's room slows again.
  if (!r->stopping_ || !r->group_ended_ || !(r->handed_over_ || ReadToEndLocked(c, *r))) return;
  auto it = std::find(c.stopping_runs_.begin(), c.stopping_runs_.end(), r);
  if (it != c.stopping_runs_.end()) c.stopping_runs_.erase(it);
  SetStoppingLocked(c, c.ending_ || !c.stopping_runs_.empty());
}

void OutputLoop::AfterOutput(const std::shared_ptr<RunOutput>& r, std::function<void()> fn) {
  if (!fn) return;
  if (r) {
    std::lock_guard<std::mutex> l(mu_);
    RunOutput* t = r.get();
    while (t->folded_into_) t = t->folded_into_.get();
    if (!t->output_done_ && !stopped_) {
      if (t->folds_) {
        ++t->folded_lines_;
      } else {
        t->after_output_.push_back(std::move(fn));
      }
      return;
    }
  }
  fn();
}

void OutputLoop::FoldLocked(Capture& c) {
  std::deque<std::shared_ptr<RunOutput>>& runs = c.runs_;
  if (runs.size() < kWaitingRunsPerPair) return;
  const std::shared_ptr<RunOutput> newer = runs.back();
  const std::shared_ptr<RunOutput>& older = runs[runs.size() - 2];
  RunOutput& p = *newer;
  RunOutput& q = *older;
  if (p.end_[0] == RunOutput::kOpen || q.end_[0] == RunOutput::kOpen) return;
  // A stop under way, or a group that lives on, keeps its own run.
  if (p.stopping_ || q.stopping_ || !p.group_ended_ || q.output_done_) return;
  // The newer run's lines are handed over as the older one's.
  if (!p.logged_ || !q.logged_ || p.id_ != q.id_ || p.logged_->label != q.logged_->label ||
      p.logged_->keep[0] != q.logged_->keep[0] || p.logged_->keep[1] != q.logged_->keep[1]) {
    return;
  }
  // Where the older run grows, the loop has not read up to its end yet, so
  // it has not crossed it.
  for (int s = 0; s < 2; ++s) {
    if (p.end_[s] != q.end_[s] && q.end_[s] <= c.streams_[s].read_total) return;
  }
  for (int s = 0; s < 2; ++s) q.end_[s] = p.end_[s];
  if (!q.folds_) {
    q.folds_ = true;
    q.folded_lines_ += q.after_output_.size();
    q.after_output_.clear();
  }
  q.folded_lines_ += p.after_output_.size() + p.folded_lines_;
  p.after_output_.clear();
  p.folded_into_ = older;
  p.folded_ = true;
  runs.pop_back();
}

void OutputLoop::LogFolded(const RunOutput& r, uint64_t lines) {
  if (lines == 0) return;
  quillet::FromContext(r.ctx_).Warnf("log: folded the stop lines of %d runs of %s", lines, r.id_);
}

void OutputLoop::End(const quillet::EndDeadline& end) {
  hux::Signal done;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_) return;
    if (!end_done_) {
      end_done_ = hux::Signal();
      end_deadline_ = end.Leaving(quillet::EndDeadline::kWriterShare);
    }
    done = *end_done_;
    for (auto& [serial, c] : captures_) {
      std::lock_guard<std::mutex> io(c->io_mu_);
      c->ending_ = true;
      SetStoppingLocked(*c, true);
    }
  }
  Wake();
  // The loop answers once it is done; Stop answers too. A loop still busy at
  // the deadline (a handler that blocks, a machine whose cores are taken) is
  // stopped: nothing it would hand over later may follow the daemon's last
  // line.
  if (!done.WaitUntil(end.at())) Stop();
}

bool OutputLoop::HeldForLog() const {
  std::lock_guard<std::mutex> l(mu_);
  return held_;
}

size_t OutputLoop::PairsOf(const std::string& owner) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.size();
}

void OutputLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_.Get(), &one, sizeof one);
  (void)n;
}

void OutputLoop::Stop() {
  std::vector<std::shared_ptr<Capture>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    stop_.store(true);
    if (started_) Wake();
    for (auto& [serial, c] : captures_) all.push_back(c);
    if (end_done_) end_done_->Fire();
  }
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<RunOutput>> runs;
  for (const auto& c : all) {
    std::lock_guard<std::mutex> io(c->io_mu_);
    runs.insert(runs.end(), c->runs_.begin(), c->runs_.end());
    c->runs_.clear();
    c->stopping_runs_.clear();
    for (Capture::Stream& st : c->streams_) {
      if (st.fd.Valid()) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, st.fd.Get(), nullptr);
      pipes_.Remove(st.pipe_size);
      st.pipe_size = 0;
      st.fd.Reset();
      st.write.Reset();
      st.broken = true;
      // A run points back at its pair: the cycles end here.
      st.last.reset();
      st.split_owner.reset();
    }
  }
  for (const auto& r : runs) {
    std::vector<std::function<void()>> after;
    uint64_t folded_lines;
    {
      std::lock_guard<std::mutex> l(mu_);
      r->output_done_ = true;
      after.swap(r->after_output_);
      folded_lines = r->folded_lines_;
    }
    for (auto& fn : after) fn();
    LogFolded(*r, folded_lines);
    r->hold_.reset();
  }
  std::lock_guard<std::mutex> l(mu_);
  captures_.clear();
  owners_.clear();
}

// ---- the loop ----

void OutputLoop::Serve() {
  std::unique_ptr<char[]> buf;
  try {
    buf.reset(new char[opts_.read_bytes]);
  } catch (const std::exception& e) {
    quillet::FromContext(ctx_).Errorf("process: output loop: %s", e.what());
    return;
  }
  quillet::LineBatch batch(kBatchBytes);
  while (!stop_.load(std::memory_order_relaxed)) {
    try {
      Round(&batch, buf.get());
    } catch (const std::exception& e) {
      // Only an allocation can fail here: the lines of that round are lost,
      // the loop goes on (and an end asked for is still answered).
      quillet::FromContext(ctx_).Errorf("process: output loop: %s", e.what());
    }
  }
}

void OutputLoop::Round(quillet::LineBatch* batch, char* buf) {
  std::vector<std::shared_ptr<RunOutput>> to_check;
  // The end's deadline while End waits; max() otherwise.
  SteadyTime deadline = SteadyTime::max();
  {
    std::lock_guard<std::mutex> l(mu_);
    to_check.swap(to_check_);
    if (end_deadline_) deadline = *end_deadline_;
  }
  if (deadline != SteadyTime::max()) ending_ = true;
  // The lines of a round are read within moments, after the loop's last
  // wait: one clock read.
  batch->Stamp();
  // More streams share the lines in progress now: a line past its share
  // goes, cut.
  KeepLinesToShare();
  for (const auto& r : to_check) {
    TrimFloodedStops(*r->cap_, batch);
    for (int s = 0; s < 2; ++s) CrossEnds(*r->cap_, s, batch);
  }
  // Not held while the round waits for the log: a run folded into another
  // is let go of at once.
  to_check.clear();
  if (deadline != SteadyTime::max()) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (late) {
      // The writer's share of the end is all that is left: the children's
      // lines it still queues make way for the counts and last words.
      batch->GiveUpQueued();
      GiveUpAtEnd(batch, buf);
    }
    if (late || AllHandedOver()) {
      // What the end gave up on before it was done, one line per stream.
      for (const auto& c : Captures()) {
        for (Capture::Stream& st : c->streams_) LogEndCount(st, st.last.get());
      }
      batch->Flush();
      std::lock_guard<std::mutex> l(mu_);
      if (end_done_) end_done_->Fire();
      end_deadline_.reset();
      deadline = SteadyTime::max();
    }
  }

  const bool turns_wait = !turns_.empty();
  batch->Flush();
  if (turns_wait && !batch->HasRoom()) {
    HoldForLog(batch, buf, deadline);
    return;
  }
  epoll_event evs[kEvents];
  const int n = epoll_wait(epoll_.Get(), evs, kEvents, turns_wait ? 0 : TimeoutUntil(deadline));
  if (n < 0) {
    if (errno != EINTR) AwaitWake(deadline);
    return;
  }
  if (n > 0) batch->Stamp();
  std::vector<StreamRef> ready;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[i].data.u64;
      if (key == 0) continue;
      auto it = captures_.find(key >> 1);
      if (it != captures_.end()) ready.emplace_back(it->second, static_cast<int>(key & 1));
    }
  }
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 != 0) continue;
    uint64_t v;
    ssize_t r = read(wake_.Get(), &v, sizeof v);
    (void)r;
  }
  for (auto& [c, s] : ready) QueueTurn(c, s);
  ServeTurns(batch, buf);
  batch->Flush();
}

void OutputLoop::QueueTurn(const std::shared_ptr<Capture>& c, int s) {
  Capture::Stream& st = c->streams_[s];
  if (st.in_turns || (st.broken && !st.Holds())) return;
  st.in_turns = true;
  turns_.emplace_back(c, s);
}

void OutputLoop::ServeTurns(quillet::LineBatch* batch, char* buf) {
  // One turn for each stream waiting now; those with more go to the back.
  size_t turns = turns_.size();
  if (turns == 0 || !batch->HasRoom()) return;
  // A round lays out at most a batch, however much room the log has (or
  // seems to have, before the batch's first line): a round is also the
  // moment exits and new runs are seen to.
  size_t room = batch->KeptRoom();
  // Before its first line the batch knows no writer, and so no room: the
  // loop's first round lays out no more than the least room a writer
  // gives, so that the first lines after the start do not queue a whole
  // batch ahead of a slow reader (and a quiet service's line behind it).
  if (batch->laid_out() == 0 && batch->KeptBound() == SIZE_MAX) {
    room = quillet::LogBudget::kKeptFloor;
  }
  room = std::min(room, kBatchBytes);
  const size_t share = std::clamp(room / turns, kMinTurnBytes, opts_.read_bytes);
  const uint64_t laid_from = batch->laid_out();
  // The round ends once it has laid out the room: the streams not served
  // keep their place at the front for the next one.
  while (turns-- > 0 && !turns_.empty() && !stop_.load(std::memory_order_relaxed) &&
         batch->laid_out() - laid_from < room) {
    StreamRef ref = std::move(turns_.front());
    turns_.pop_front();
    auto& [c, s] = ref;
    c->streams_[s].in_turns = false;
    const uint64_t handed = batch->handed();
    if (Turn(c, s, share, batch, buf)) QueueTurn(c, s);
    // The log's writer took a batch and wants no more: the rest waits.
    if (batch->handed() != handed && !batch->HasRoom()) break;
  }
}

bool OutputLoop::Turn(const std::shared_ptr<Capture>& cp, int s, size_t share,
                      quillet::LineBatch* batch, char* buf) {
  Capture& c = *cp;
  Capture::Stream& st = c.streams_[s];
  const uint64_t laid_from = batch->laid_out();
  if (st.Holds()) {
    ConsumeHeld(c, s, Deliver(c, s, st.Held(), share, true, false, batch));
    if (st.Holds()) return true;
  }
  if (st.broken) return false;
  // The rest of the share comes from the pipe.
  const uint64_t laid = batch->laid_out() - laid_from;
  if (laid >= share) return true;
  const size_t want = std::max(share - static_cast<size_t>(laid), kMinTurnBytes);
  ssize_t got;
  int err;
  if (!ReadChunk(c, s, buf, want, &got, &err)) return false;
  if (got > 0) {
    const size_t len = static_cast<size_t>(got);
    const size_t used = Deliver(c, s, std::string_view(buf, len), want, true, false, batch);
    // What a turn does not hand over (whole lines) comes before anything
    // read later.
    if (used < len) AppendHeld(c, s, std::string_view(buf + used, len - used));
    // A full read: there is likely more, and it waits at the back.
    return st.Holds() || len == want;
  }
  return false;
}

void OutputLoop::HoldForLog(quillet::LineBatch* batch, char* buf, SteadyTime deadline) {
  const int room = batch->RoomFd();
  if (room < 0) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  lag_.HoldBegan(std::chrono::steady_clock::now());
  struct HeldUntil {
    LogLag* lag;
    ~HeldUntil() { lag->HoldEnded(std::chrono::steady_clock::now()); }
  } held_until{&lag_};
  pollfd fds[3] = {{room, POLLIN, 0}, {wake_.Get(), POLLIN, 0}, {stop_epoll_.Get(), POLLIN, 0}};
  while (!batch->HasRoom() && !stop_.load(std::memory_order_relaxed)) {
    const int n = poll(fds, 3, TimeoutUntil(deadline));
    if (n < 0 && errno != EINTR) {
      AwaitWake(deadline);
      break;
    }
    if (n == 0) break;  // the deadline: the loop's top sees to it
    // Woken for an addition, an exit or the stop: the loop's top sees to
    // it, and comes back here while the log is still full.
    if (fds[1].revents != 0) {
      uint64_t v;
      ssize_t r = read(wake_.Get(), &v, sizeof v);
      (void)r;
      break;
    }
    if (fds[2].revents != 0) ReadStopping(batch, buf);
  }
  std::lock_guard<std::mutex> l(mu_);
  held_ = false;
}

void OutputLoop::AwaitWake(SteadyTime deadline) {
  // Only a fault of ours makes epoll or poll fail (EINVAL, ENOMEM): it is
  // logged, and the loop's next round waits for the next wake-up (an exit,
  // an end, the stop) or the deadline, rather than spinning.
  quillet::FromContext(ctx_).Errorf("process: output loop: wait: %v", ErrnoError(errno));
  pollfd p{wake_.Get(), POLLIN, 0};
  (void)poll(&p, 1, TimeoutUntil(deadline));
}

void OutputLoop::ReadStopping(quillet::LineBatch* batch, char* buf) {
  epoll_event evs[kEvents];
  const int n = epoll_wait(stop_epoll_.Get(), evs, kEvents, 0);
  if (n <= 0) return;
  std::vector<StreamRef> ready;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int i = 0; i < n; ++i) {
      auto it = captures_.find(evs[i].data.u64 >> 1);
      if (it != captures_.end())
        ready.emplace_back(it->second, static_cast<int>(evs[i].data.u64 & 1));
    }
  }
  for (auto& [c, s] : ready) {
    ssize_t got;
    int err;
    if (!ReadChunk(*c, s, buf, opts_.read_bytes, &got, &err) || got <= 0) continue;
    AppendHeld(*c, s, std::string_view(buf, static_cast<size_t>(got)));
    QueueTurn(c, s);
    // After each read: what the reads of one wake-up hold together may be
    // far more than the budget.
    KeepToBudget(batch);
    TrimFloodedStops(*c, batch);
  }
}

void OutputLoop::TrimFloodedStops(Capture& c, quillet::LineBatch* batch) {
  const size_t keep = batch->KeptBound();
  if (keep == SIZE_MAX) return;
  std::vector<std::shared_ptr<RunOutput>> ended;
  {
    std::lock_guard<std::mutex> io(c.io_mu_);
    for (const auto& r : c.runs_) {
      if (r->stopping_ && !r->stop_trimmed_ && r->group_ended_ && !r->handed_over_ &&
          ReadToEndLocked(c, *r)) {
        ended.push_back(r);
      }
    }
  }
  for (const auto& r : ended) {
    r->stop_trimmed_ = true;
    for (int s = 0; s < 2; ++s) {
      // Only a stream that flooded the budget: a stop's goodbye, and what
      // a child left behind wrote meanwhile, are never given up on here.
      if (r->given_up_[s] == 0) continue;
      Capture::Stream& st = c.streams_[s];
      // Only what comes next in the stream: an earlier run's lines go first.
      const Target t = TargetOf(c, s);
      if (t.run != r || t.at_end) continue;
      const std::string_view part =
          st.Held().substr(0, static_cast<size_t>(std::min<uint64_t>(t.limit, st.HeldSize())));
      if (part.size() <= keep) continue;
      const size_t from = NewestLinesAt(part, keep, kLaidOutBytesPerLine + r->id_.size());
      if (from == 0) continue;
      GiveUpHeld(c, s, from, batch);
    }
  }
}

void OutputLoop::AppendHeld(Capture& c, int s, std::string_view data) {
  Capture::Stream& st = c.streams_[s];
  if (st.held_at > 0) {
    st.held.erase(0, st.held_at);
    st.held_at = 0;
  }
  st.held.append(data);
  held_total_ += data.size();
}

void OutputLoop::GiveUpHeld(Capture& c, int s, size_t n, quillet::LineBatch* batch) {
  const std::string_view held = c.streams_[s].Held();
  ConsumeHeld(c, s, Deliver(c, s, held.substr(0, std::min(n, held.size())), SIZE_MAX, false, true,
                            batch));
}

void OutputLoop::ConsumeHeld(Capture& c, int s, size_t n) {
  Capture::Stream& st = c.streams_[s];
  n = std::min(n, st.HeldSize());
  st.held_at += n;
  held_total_ -= n;
  if (!st.Holds()) {
    st.held.clear();
    st.held_at = 0;
    if (st.held.capacity() > kKeepHeldCapacity) std::string().swap(st.held);
  } else if (st.held.capacity() > kKeepHeldCapacity && st.HeldSize() * 4 < st.held.capacity()) {
    // Storage follows what is held, not the most it ever held: what the
    // stopping budget bounds is memory.
    std::string(st.Held()).swap(st.held);
    st.held_at = 0;
  }
}

void OutputLoop::KeepToBudget(quillet::LineBatch* batch) {
  const size_t budget = opts_.stopping_held_bytes;
  while (held_total_ > budget) {
    // The stopping stream that holds most gives up on its oldest lines.
    const std::vector<std::shared_ptr<Capture>> all = Captures();
    std::shared_ptr<Capture> most;
    int most_s = 0;
    size_t most_held = 0;
    for (const auto& c : all) {
      bool stopping;
      {
        std::lock_guard<std::mutex> io(c->io_mu_);
        stopping = c->stopping_;
      }
      if (!stopping) continue;
      for (int s = 0; s < 2; ++s) {
        if (c->streams_[s].HeldSize() > most_held) {
          most = c;
          most_s = s;
          most_held = c->streams_[s].HeldSize();
        }
      }
    }
    if (!most) return;  // what running owners hold is never given up on
    Capture::Stream& st = most->streams_[most_s];
    // Down to an eighth below the budget, so that not every read gives up;
    // at most half of the stream at a time, and never its newest line.
    std::string_view held = st.Held();
    const size_t keep_from = NewestLinesAt(held, 1);
    const size_t want = std::min({held_total_ - budget + budget / 8, most_held / 2, keep_from});
    if (want == 0) return;
    const size_t nl = held.find('\n', want - 1);
    const size_t n = nl == std::string_view::npos ? keep_from : std::min(nl + 1, keep_from);
    if (n == 0) return;
    GiveUpHeld(*most, most_s, n, batch);
  }
}

bool OutputLoop::ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err) {
  Capture::Stream& st = c.streams_[s];
  std::lock_guard<std::mutex> io(c.io_mu_);
  if (st.broken || !st.fd.Valid()) return false;
  *got = read(st.fd.Get(), buf, want);
  *err = *got < 0 ? errno : 0;
  if (*got > 0) st.read_total += static_cast<uint64_t>(*got);
  // A stopping run whose group has ended may have been read to its end.
  for (size_t i = c.stopping_runs_.size(); i-- > 0;) {
    std::shared_ptr<RunOutput> r = c.stopping_runs_[i];
    LeaveStoppingLocked(c, r);
  }
  if (*got > 0) SizePipe(st, static_cast<size_t>(*got), Unread(st.fd.Get()));
  if (*got == 0 || (*got < 0 && !Again(*got, *err))) {
    // The loop holds the write end, so this is no end of file: the pipe
    // failed, and is read no more.
    st.broken = true;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, st.fd.Get(), nullptr);
    epoll_ctl(stop_epoll_.Get(), EPOLL_CTL_DEL, st.fd.Get(), nullptr);
    quillet::FromContext(ctx_).Debugf("process: %s %s read error: %v", c.owner_, st.name,
                                      SysError("read", *got == 0 ? EPIPE : *err));
  }
  return true;
}

void OutputLoop::SizePipe(Capture::Stream& st, size_t got, size_t unread) {
  const bool lagging = lag_.Lagging(std::chrono::steady_clock::now());
  // The child fills its pipe faster than the loop comes round: the pipe was
  // full, and a larger one lets it run ahead while the log takes it all.
  if (!lagging && got + unread >= st.pipe_size) {
    (void)pipes_.Grow(st.fd.Get(), &st.pipe_size);
  } else if (lagging && st.pipe_size > kBasePipeBytes && unread <= kBasePipeBytes) {
    (void)pipes_.Shrink(st.fd.Get(), &st.pipe_size);
  }
}

OutputLoop::Target OutputLoop::TargetOf(Capture& c, int s) {
  Capture::Stream& st = c.streams_[s];
  std::lock_guard<std::mutex> io(c.io_mu_);
  for (const std::shared_ptr<RunOutput>& r : c.runs_) {
    if (r->done_[s]) continue;
    // Before the run began: a child of an earlier run wrote it.
    if (st.consumed < r->start_[s]) return {st.last, r->start_[s] - st.consumed, false};
    if (r->end_[s] == RunOutput::kOpen) return {r, UINT64_MAX, false};
    if (st.consumed >= r->end_[s]) return {r, 0, true};
    return {r, r->end_[s] - st.consumed, false};
  }
  return {st.last, UINT64_MAX, false};
}

std::vector<std::shared_ptr<Capture>> OutputLoop::Captures() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::shared_ptr<Capture>> all;
  all.reserve(captures_.size());
  for (auto& [serial, c] : captures_) all.push_back(c);
  return all;
}

void OutputLoop::KeepLinesToShare() {
  const size_t share = line_share_.load(std::memory_order_relaxed);
  if (share == applied_share_) return;
  applied_share_ = share;
  const std::vector<std::shared_ptr<Capture>> all = Captures();
  for (const auto& c : all) {
    for (int s = 0; s < 2; ++s) {
      Capture::Stream& st = c->streams_[s];
      ApplyCap(st);
      if (st.split.held() > st.split.cap()) FinishLine(*c, s, true);
    }
  }
}

void OutputLoop::ApplyCap(Capture::Stream& st) {
  size_t cap = std::min(st.line_cap, line_share_.load(std::memory_order_relaxed));
  if (ending_given_up_) cap = std::min(cap, quillet::LogBudget::kEndLine);
  if (cap != st.split.cap()) st.split.SetCap(cap);
}

size_t OutputLoop::Deliver(Capture& c, int s, std::string_view data, size_t budget, bool mind_room,
                           bool give_up, quillet::LineBatch* batch) {
  Capture::Stream& st = c.streams_[s];
  ApplyCap(st);
  const uint64_t laid_from = batch->laid_out();
  uint64_t handed = batch->handed();
  size_t used = 0;
  bool full = false;
  while (used < data.size() && !full && !stop_.load(std::memory_order_relaxed)) {
    Target t = TargetOf(c, s);
    if (t.at_end) {
      CrossEnds(c, s, batch);
      continue;
    }
    std::string_view piece =
        data.substr(used, static_cast<size_t>(std::min<uint64_t>(t.limit, data.size() - used)));
    RunOutput* r = t.run.get();
    // The line in progress was another run's: it ends with that run.
    if (st.split_owner != t.run) {
      FinishLine(c, s);
      st.split_owner = t.run;
    }
    std::shared_ptr<const void> pin;
    // Lines that only go to the log need no record: those of a child whose
    // record has gone are kept too.
    const bool gone =
        r == nullptr || (r->has_owner_ && !r->logged_ && !r->hold_ && !(pin = r->owner_.lock()));
    bool truncated = false;
    std::string failure;
    size_t took;
    if (give_up || gone) {
      // Only counted: the newlines up to the last one end lines (the first
      // one the line in progress), and what follows begins the next.
      uint64_t lines = 0;
      const void* last = memrchr(piece.data(), '\n', piece.size());
      if (last == nullptr) {
        st.split.Feed(piece.data(), piece.size(), [](std::string_view, bool) {});
      } else {
        const size_t rest = static_cast<size_t>(static_cast<const char*>(last) - piece.data()) + 1;
        lines = static_cast<uint64_t>(std::count(piece.data(), piece.data() + rest, '\n'));
        st.split.Reset();
        st.split.Feed(piece.data() + rest, piece.size() - rest, [](std::string_view, bool) {});
      }
      took = piece.size();
      if (give_up && r != nullptr && lines > 0) {
        r->given_up_[s] += lines;
        r->given_up_any_ = true;
      }
    } else {
      LineOut out(r->logged_ ? &*r->logged_ : nullptr, r->sink_, st.name, s);
      took = st.split.Feed(piece.data(), piece.size(), [&](std::string_view line, bool cut) {
        if (cut && !r->cut_warned_[s]) {
          r->cut_warned_[s] = true;
          truncated = true;
        }
        out.Put(line);
        if (stop_.load(std::memory_order_relaxed)) return false;
        // The turn's share is laid out, or the log's writer has taken a
        // batch and wants no more: the rest of the chunk waits.
        if (batch->laid_out() - laid_from >= budget) {
          full = true;
          return false;
        }
        if (!mind_room || batch->handed() == handed) return true;
        handed = batch->handed();
        if (batch->HasRoom()) return true;
        full = true;
        return false;
      });
      failure = out.Close();
      if (took > 0) r->handed_any_ = true;
    }
    if (!failure.empty()) RecoveredPanic(*r, s, failure);
    if (truncated) WarnCut(*r, st);
    // What is left without a newline only adds to the line in progress.
    if (took < piece.size() && memchr(piece.data() + took, '\n', piece.size() - took) == nullptr) {
      st.split.Feed(piece.data() + took, piece.size() - took, [](std::string_view, bool) {});
      took = piece.size();
    }
    used += took;
    st.consumed += took;
    if (took < piece.size()) break;
  }
  CrossEnds(c, s, batch);
  return used;
}

void OutputLoop::CrossEnds(Capture& c, int s, quillet::LineBatch* batch) {
  Capture::Stream& st = c.streams_[s];
  for (;;) {
    Target t = TargetOf(c, s);
    if (!t.at_end) return;
    RunOutput& r = *t.run;
    // The run's last line, when it did not end with a newline.
    if (st.split_owner == t.run) FinishLine(c, s);
    if (r.given_up_[s] > 0 && ending_) {
      // Counted with the stream's other runs, in one line.
      st.end_given_up += r.given_up_[s];
      ++st.end_runs;
      r.given_up_[s] = 0;
    } else if (r.given_up_[s] > 0) {
      batch->Flush();
      quillet::FromContext(r.ctx_).Warnf("log: gave up on %d lines of %s %s while it stopped",
                                         r.given_up_[s], r.id_, st.name);
      r.given_up_[s] = 0;
    }
    r.done_[s] = true;
    st.last = t.run;
    if (r.done_[1 - s]) {
      RunDone(t.run, batch);
    } else {
      // The other stream may hold nothing more of the run: the run is done
      // then (that crossing sees to it), before this stream goes on with the
      // next run's lines.
      CrossEnds(c, 1 - s, batch);
    }
  }
}

void OutputLoop::FinishLine(Capture& c, int s, bool cut_now) {
  Capture::Stream& st = c.streams_[s];
  std::shared_ptr<RunOutput> r = cut_now ? st.split_owner : std::move(st.split_owner);
  if (!cut_now) st.split_owner.reset();
  std::shared_ptr<const void> pin;
  if (!r || (r->has_owner_ && !r->logged_ && !r->hold_ && !(pin = r->owner_.lock()))) {
    st.split.Reset();
    return;
  }
  ApplyCap(st);
  LineOut out(r->logged_ ? &*r->logged_ : nullptr, r->sink_, st.name, s);
  bool truncated = false;
  auto put = [&](std::string_view line, bool cut) {
    if (cut && !r->cut_warned_[s]) truncated = r->cut_warned_[s] = true;
    out.Put(line);
    r->handed_any_ = true;
  };
  if (cut_now) {
    st.split.Cut(put);
  } else {
    st.split.Finish(put);
  }
  const std::string failure = out.Close();
  if (!failure.empty()) RecoveredPanic(*r, s, failure);
  if (truncated) WarnCut(*r, st);
}

void OutputLoop::RunDone(const std::shared_ptr<RunOutput>& r, quillet::LineBatch* batch) {
  // The lines to follow the output come right after its last one, and all
  // of it reaches the log's writer before a line logged after AfterOutput
  // has returned. A run that the end gave up on
  // wholly is folded into its stream's count line, its stop line with it.
  const bool folded = ending_ && r->given_up_any_ && !r->handed_any_;
  uint64_t folded_lines = 0;
  for (;;) {
    batch->Flush();
    std::vector<std::function<void()>> after;
    {
      std::lock_guard<std::mutex> l(mu_);
      after.swap(r->after_output_);
      if (after.empty()) {
        r->output_done_ = true;
        folded_lines = r->folded_lines_;
        break;
      }
    }
    for (auto& fn : after) {
      if (folded) continue;
      try {
        fn();
      } catch (const std::exception& e) {
        quillet::FromContext(r->ctx_).Errorf("process %s: after its output: %s", r->id_, e.what());
      }
    }
  }
  if (!folded) LogFolded(*r, folded_lines);
  {
    std::lock_guard<std::mutex> io(r->cap_->io_mu_);
    std::deque<std::shared_ptr<RunOutput>>& runs = r->cap_->runs_;
    auto it = std::find(runs.begin(), runs.end(), r);
    if (it != runs.end()) runs.erase(it);
    r->handed_over_ = true;
    LeaveStoppingLocked(*r->cap_, r);
  }
  r->hold_.reset();
}

bool OutputLoop::AllHandedOver() {
  const std::vector<std::shared_ptr<Capture>> all = Captures();
  for (const auto& c : all) {
    std::lock_guard<std::mutex> io(c->io_mu_);
    for (const Capture::Stream& st : c->streams_) {
      if (st.Holds() || (!st.broken && Unread(st.fd.Get()) > 0)) return false;
    }
    for (const auto& r : c->runs_) {
      if (r->end_[0] != RunOutput::kOpen) return false;
    }
  }
  return true;
}

void OutputLoop::GiveUpAtEnd(quillet::LineBatch* batch, char* buf) {
  // What the end hands over from here (the counts, each stream's last line,
  // the runs' stop lines) is the children's last word: the log's writer
  // spares it when it gives up on the children's lines at its own bound.
  batch->SetVital(true);
  // What the end keeps of a stream is its last line, cut at a few KiB, with
  // the WARN of a cut line.
  ending_given_up_ = true;
  struct KeptAgain {
    quillet::LineBatch* batch;
    ~KeptAgain() { batch->SetVital(false); }
  } kept_again{batch};
  const std::vector<std::shared_ptr<Capture>> all = Captures();
  for (const auto& c : all) {
    for (int s = 0; s < 2; ++s) {
      Capture::Stream& st = c->streams_[s];
      // What is in the pipe now, not what a child still writes meanwhile,
      // a read at a time: each time, all but the newest lines are given up
      // on.
      size_t unread;
      {
        std::lock_guard<std::mutex> io(c->io_mu_);
        unread = st.broken ? 0 : Unread(st.fd.Get());
      }
      for (;;) {
        const size_t from = NewestLinesAt(st.Held(), kEndKeptBytes);
        if (from > 0) {
          GiveUpHeld(*c, s, from, batch);
        }
        if (unread == 0) break;
        ssize_t got;
        int err;
        if (!ReadChunk(*c, s, buf, std::min(unread, opts_.read_bytes), &got, &err) || got <= 0) {
          break;
        }
        unread -= std::min(unread, static_cast<size_t>(got));
        AppendHeld(*c, s, std::string_view(buf, static_cast<size_t>(got)));
      }
      // The counts come before the newest lines, which follow whatever the
      // log's room, and then the runs' ends.
      std::vector<std::shared_ptr<RunOutput>> counted;
      if (st.last) counted.push_back(st.last);
      {
        std::lock_guard<std::mutex> io(c->io_mu_);
        counted.insert(counted.end(), c->runs_.begin(), c->runs_.end());
      }
      // One count line per stream, however many runs it gave up on.
      const RunOutput* named = nullptr;
      for (const auto& r : counted) {
        named = r.get();
        if (r->given_up_[s] == 0) continue;
        st.end_given_up += r->given_up_[s];
        ++st.end_runs;
        r->given_up_[s] = 0;
      }
      LogEndCount(st, named);
      if (st.Holds()) {
        ConsumeHeld(*c, s, Deliver(*c, s, st.Held(), SIZE_MAX, false, false, batch));
      }
      CrossEnds(*c, s, batch);
    }
  }
}

void OutputLoop::LogEndCount(Capture::Stream& st, const RunOutput* named) {
  if (st.end_given_up == 0 || named == nullptr) return;
  // A count is never given up on: it is what says that lines are missing.
  quillet::CountLines count;
  auto log = quillet::FromContext(named->ctx_);
  if (st.end_runs > 1) {
    log.Warnf("log: gave up on %d lines of %d runs of %s %s at the end", st.end_given_up,
              st.end_runs, named->id_, st.name);
  } else {
    log.Warnf("log: gave up on %d lines of %s %s at the end", st.end_given_up, named->id_, st.name);
  }
  st.end_given_up = 0;
  st.end_runs = 0;
}

void OutputLoop::WarnCut(const RunOutput& r, const Capture::Stream& st) {
  quillet::FromContext(r.ctx_).Warnf("process %s: %s line exceeded %d bytes, truncated", r.id_,
                                     st.name, st.split.cap());
}

void OutputLoop::RecoveredPanic(const RunOutput& r, int s, std::string_view what) {
  quillet::FromContext(r.ctx_).Errorf("process %s: recovered panic from %s output handler: %v",
                                      r.id_, s == 0 ? kStdout : kStderr, what);
}

}  // namespace hux::process::internal
