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
// The smallest read while the log has room for little: a page, so that a
// log about to turn full does not cost a read per line.
constexpr size_t kMinReadBytes = 4096;

const Error& ErrOutputPipeClosed() {
  static const Error e = NewError("read bounded line fragment: output pipe closed");
  return e;
}

uint64_t Key(uint64_t serial, int stream) { return serial << 1 | static_cast<uint64_t>(stream); }

// A read that found nothing for now: the pipe is neither at its end nor
// failed.
bool Again(ssize_t got, int err) { return got < 0 && (err == EAGAIN || err == EINTR); }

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
  try {
    thread_ = std::jthread([this] { Serve(); });
  } catch (const std::exception& e) {
    stopped_ = true;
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
      if (!c->drain_counted_) {
        c->drain_counted_ = true;
        ++draining_ids_[c->id_];
        ++draining_total_;
      }
      draining_.push_back(c);
      Wake();
      return;
    }
  }
  Remove(c);
}

Error OutputLoop::AwaitDrainRoom(const Context& ctx, const std::string& id) {
  bool warned = false;
  for (;;) {
    hux::Signal drained;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = draining_ids_.find(id);
      const size_t of_id = it == draining_ids_.end() ? 0 : it->second;
      if (of_id < kDrainingPerID && draining_total_ < kDrainingInAll) return Error();
      drained = drained_;
    }
    if (!warned) {
      warned = true;
      quillet::FromContext(ctx).Warnf(
          "process %s: start waits until the output of earlier runs has reached the log", id);
    }
    if (Select({OnSignal(drained), OnDone(ctx)}) == 1) return ctx.Err();
  }
}

void OutputLoop::Ended(Capture& c) {
  c.ended_.Fire();
  std::lock_guard<std::mutex> l(mu_);
  if (!c.drain_counted_) return;
  c.drain_counted_ = false;
  auto it = draining_ids_.find(c.id_);
  if (it != draining_ids_.end() && --it->second == 0) draining_ids_.erase(it);
  --draining_total_;
  drained_.Fire();
  drained_ = hux::Signal();
}

void OutputLoop::DrainExited(quillet::LineBatch* batch) {
  std::vector<std::shared_ptr<Capture>> draining;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (draining_.empty()) return;
    draining.swap(draining_);
  }
  std::vector<std::shared_ptr<Capture>> left;
  for (const std::shared_ptr<Capture>& c : draining) {
    // Removed meanwhile: Remove sees to it.
    bool closed;
    {
      std::lock_guard<std::mutex> io(c->io_mu_);
      closed = c->closed_;
    }
    if (closed) continue;
    for (int s = 0; s < 2; ++s) {
      if (!c->streams_[s].open) continue;
      int unread = 0;
      {
        std::lock_guard<std::mutex> io(c->io_mu_);
        if (ioctl(c->fds_[s].Get(), FIONREAD, &unread) != 0) unread = 0;
      }
      // Bytes read but not yet handed over come first.
      if (unread == 0 && !c->streams_[s].HasPending()) FinishStream(*c, s, Error(), batch);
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
  std::vector<std::shared_ptr<Capture>> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    stop_.store(true);
    if (started_) Wake();
    for (auto& [serial, c] : captures_) left.push_back(c);
    captures_.clear();
    // Nothing drains any more: no start waits for it.
    for (auto& c : left) c->drain_counted_ = false;
    draining_ids_.clear();
    draining_total_ = 0;
    drained_.Fire();
    left.insert(left.end(), removed_.begin(), removed_.end());
    removed_.clear();
  }
  if (thread_.joinable()) thread_.join();
  for (auto& c : left) c->ended_.Fire();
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
      // the loop goes on.
      quillet::FromContext(ctx_).Errorf("process: output loop: %s", e.what());
    }
  }
}

