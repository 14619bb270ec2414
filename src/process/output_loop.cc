#include "process/output_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "base/select.h"
#include "quillet/joined_lines.h"
#include "quillet/logger.h"

namespace hux::process::internal {

namespace {

// Events taken per epoll_wait.
constexpr int kEvents = 64;
// The log batch of a round is written once it holds this much: a round's
// chunks, with their labels, mostly fit in one write.
constexpr size_t kBatchBytes = 1024 * 1024;

const Error& ErrOutputPipeClosed() {
  static const Error e = NewError("read bounded line fragment: output pipe closed");
  return e;
}

uint64_t Key(uint64_t serial, int stream) { return serial << 1 | static_cast<uint64_t>(stream); }

// True when thread tid of this process is running or waiting for a
// processor (state R), or when that cannot be read.
bool Runnable(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return true;
  char buf[512];
  ssize_t n = read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  return close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 2] == 'R';
}

// A read that found nothing for now: the pipe is neither at its end nor
// failed.
bool Again(ssize_t got, int err) { return got < 0 && (err == EAGAIN || err == EINTR); }

void Bump(std::atomic<uint64_t>& counter) {
  // One writer: a load and a store, no read-modify-write.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace

OutputLoop::OutputLoop(Options opts) : opts_(opts) {}

OutputLoop::~OutputLoop() { Stop(); }

Error OutputLoop::Start(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return Error();
  if (stopped_) return Errorf("start output loop: %w", ErrnoError(ESHUTDOWN));
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep.Valid()) return Errorf("start output loop: %w", SysError("epoll_create1", errno));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Errorf("start output loop: %w", SysError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) {
    return Errorf("start output loop: %w", SysError("epoll_ctl", errno));
  }
  epoll_ = std::move(ep);
  wake_ = std::move(wake);
  ctx_ = ctx;
  auto first = std::make_unique<Worker>();
  current_.store(first.get(), std::memory_order_release);
  try {
    first->thread = std::jthread([this, w = first.get()] { Serve(w); });
    workers_.push_back(std::move(first));
    watch_ = std::jthread([this] { Watch(); });
  } catch (const std::exception& e) {
    // A worker already running ends with the stop.
    stop_.store(true);
    current_.store(nullptr);
    stopped_ = true;
    Wake();
    return Errorf("start output loop: %s", e.what());
  }
  started_ = true;
  return Error();
}

Result<std::shared_ptr<Capture>> OutputLoop::Add(const Context& ctx, std::string id, UniqueFd out_r,
                                                 UniqueFd err_r, LineSink sink,
                                                 std::weak_ptr<const void> owner, long cap,
                                                 std::optional<LoggingOutputHandler> logged) {
  if (Error err = Start(ctx)) return err;
  std::shared_ptr<Capture> c(new Capture());
  c->id_ = std::move(id);
  c->ctx_ = ctx;
  c->sink_ = std::move(sink);
  c->logged_ = std::move(logged);
  c->has_owner_ = !owner.expired();
  c->owner_ = std::move(owner);
  c->fds_[0] = std::move(out_r);
  c->fds_[1] = std::move(err_r);
  const char* names[2] = {kStdout, kStderr};
  for (int s = 0; s < 2; ++s) {
    c->streams_[s].name = names[s];
    c->streams_[s].split = LineSplitter(cap);
    c->streams_[s].open = c->fds_[s].Valid();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return Errorf("start output loop: %w", ErrnoError(ESHUTDOWN));
  c->serial_ = next_serial_++;
  captures_.emplace(c->serial_, c);
  for (int s = 0; s < 2; ++s) {
    if (!c->fds_[s].Valid()) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(c->serial_, s);
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, c->fds_[s].Get(), &ev) != 0) {
      Error err = Errorf("watch output pipe: %w", SysError("epoll_ctl", errno));
      captures_.erase(c->serial_);
      std::lock_guard<std::mutex> io(c->io_mu_);
      for (int t = 0; t < 2; ++t) CloseFdLocked(*c, t);
      c->closed_ = true;
      return err;
    }
  }
  if (!c->streams_[0].open && !c->streams_[1].open) c->ended_.Fire();
  return c;
}

void OutputLoop::Remove(const std::shared_ptr<Capture>& c) {
  if (!c) return;
  bool unread[2] = {false, false};
  {
    std::lock_guard<std::mutex> io(c->io_mu_);
    if (c->closed_) return;
    c->removed_.store(true, std::memory_order_relaxed);
    for (int s = 0; s < 2; ++s) {
      int n = 0;
      unread[s] = c->fds_[s].Valid() && ioctl(c->fds_[s].Get(), FIONREAD, &n) == 0 && n > 0;
      CloseFdLocked(*c, s);
    }
    c->closed_ = true;
  }
  // Output the loop has not read yet is lost with the pipe.
  for (int s = 0; s < 2; ++s) {
    if (unread[s]) WarnDrop(*c, s);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    captures_.erase(c->serial_);
    if (stopped_ || !started_) {
      c->ended_.Fire();
      return;
    }
    removed_.push_back(c);
  }
  Wake();
}

OutputLoop::EndWait OutputLoop::AwaitEnd(const std::shared_ptr<Capture>& c, Duration timeout) {
  hux::Signal hold;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (held_) return c->ended_.Fired() ? EndWait::kEnded : EndWait::kLogHeld;
    hold = hold_;
  }
  const int i = SelectFor({OnSignal(c->ended_), OnSignal(hold)}, timeout);
  if (i == 0 || c->ended_.Fired()) return EndWait::kEnded;
  return i == 1 ? EndWait::kLogHeld : EndWait::kTimedOut;
}

void OutputLoop::RemoveWhenDrained(const std::shared_ptr<Capture>& c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_ && !stopped_ && captures_.count(c->serial_) > 0) {
      c->draining_.store(true, std::memory_order_relaxed);
      draining_.push_back(c);
      Wake();
      return;
    }
  }
  Remove(c);
}

void OutputLoop::DrainExited(Worker* w, quillet::LineBatch* batch) {
  std::vector<std::shared_ptr<Capture>> draining;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (draining_.empty()) return;
    draining.swap(draining_);
  }
  std::vector<std::shared_ptr<Capture>> left;
  for (const std::shared_ptr<Capture>& c : draining) {
    // Removed meanwhile, or its line state is with a stuck call: Remove and
    // the stall's end see to it.
    bool closed;
    {
      std::lock_guard<std::mutex> io(c->io_mu_);
      closed = c->closed_;
    }
    if (closed || c->stalled_.load(std::memory_order_acquire)) continue;
    if (c->handed_back_.exchange(false, std::memory_order_acq_rel)) Resume(*c);
    for (int s = 0; s < 2; ++s) {
      if (!c->streams_[s].open) continue;
      int unread = 0;
      {
        std::lock_guard<std::mutex> io(c->io_mu_);
        if (ioctl(c->fds_[s].Get(), FIONREAD, &unread) != 0) unread = 0;
      }
      if (unread == 0) FinishStream(w, *c, s, Error());
    }
    if (c->streams_[0].open || c->streams_[1].open) {
      left.push_back(c);
      continue;
    }
    FireIfEnded(*c, batch);
    std::lock_guard<std::mutex> io(c->io_mu_);
    c->closed_ = true;
  }
  std::lock_guard<std::mutex> l(mu_);
  for (const std::shared_ptr<Capture>& c : draining) {
    if (c->ended_.Fired()) captures_.erase(c->serial_);
  }
  draining_.insert(draining_.end(), left.begin(), left.end());
}

void OutputLoop::WarnDrop(Capture& c, int s) {
  if (c.drop_warned_[s].exchange(true, std::memory_order_relaxed)) return;
  quillet::FromContext(c.ctx_).Warnf("process %s: output handler queue full; dropping %s output",
                                     c.id_, c.streams_[s].name);
}

void OutputLoop::CloseFdLocked(Capture& c, int s) {
  if (!c.fds_[s].Valid()) return;
  // Out of the set before the close: the number may be reused at once.
  if (epoll_.Valid()) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c.fds_[s].Get(), nullptr);
  c.fds_[s].Reset();
}

void OutputLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_.Get(), &one, sizeof one);
  (void)n;
}

void OutputLoop::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::shared_ptr<Capture>> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && workers_.empty()) return;
    stopped_ = true;
    stop_.store(true);
    if (started_) Wake();
    workers.swap(workers_);
    for (auto& [serial, c] : captures_) left.push_back(c);
    captures_.clear();
    left.insert(left.end(), removed_.begin(), removed_.end());
    removed_.clear();
  }
  {
    std::lock_guard<std::mutex> l(watch_mu_);
    watch_cv_.notify_all();
  }
  if (watch_.joinable()) watch_.join();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (auto& c : left) c->ended_.Fire();
}

// ---- the loop ----