void OutputLoop::Round(quillet::LineBatch* batch, char* buf) {
  std::vector<std::shared_ptr<Capture>> removed;
  {
    std::lock_guard<std::mutex> l(mu_);
    removed.swap(removed_);
  }
  for (const auto& c : removed) EndRemoved(*c, batch);
  const bool caught_up = DeliverPending(batch);
  DrainExited(batch);
  batch->Flush();
  if (!caught_up) {
    // A pipe whose bytes wait here may be empty: epoll would not report it.
    HoldForLog(*batch);
    return;
  }
  epoll_event evs[kEvents];
  int n = epoll_wait(epoll_.Get(), evs, kEvents, -1);
  if (n < 0) {
    // Nothing but EINTR is expected; anything else is not spun on.
    if (errno != EINTR) usleep(1000);
    return;
  }
  // The lines of a round were read within moments: one clock read.
  batch->Stamp();
  std::vector<std::pair<std::shared_ptr<Capture>, int>> ready;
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
    if (stop_.load(std::memory_order_relaxed)) break;
    if (!batch->HasRoom()) {
      // The rest of the round waits in the pipes, which the epoll set
      // reports again.
      batch->Flush();
      HoldForLog(*batch);
      break;
    }
    ReadOnce(c, s, buf, batch);
  }
}

void OutputLoop::HoldForLog(const quillet::LineBatch& batch) {
  const int room = batch.RoomFd();
  if (room < 0) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
    hold_.Fire();
  }
  pollfd fds[2] = {{room, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  while (!batch.HasRoom() && !stop_.load(std::memory_order_relaxed)) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Woken for an addition, a removal or the stop: the loop's top sees to
    // it, and comes back here while the log is still full.
    if (fds[1].revents != 0) {
      uint64_t v;
      ssize_t r = read(wake_.Get(), &v, sizeof v);
      (void)r;
      break;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  held_ = false;
  hold_ = hux::Signal();
}

void OutputLoop::ReadOnce(const std::shared_ptr<Capture>& cp, int s, char* buf,
                          quillet::LineBatch* batch) {
  Capture& c = *cp;
  Capture::Stream& st = c.streams_[s];
  // Bytes still held come before any read (DeliverPending).
  if (st.HasPending()) return;
  // No more than the log still takes, as laid-out lines are at least as
  // long as the bytes they came from.
  const size_t want = std::clamp(batch->KeptRoom(), kMinReadBytes, opts_.read_bytes);
  ssize_t got;
  int err;
  if (!ReadChunk(c, s, buf, want, &got, &err)) return;
  if (got > 0) {
    const size_t len = static_cast<size_t>(got);
    const size_t used = DeliverBytes(c, s, buf, len, batch);
    if (used < len) {
      st.pending.assign(buf + used, len - used);
      st.pending_at = 0;
      pending_.emplace_back(cp, s);
    }
    return;
  }
  if (Again(got, err)) return;
  EndStream(c, s,
            got == 0 ? Error() : Errorf("read bounded line fragment: %w", SysError("read", err)),
            batch);
}

size_t OutputLoop::DeliverBytes(Capture& c, int s, const char* data, size_t len,
                                quillet::LineBatch* batch) {
  Capture::Stream& st = c.streams_[s];
  size_t used = len;
  Deliver(c, s, batch, [&](auto&& emit) { used = st.split.Feed(data, len, emit); });
  // What is left without a newline only adds to the line in progress.
  if (used < len && memchr(data + used, '\n', len - used) == nullptr) {
    st.split.Feed(data + used, len - used, [](std::string_view, bool) {});
    used = len;
  }
  return used;
}

bool OutputLoop::DeliverPending(quillet::LineBatch* batch) {
  while (!pending_.empty()) {
    auto& [c, s] = pending_.front();
    Capture::Stream& st = c->streams_[s];
    if (st.HasPending()) {
      if (!batch->HasRoom()) return false;
      st.pending_at += DeliverBytes(*c, s, st.pending.data() + st.pending_at,
                                    st.pending.size() - st.pending_at, batch);
      if (st.HasPending()) return false;
    }
    st.DropPending();
    pending_.pop_front();
  }
  return true;
}

template <class Feed>
void OutputLoop::Deliver(Capture& c, int s, quillet::LineBatch* batch, Feed&& feed) {
  std::shared_ptr<const void> pin;
  // Lines that only go to the log need no record: those of a child whose
  // record has gone while its pipes were drained are kept too.
  if (c.has_owner_ && !c.logged_) {
    pin = c.owner_.lock();
    if (!pin) return;  // the child's record is gone: nobody takes its lines
  }
  Capture::Stream& st = c.streams_[s];
  bool truncated = false;
  bool ending = false;  // removed or stopping, seen after a line
  bool dropped = false;
  uint64_t handed = batch->handed();
  // Whether the line is to be handed over; notes a cut line. Once the
  // capture is removed or the stop has begun, the rest of the chunk is
  // refused, so what was handed over stays a prefix of the output. The
  // first line always goes: a removed capture's last line is one.
  auto admit = [&](bool cut) {
    if (ending) {
      dropped = true;
      return false;
    }
    if (cut && !st.cut_warned) {
      st.cut_warned = true;
      truncated = true;
    }
    return true;
  };
  // After a line: false once the log's writer has taken a batch and holds
  // as much as it wants to. The rest of the chunk then waits, so what the
  // writer holds stays near its bound however much a read lays out.
  auto handed_over = [&] {
    ending = c.removed_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed);
    if (batch->handed() == handed) return true;
    handed = batch->handed();
    return ending || batch->HasRoom();
  };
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
        if (!admit(cut)) return true;
        if (logging) {
          try {
            run->Add(line);
          } catch (const std::exception& e) {
            // Logged once the run has let go of the logger.
            if (failure.empty()) failure = e.what();
          }
        }
        return handed_over();
      });
    }
    if (!failure.empty()) RecoveredPanic(c, s, failure);
  } else {
    feed([&](std::string_view line, bool cut) {
      if (!admit(cut)) return true;
      try {
        c.sink_(st.name, line);
      } catch (const std::exception& e) {
        RecoveredPanic(c, s, e.what());
      } catch (...) {
        RecoveredPanic(c, s, "unknown exception");
      }
      return handed_over();
    });
  }
  // Only a refused line makes the line in progress something other than a
  // last line: one that was read whole before the removal is still handed
  // over.
  if (dropped) {
    st.skip = true;
    if (!stop_.load(std::memory_order_relaxed)) WarnDrop(c, s);
  }
  if (truncated) {
    quillet::FromContext(c.ctx_).Warnf("process %s: %s line exceeded %d bytes, truncated", c.id_,
                                       st.name, st.split.cap());
  }
}