void OutputLoop::Serve(Worker* w) {
  w->tid.store(static_cast<int>(gettid()), std::memory_order_relaxed);
  try {
    quillet::LineBatch batch(kBatchBytes, &w->log);
    std::unique_ptr<char[]> buf(new char[opts_.read_bytes]);
    epoll_event evs[kEvents];
    std::vector<std::pair<std::shared_ptr<Capture>, int>> ready;
    std::vector<std::shared_ptr<Capture>> removed;
    while (Current(w) && !stop_.load(std::memory_order_relaxed)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        removed.swap(removed_);
      }
      // Removed captures end on the thread that holds their line state.
      for (const auto& c : removed) EndRemoved(w, *c, &batch);
      removed.clear();
      DrainExited(w, &batch);
      batch.Flush();
      busy_.store(false, std::memory_order_seq_cst);
      int n = epoll_wait(epoll_.Get(), evs, kEvents, -1);
      Awake();
      if (n < 0) {
        // Nothing but EINTR is expected; anything else is not spun on.
        if (errno != EINTR) usleep(1000);
        continue;
      }
      // The lines of a round were read within moments: one clock read.
      batch.Stamp();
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
      for (auto& [c, s] : ready) {
        if (!Current(w) || stop_.load(std::memory_order_relaxed)) break;
        if (!batch.HasRoom()) {
          // The rest of the round waits in the pipes, which the epoll set
          // reports again.
          batch.Flush();
          HoldForLog(w, batch);
          break;
        }
        ReadOnce(w, *c, s, buf.get(), &batch);
      }
      ready.clear();
    }
  } catch (...) {
    // Allocation failure is the only way here; a stall rescue or the stop
    // follows.
  }
  {
    // Superseded: the capture set aside on this worker's account goes back.
    std::lock_guard<std::mutex> l(mu_);
    if (w->stalled) {
      w->stalled->handed_back_.store(true, std::memory_order_relaxed);
      w->stalled->stalled_.store(false, std::memory_order_release);
      w->stalled.reset();
    }
  }
  w->finished.store(true, std::memory_order_release);
}

void OutputLoop::Awake() {
  busy_.store(true, std::memory_order_seq_cst);
  if (watch_idle_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> l(watch_mu_);
    watch_idle_.store(false, std::memory_order_seq_cst);
    watch_cv_.notify_one();
  }
}

void OutputLoop::HoldForLog(Worker* w, const quillet::LineBatch& batch) {
  const int room = batch.RoomFd();
  if (room < 0) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
    hold_.Fire();
  }
  // No sink call is under way: the watch has nothing to look at.
  busy_.store(false, std::memory_order_seq_cst);
  pollfd fds[2] = {{room, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  while (!batch.HasRoom() && Current(w) && !stop_.load(std::memory_order_relaxed)) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Woken for an addition, a removal or the stop: the loop's top sees to
    // it, and comes back here while the log is still full.
    if (fds[1].revents != 0) break;
  }
  Awake();
  std::lock_guard<std::mutex> l(mu_);
  held_ = false;
  hold_ = hux::Signal();
}

void OutputLoop::Resume(Capture& c) {
  // The stuck call's line state: what it held of a line is gone, and a line
  // that was being dropped when the stall ended is dropped to its end.
  std::lock_guard<std::mutex> io(c.io_mu_);
  for (int s = 0; s < 2; ++s) {
    Capture::Stream& st = c.streams_[s];
    st.split.Reset();
    st.skip = !st.last_nl;
    c.drop_warned_[s].store(false, std::memory_order_relaxed);
  }
}

void OutputLoop::ReadOnce(Worker* w, Capture& c, int s, char* buf, quillet::LineBatch* batch) {
  if (c.stalled_.load(std::memory_order_acquire)) {
    Discard(c, s, buf, batch);
    return;
  }
  if (c.handed_back_.exchange(false, std::memory_order_acq_rel)) Resume(c);
  ssize_t got;
  int err;
  if (!ReadChunk(c, s, buf, /*close_at_end=*/false, &got, &err)) return;
  Capture::Stream& st = c.streams_[s];
  if (got > 0) {
    const char* data = buf;
    size_t len = static_cast<size_t>(got);
    if (st.skip) {
      // The rest of a line dropped during a stall.
      const void* nl = memchr(data, '\n', len);
      if (nl == nullptr) return;
      const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      data += k;
      len -= k;
      st.skip = false;
    }
    Deliver(w, c, s, [&](auto&& emit) { st.split.Feed(data, len, emit); });
    return;
  }
  if (Again(got, err)) return;
  EndStream(w, c, s,
            got == 0 ? Error() : Errorf("read bounded line fragment: %w", SysError("read", err)),
            batch);
}

template <class Feed>
void OutputLoop::Deliver(Worker* w, Capture& c, int s, Feed&& feed) {
  std::shared_ptr<const void> pin;
  // Lines that only go to the log need no record: those of a child whose
  // record has gone while its pipes were drained are kept too.
  if (c.has_owner_ && !c.logged_) {
    pin = c.owner_.lock();
    if (!pin) return;  // the child's record is gone: nobody takes its lines
  }
  Capture::Stream& st = c.streams_[s];
  bool truncated = false;
  bool dropping = false;
  bool dropped = false;
  // Whether the line is to be handed over; notes a cut line.
  auto admit = [&](bool cut) {
    // Once the capture is removed, the stop has begun or this thread has
    // been superseded after a stall, the rest of the chunk is dropped.
    if (dropping) {
      dropped = true;
      return false;
    }
    if (cut && !st.cut_warned) {
      st.cut_warned = true;
      truncated = true;
    }
    return true;
  };
  auto handed_over = [&] {
    dropping = c.removed_.load(std::memory_order_relaxed) ||
               stop_.load(std::memory_order_relaxed) || !Current(w);
  };
  w->in_stream.store(s, std::memory_order_relaxed);
  w->in_capture.store(c.serial_, std::memory_order_release);
  if (c.logged_) {
    // The lines only go to the log: one run for the chunk, which enters the
    // logger once for all of them.
    const LoggingOutputHandler& h = *c.logged_;
    std::string failure;
    {
      std::optional<quillet::JoinedLines> run;
      if (h.keep[s]) run.emplace(h.entry, LoggingOutputHandler::LevelOf(s), h.label);
      const bool logging = run && run->enabled();
      feed([&](std::string_view line, bool cut) {
        if (!admit(cut)) return;
        if (logging) {
          try {
            run->Add(line);
          } catch (const std::exception& e) {
            // Logged once the run has let go of the logger.
            if (failure.empty()) failure = e.what();
          }
        }
        handed_over();
      });
    }
    Bump(w->calls);
    if (!failure.empty()) RecoveredPanic(c, s, failure);
  } else {
    feed([&](std::string_view line, bool cut) {
      if (!admit(cut)) return;
      try {
        c.sink_(st.name, line);
      } catch (const std::exception& e) {
        RecoveredPanic(c, s, e.what());
      } catch (...) {
        RecoveredPanic(c, s, "unknown exception");
      }
      Bump(w->calls);
      handed_over();
    });
  }
  w->in_capture.store(0, std::memory_order_release);
  // Lines were dropped: a line still in progress is not a last line.
  if (dropping) st.skip = true;
  if (dropped && !stop_.load(std::memory_order_relaxed)) WarnDrop(c, s);
  if (truncated) {
    quillet::FromContext(c.ctx_).Warnf("process %s: %s line exceeded %d bytes, truncated", c.id_,
                                       st.name, st.split.cap());
  }
}

void OutputLoop::RecoveredPanic(Capture& c, int s, std::string_view what) {
  quillet::FromContext(c.ctx_).Errorf("process %s: recovered panic from %s output handler: %v",
                                      c.id_, c.streams_[s].name, what);
}

bool OutputLoop::ReadChunk(Capture& c, int s, char* buf, bool close_at_end, ssize_t* got,
                           int* err) {
  if (!c.streams_[s].open) return false;
  std::lock_guard<std::mutex> io(c.io_mu_);
  if (c.closed_) return false;
  *got = read(c.fds_[s].Get(), buf, opts_.read_bytes);
  *err = *got < 0 ? errno : 0;
  if (*got > 0) {
    Capture::Stream& st = c.streams_[s];
    st.last_nl = buf[*got - 1] == '\n';
    // The child fills its pipe faster than the loop comes round.
    if (!st.grown && *got >= kCapturePipeBytes) {
      st.grown = true;
      GrowCapturePipe(c.fds_[s].Get());
    }
  }
  if (close_at_end && *got <= 0 && !Again(*got, *err)) CloseFdLocked(c, s);
  return true;
}

void OutputLoop::Discard(Capture& c, int s, char* buf, quillet::LineBatch* batch) {
  ssize_t got;
  int err;
  if (!ReadChunk(c, s, buf, /*close_at_end=*/true, &got, &err)) return;
  if (got > 0) {
    WarnDrop(c, s);
    return;
  }
  if (Again(got, err)) return;
  c.streams_[s].open = false;
  FireIfEnded(c, batch);
}

void OutputLoop::EndStream(Worker* w, Capture& c, int s, const Error& err,
                           quillet::LineBatch* batch) {
  FinishStream(w, c, s, err);
  FireIfEnded(c, batch);
}