void OutputLoop::RecoveredPanic(Capture& c, int s, std::string_view what) {
  quillet::FromContext(c.ctx_).Errorf("process %s: recovered panic from %s output handler: %v",
                                      c.id_, c.streams_[s].name, what);
}

bool OutputLoop::ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err) {
  if (!c.streams_[s].open) return false;
  std::lock_guard<std::mutex> io(c.io_mu_);
  if (c.closed_) return false;
  *got = read(c.fds_[s].Get(), buf, want);
  *err = *got < 0 ? errno : 0;
  Capture::Stream& st = c.streams_[s];
  // The child fills its pipe faster than the loop comes round.
  if (!st.grown && *got >= kCapturePipeBytes) {
    st.grown = true;
    GrowCapturePipe(c.fds_[s].Get());
  }
  return true;
}

void OutputLoop::EndStream(Capture& c, int s, const Error& err, quillet::LineBatch* batch) {
  FinishStream(c, s, err, batch);
  FireIfEnded(c, batch);
}

void OutputLoop::FinishStream(Capture& c, int s, const Error& err, quillet::LineBatch* batch) {
  Capture::Stream& st = c.streams_[s];
  if (st.skip) st.split.Reset();
  Deliver(c, s, batch, [&](auto&& emit) { st.split.Finish(emit); });
  {
    std::lock_guard<std::mutex> io(c.io_mu_);
    CloseFdLocked(c, s);
  }
  st.open = false;
  if (err)
    quillet::FromContext(c.ctx_).Debugf("process %s: %s read error: %v", c.id_, st.name, err);
}

void OutputLoop::EndRemoved(Capture& c, quillet::LineBatch* batch) {
  if (c.ended_.Fired()) {
    Ended(c);  // it may still count as draining
    return;
  }
  // What was collected of a last line still counts: a descendant that holds
  // a pipe open is no reason to lose it. Whole lines still held back for
  // the log are dropped like the rest of the pipe.
  for (int s = 0; s < 2; ++s) {
    Capture::Stream& st = c.streams_[s];
    if (st.HasPending()) {
      st.DropPending();
      st.skip = true;
      WarnDrop(c, s);
    }
    if (st.open) FinishStream(c, s, ErrOutputPipeClosed(), batch);
  }
  batch->Flush();
  Ended(c);
}

void OutputLoop::FireIfEnded(Capture& c, quillet::LineBatch* batch) {
  if (c.streams_[0].open || c.streams_[1].open) return;
  // The last lines reach the log before exit handling goes on.
  batch->Flush();
  Ended(c);
}

}  // namespace hux::process::internal