void OutputLoop::FinishStream(Worker* w, Capture& c, int s, const Error& err) {
  Capture::Stream& st = c.streams_[s];
  if (st.skip) st.split.Reset();
  Deliver(w, c, s, [&](auto&& emit) { st.split.Finish(emit); });
  {
    std::lock_guard<std::mutex> io(c.io_mu_);
    CloseFdLocked(c, s);
  }
  st.open = false;
  if (err)
    quillet::FromContext(c.ctx_).Debugf("process %s: %s read error: %v", c.id_, st.name, err);
}

void OutputLoop::EndRemoved(Worker* w, Capture& c, quillet::LineBatch* batch) {
  if (c.ended_.Fired()) return;
  // A stuck call still holds the line state: nothing more is handed over.
  if (c.stalled_.load(std::memory_order_acquire)) {
    c.ended_.Fire();
    return;
  }
  if (c.handed_back_.exchange(false, std::memory_order_acq_rel)) Resume(c);
  // What was collected of a last line still counts: a descendant that holds
  // a pipe open is no reason to lose it.
  for (int s = 0; s < 2; ++s) {
    if (c.streams_[s].open) FinishStream(w, c, s, ErrOutputPipeClosed());
  }
  batch->Flush();
  c.ended_.Fire();
}

void OutputLoop::FireIfEnded(Capture& c, quillet::LineBatch* batch) {
  if (c.streams_[0].open || c.streams_[1].open) return;
  // The last lines reach the log before exit handling goes on.
  batch->Flush();
  c.ended_.Fire();
}

// ---- the watch ----

void OutputLoop::Watch() {
  std::unique_lock<std::mutex> l(watch_mu_);
  while (!stop_.load()) {
    if (!busy_.load(std::memory_order_seq_cst)) {
      // Idle: sleep until the loop wakes up (it looks at watch_idle_ then).
      watch_idle_.store(true, std::memory_order_seq_cst);
      if (!busy_.load(std::memory_order_seq_cst)) {
        watch_cv_.wait(l, [&] { return stop_.load() || !watch_idle_.load(); });
      }
      watch_idle_.store(false, std::memory_order_seq_cst);
      continue;
    }
    Worker* w = current_.load(std::memory_order_acquire);
    if (w == nullptr) break;
    const uint64_t serial = w->in_capture.load(std::memory_order_acquire);
    const uint64_t calls = w->calls.load(std::memory_order_acquire);
    const uint64_t left = w->log.left.load(std::memory_order_acquire);
    watch_cv_.wait_for(l, opts_.stall_bound, [&] { return stop_.load(); });
    if (stop_.load()) break;
    // Stuck: the same call, no call returned and no pass through the logger
    // (nor one under way) meanwhile.
    if (serial == 0 || !Current(w)) continue;
    if (w->in_capture.load(std::memory_order_acquire) != serial ||
        w->calls.load(std::memory_order_acquire) != calls ||
        w->log.left.load(std::memory_order_acquire) != left ||
        w->log.entered.load(std::memory_order_acquire) != left ||
        Runnable(w->tid.load(std::memory_order_relaxed))) {
      continue;
    }
    l.unlock();
    Rescue(w, serial, calls);
    l.lock();
  }
}

void OutputLoop::Rescue(Worker* w, uint64_t serial, uint64_t calls) {
  std::shared_ptr<Capture> c;
  int stream = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ || !Current(w)) return;
    if (w->in_capture.load(std::memory_order_acquire) != serial ||
        w->calls.load(std::memory_order_acquire) != calls) {
      return;
    }
    JoinFinishedLocked();
    auto it = captures_.find(serial);
    if (it != captures_.end()) c = it->second;
    for (const auto& r : removed_) {
      if (r->serial_ == serial) c = r;
    }
    auto next = std::make_unique<Worker>();
    if (c) {
      // Before the new worker exists: it must find the capture set aside.
      stream = w->in_stream.load(std::memory_order_relaxed);
      c->stalled_.store(true, std::memory_order_release);
      w->stalled = c;
    }
    current_.store(next.get(), std::memory_order_release);
    try {
      next->thread = std::jthread([this, n = next.get()] { Serve(n); });
    } catch (const std::exception& e) {
      // No thread to take over: the stuck one stays in charge.
      current_.store(w, std::memory_order_release);
      if (c) c->stalled_.store(false, std::memory_order_release);
      w->stalled.reset();
      quillet::FromContext(ctx_).Errorf("process: output loop: %s", e.what());
      return;
    }
    workers_.push_back(std::move(next));
  }
  if (c) WarnDrop(*c, stream);
}

void OutputLoop::JoinFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    Worker* w = it->get();
    if (w != current_.load() && w->finished.load(std::memory_order_acquire)) {
      // It takes mu_ no more once finished is set: the join is short.
      if (w->thread.joinable()) w->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace hux::process::internal
