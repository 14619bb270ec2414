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
// turns, with their labels, mostly fit in one write.
constexpr size_t kBatchBytes = 1024 * 1024;
// The smallest turn: a page, so that a log about to turn full does not cost
// a read per line.
constexpr size_t kMinTurnBytes = 4096;
// Held bytes beyond this much storage are given back once handed over.
constexpr size_t kKeepHeldCapacity = 64 * 1024;

const Error& ErrOutputPipeClosed() {
  static const Error e = NewError("read bounded line fragment: output pipe closed");
  return e;
}

uint64_t Key(uint64_t serial, int stream) { return serial << 1 | static_cast<uint64_t>(stream); }

// A read that found nothing for now: the pipe is neither at its end nor
// failed.
bool Again(ssize_t got, int err) { return got < 0 && (err == EAGAIN || err == EINTR); }

Error ReadError(int err) { return Errorf("read bounded line fragment: %w", SysError("read", err)); }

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

}  // namespace

void Capture::Stream::AppendHeld(std::string_view data) {
  if (held_at > 0) {
    held.erase(0, held_at);
    held_at = 0;
  }
  held.append(data);
}

void Capture::Stream::DropHeld() {
  held.clear();
  held_at = 0;
  if (held.capacity() > kKeepHeldCapacity) std::string().swap(held);
}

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
  c->streams_[0].fd = std::move(out_r);
  c->streams_[1].fd = std::move(err_r);
  const char* names[2] = {kStdout, kStderr};
  for (int s = 0; s < 2; ++s) {
    Capture::Stream& st = c->streams_[s];
    st.name = names[s];
    st.split = LineSplitter(cap);
    st.eof = st.at_end = !st.fd.Valid();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return Errorf("start output loop: %w", ErrnoError(ESHUTDOWN));
  c->serial_ = next_serial_++;
  captures_.emplace(c->serial_, c);
  for (int s = 0; s < 2; ++s) {
    if (!c->streams_[s].fd.Valid()) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(c->serial_, s);
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, c->streams_[s].fd.Get(), &ev) != 0) {
      Error err = Errorf("watch output pipe: %w", SysError("epoll_ctl", errno));
      captures_.erase(c->serial_);
      std::lock_guard<std::mutex> io(c->io_mu_);
      for (int t = 0; t < 2; ++t) CloseFdLocked(*c, t);
      c->fds_closed_ = true;
      return err;
    }
  }
  if (c->streams_[0].at_end && c->streams_[1].at_end) {
    captures_.erase(c->serial_);
    c->output_done_ = true;
    c->pipes_done_.Fire();
    c->ended_.Fire();
  }
  return c;
}

void OutputLoop::Finish(const std::shared_ptr<Capture>& c) {
  if (!c || c->pipes_done_.Fired()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_ || captures_.count(c->serial_) == 0) return;
    to_finish_.push_back(c);
  }
  Wake();
}

bool OutputLoop::ClosePipes(Capture& c) {
  bool unread[2] = {false, false};
  {
    std::lock_guard<std::mutex> io(c.io_mu_);
    if (c.fds_closed_) return false;
    for (int s = 0; s < 2; ++s) {
      unread[s] = Unread(c.streams_[s].fd.Get()) > 0;
      CloseFdLocked(c, s);
    }
    c.fds_closed_ = true;
  }
  // Output the loop has not read yet is lost with the pipe.
  for (int s = 0; s < 2; ++s) {
    if (unread[s]) WarnDrop(c, s);
  }
  return true;
}

void OutputLoop::Detach(const std::shared_ptr<Capture>& c) {
  if (!c || !ClosePipes(*c)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ || !started_) {
      c->pipes_done_.Fire();
      c->ended_.Fire();
      return;
    }
    to_detach_.push_back(c);
  }
  Wake();
}

void OutputLoop::Remove(const std::shared_ptr<Capture>& c) {
  if (!c) return;
  c->cut_off_.store(true, std::memory_order_relaxed);
  ClosePipes(*c);  // a detached capture's are closed already
  {
    std::lock_guard<std::mutex> l(mu_);
    if (c->ended_.Fired()) return;
    if (stopped_ || !started_) {
      captures_.erase(c->serial_);
      c->pipes_done_.Fire();
      c->ended_.Fire();
      return;
    }
    to_end_.push_back(c);
  }
  Wake();
}

void OutputLoop::AfterOutput(const std::shared_ptr<Capture>& c, std::function<void()> fn) {
  if (!fn) return;
  if (c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!c->output_done_ && !stopped_) {
      c->after_output_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void OutputLoop::HandOverAll() {
  hux::Signal done;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_) return;
    if (!hand_over_) hand_over_ = hux::Signal();
    done = *hand_over_;
  }
  Wake();
  // The loop answers at the top of its next round; Stop fires it too.
  done.Wait();
}

Error OutputLoop::AwaitDrainRoom(const Context& ctx, const std::string& id,
                                 const hux::Signal& cancel, const Error& cancel_err) {
  bool warned = false;
  for (;;) {
    hux::Signal drained;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = draining_ids_.find(id);
      const size_t of_id = it == draining_ids_.end() ? 0 : it->second;
      if (of_id < kDrainingPerID && draining_total_ < kDrainingInAll &&
          draining_bytes_ < kDrainingBytes) {
        return Error();
      }
      drained = drained_;
    }
    if (!warned) {
      warned = true;
      quillet::FromContext(ctx).Warnf(
          "process %s: start waits until the output of earlier runs has reached the log", id);
    }
    const int i = Select({OnSignal(drained), OnDone(ctx), OnSignal(cancel)});
    if (i == 1) return ctx.Err();
    if (i == 2) return cancel_err;
  }
}

bool OutputLoop::HeldForLog() const {
  std::lock_guard<std::mutex> l(mu_);
  return held_;
}

void OutputLoop::WarnDrop(Capture& c, int s) {
  if (c.drop_warned_[s].exchange(true, std::memory_order_relaxed)) return;
  quillet::FromContext(c.ctx_).Warnf("process %s: output handler queue full; dropping %s output",
                                     c.id_, c.streams_[s].name);
}

void OutputLoop::CloseFdLocked(Capture& c, int s) {
  UniqueFd& fd = c.streams_[s].fd;
  if (!fd.Valid()) return;
  // Out of the set before the close: the number may be reused at once.
  if (epoll_.Valid()) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd.Get(), nullptr);
  fd.Reset();
}

void OutputLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_.Get(), &one, sizeof one);
  (void)n;
}

void OutputLoop::Stop() {
  std::vector<std::shared_ptr<Capture>> left;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    stop_.store(true);
    if (started_) Wake();
    for (auto& [serial, c] : captures_) left.push_back(c);
    captures_.clear();
    left.insert(left.end(), to_end_.begin(), to_end_.end());
    left.insert(left.end(), to_detach_.begin(), to_detach_.end());
    to_end_.clear();
    to_finish_.clear();
    to_detach_.clear();
    // Nothing drains any more: no start waits for it.
    for (auto& c : left) c->draining_ = false;
    draining_ids_.clear();
    draining_total_ = draining_bytes_ = 0;
    drained_.Fire();
    if (hand_over_) hand_over_->Fire();
    hand_over_.reset();
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : left) {
      c->output_done_ = true;
      for (auto& fn : c->after_output_) after.push_back(std::move(fn));
      c->after_output_.clear();
    }
  }
  for (auto& fn : after) fn();
  for (auto& c : left) {
    c->pipes_done_.Fire();
    c->ended_.Fire();
  }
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
  std::vector<std::shared_ptr<Capture>> to_end, to_finish, to_detach;
  std::optional<hux::Signal> hand_over;
  {
    std::lock_guard<std::mutex> l(mu_);
    to_end.swap(to_end_);
    to_finish.swap(to_finish_);
    to_detach.swap(to_detach_);
    hand_over.swap(hand_over_);
  }
  // The lines of a round are read within moments, after the loop's last
  // wait: one clock read.
  batch->Stamp();
  for (const auto& c : to_end) EndRemoved(*c, batch);
  for (const auto& c : to_finish) {
    if (c->exited_ || c->ended_.Fired()) continue;
    c->exited_ = true;
    {
      std::lock_guard<std::mutex> io(c->io_mu_);
      // All that the child wrote is in its pipes now.
      for (Capture::Stream& st : c->streams_) st.exit_unread = st.eof ? 0 : Unread(st.fd.Get());
    }
    for (int s = 0; s < 2; ++s) ReadAtExit(c, s, buf, batch);
  }
  for (const auto& c : to_detach) {
    for (int s = 0; s < 2; ++s) {
      if (!c->streams_[s].eof) PipeEnded(*c, s, ErrOutputPipeClosed(), batch);
    }
  }
  if (hand_over) {
    HandOverHeld(batch);
    batch->Flush();
    hand_over->Fire();
  }

  const bool turns_wait = !turns_.empty();
  batch->Flush();
  if (turns_wait && !batch->HasRoom()) {
    HoldForLog(*batch);
    return;
  }
  epoll_event evs[kEvents];
  const int n = epoll_wait(epoll_.Get(), evs, kEvents, turns_wait ? 0 : -1);
  if (n < 0) {
    // Nothing but EINTR is expected; anything else is not spun on.
    if (errno != EINTR) usleep(1000);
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
  for (auto& [c, s] : ready) {
    if (c->exited_) {
      // Its end of file, or what a descendant writes after the exit.
      ReadAtExit(c, s, buf, batch);
    } else {
      QueueTurn(c, s);
    }
  }
  ServeTurns(batch, buf);
  batch->Flush();
}

void OutputLoop::ReadAtExit(const std::shared_ptr<Capture>& cp, int s, char* buf,
                            quillet::LineBatch* batch) {
  Capture& c = *cp;
  Capture::Stream& st = c.streams_[s];
  if (st.eof) return;
  ssize_t got;
  int err;
  // What the run wrote.
  while (st.exit_unread > 0) {
    if (!ReadChunk(c, s, buf, std::min(st.exit_unread, opts_.read_bytes), &got, &err)) return;
    if (got <= 0) break;
    st.exit_unread -= std::min(st.exit_unread, static_cast<size_t>(got));
    st.AppendHeld(std::string_view(buf, static_cast<size_t>(got)));
  }
  st.exit_unread = 0;
  // Its end of file shows once the pipe is empty; what a descendant writes
  // meanwhile waits for its turn in the pipe.
  size_t unread;
  {
    std::lock_guard<std::mutex> io(c.io_mu_);
    unread = c.fds_closed_ ? 0 : Unread(st.fd.Get());
  }
  if (unread == 0 && ReadChunk(c, s, buf, kMinTurnBytes, &got, &err)) {
    if (got > 0) {
      st.AppendHeld(std::string_view(buf, static_cast<size_t>(got)));
    } else if (!Again(got, err)) {
      PipeEnded(c, s, got == 0 ? Error() : ReadError(err), batch);
    }
  }
  if (st.Holds() || unread > 0) QueueTurn(cp, s);
}

void OutputLoop::QueueTurn(const std::shared_ptr<Capture>& c, int s) {
  Capture::Stream& st = c->streams_[s];
  if (st.in_turns || st.at_end) return;
  st.in_turns = true;
  turns_.emplace_back(c, s);
}

void OutputLoop::ServeTurns(quillet::LineBatch* batch, char* buf) {
  // One turn for each stream waiting now; those with more go to the back.
  size_t turns = turns_.size();
  if (turns == 0 || !batch->HasRoom()) return;
  // A round lays out at most a batch, however much room the log has (or
  // seems to have, before the batch's first line): a round is also the
  // moment exits and new streams are seen to.
  const size_t room = std::min(batch->KeptRoom(), kBatchBytes);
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
    if (c->ended_.Fired() || c->cut_off_.load(std::memory_order_relaxed)) continue;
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
  if (st.at_end) return false;
  const uint64_t laid_from = batch->laid_out();
  if (st.Holds()) {
    st.held_at += Deliver(c, s, st.Held(), share, true, batch);
    if (st.Holds()) return true;
    st.DropHeld();
  }
  if (st.eof) {
    EndStream(c, s, batch);
    return false;
  }
  // The rest of the share comes from the pipe. An exited child's pipe is
  // read for its end of file when a report comes (ReadAtExit).
  const uint64_t laid = batch->laid_out() - laid_from;
  if (laid >= share) return true;
  const size_t want = std::max(share - static_cast<size_t>(laid), kMinTurnBytes);
  ssize_t got;
  int err;
  if (!ReadChunk(c, s, buf, want, &got, &err)) return false;
  if (got > 0) {
    const size_t len = static_cast<size_t>(got);
    const size_t used = Deliver(c, s, std::string_view(buf, len), want, true, batch);
    // What a turn does not hand over (whole lines) comes before anything
    // read later.
    if (used < len) st.AppendHeld(std::string_view(buf + used, len - used));
    // A full read: there is likely more, and it waits at the back.
    return st.Holds() || len == want;
  }
  if (Again(got, err)) return false;
  PipeEnded(c, s, got == 0 ? Error() : ReadError(err), batch);
  return false;
}

void OutputLoop::HandOverHeld(quillet::LineBatch* batch) {
  std::vector<std::shared_ptr<Capture>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [serial, c] : captures_) all.push_back(c);
  }
  // Turns of a fixed share, so that what each capture holds is laid out
  // side by side with the others', as the log would have taken it.
  constexpr size_t kShare = 64 * 1024;
  for (bool more = true; more;) {
    more = false;
    for (const auto& c : all) {
      if (c->ended_.Fired() || c->cut_off_.load(std::memory_order_relaxed)) continue;
      for (int s = 0; s < 2; ++s) {
        Capture::Stream& st = c->streams_[s];
        if (st.Holds()) {
          st.held_at += Deliver(*c, s, st.Held(), kShare, false, batch);
          if (!st.Holds()) st.DropHeld();
        }
        if (st.Holds()) {
          more = true;
        } else if (st.eof && !st.at_end) {
          EndStream(*c, s, batch);
        }
      }
    }
  }
}

void OutputLoop::HoldForLog(const quillet::LineBatch& batch) {
  const int room = batch.RoomFd();
  if (room < 0) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  pollfd fds[2] = {{room, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  while (!batch.HasRoom() && !stop_.load(std::memory_order_relaxed)) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Woken for an addition, an exit, a removal or the stop: the loop's top
    // sees to it, and comes back here while the log is still full.
    if (fds[1].revents != 0) {
      uint64_t v;
      ssize_t r = read(wake_.Get(), &v, sizeof v);
      (void)r;
      break;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  held_ = false;
}

size_t OutputLoop::Deliver(Capture& c, int s, std::string_view data, size_t budget,
                           bool mind_room, quillet::LineBatch* batch) {
  std::shared_ptr<const void> pin;
  // Lines that only go to the log need no record: those of a child whose
  // record has gone are kept too.
  if (c.has_owner_ && !c.logged_) {
    pin = c.owner_.lock();
    if (!pin) return data.size();  // the child's record is gone: nobody takes its lines
  }
  Capture::Stream& st = c.streams_[s];
  const uint64_t laid_from = batch->laid_out();
  uint64_t handed = batch->handed();
  bool truncated = false;
  // Once the capture is removed or the stop has begun, the rest of the
  // chunk is refused, so what was handed over stays a prefix of the output.
  bool ending = false;
  bool dropped = false;
  std::string failure;
  size_t used;
  {
    LineOut out(c.logged_ ? &*c.logged_ : nullptr, c.sink_, st.name, s);
    used = st.split.Feed(data.data(), data.size(), [&](std::string_view line, bool cut) {
      // The first line always goes: a removed capture's last line is one.
      if (ending) {
        dropped = true;
        return true;
      }
      if (cut && !st.cut_warned) {
        st.cut_warned = true;
        truncated = true;
      }
      out.Put(line);
      ending = c.cut_off_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed);
      if (ending) return true;
      // The turn's share is laid out, or the log's writer has taken a
      // batch and wants no more: the rest of the chunk waits.
      if (batch->laid_out() - laid_from >= budget) return false;
      if (!mind_room || batch->handed() == handed) return true;
      handed = batch->handed();
      return batch->HasRoom();
    });
    failure = out.Close();
  }
  if (!failure.empty()) RecoveredPanic(c, s, failure);
  // What is left without a newline only adds to the line in progress.
  if (used < data.size() && memchr(data.data() + used, '\n', data.size() - used) == nullptr) {
    st.split.Feed(data.data() + used, data.size() - used, [](std::string_view, bool) {});
    used = data.size();
  }
  // Only a refused line makes the line in progress something other than a
  // last line: one that was read whole before the removal is still handed
  // over.
  if (dropped) {
    st.refused = true;
    if (!stop_.load(std::memory_order_relaxed)) WarnDrop(c, s);
  }
  if (truncated) {
    quillet::FromContext(c.ctx_).Warnf("process %s: %s line exceeded %d bytes, truncated", c.id_,
                                       st.name, st.split.cap());
  }
  return used;
}

void OutputLoop::RecoveredPanic(Capture& c, int s, std::string_view what) {
  quillet::FromContext(c.ctx_).Errorf("process %s: recovered panic from %s output handler: %v",
                                      c.id_, c.streams_[s].name, what);
}

bool OutputLoop::ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err) {
  Capture::Stream& st = c.streams_[s];
  if (st.eof) return false;
  std::lock_guard<std::mutex> io(c.io_mu_);
  if (c.fds_closed_) return false;
  *got = read(st.fd.Get(), buf, want);
  *err = *got < 0 ? errno : 0;
  // The child fills its pipe faster than the loop comes round: the pipe was
  // full.
  if (!st.grown && *got > 0 &&
      static_cast<size_t>(*got) + Unread(st.fd.Get()) >= static_cast<size_t>(kCapturePipeBytes)) {
    st.grown = true;
    GrowCapturePipe(st.fd.Get());
  }
  return true;
}

void OutputLoop::PipeEnded(Capture& c, int s, const Error& err, quillet::LineBatch* batch) {
  Capture::Stream& st = c.streams_[s];
  if (!st.eof) {
    st.eof = true;
    st.end_err = err;
    std::lock_guard<std::mutex> io(c.io_mu_);
    CloseFdLocked(c, s);
  }
  if (c.streams_[0].eof && c.streams_[1].eof) {
    c.pipes_done_.Fire();
    CountIfDraining(c);
  }
  if (!st.Holds()) EndStream(c, s, batch);
}

void OutputLoop::EndStream(Capture& c, int s, quillet::LineBatch* batch) {
  Capture::Stream& st = c.streams_[s];
  if (st.at_end) return;
  if (st.refused) st.split.Reset();
  {
    LineOut out(c.logged_ ? &*c.logged_ : nullptr, c.sink_, st.name, s);
    std::shared_ptr<const void> pin;
    const bool gone = c.has_owner_ && !c.logged_ && !(pin = c.owner_.lock());
    if (gone) {
      st.split.Reset();
    } else {
      st.split.Finish([&](std::string_view line, bool) { out.Put(line); });
    }
    const std::string failure = out.Close();
    if (!failure.empty()) RecoveredPanic(c, s, failure);
  }
  st.DropHeld();
  st.at_end = true;
  if (st.end_err) {
    quillet::FromContext(c.ctx_).Debugf("process %s: %s read error: %v", c.id_, st.name,
                                        st.end_err);
  }
  FireIfEnded(c, batch);
}

void OutputLoop::EndRemoved(Capture& c, quillet::LineBatch* batch) {
  if (c.ended_.Fired()) return;
  // What was collected of a last line still counts: a descendant that holds
  // a pipe open is no reason to lose it. Whole lines still held back for
  // the log are dropped like the rest of the pipe.
  for (int s = 0; s < 2; ++s) {
    Capture::Stream& st = c.streams_[s];
    if (st.Holds()) {
      st.DropHeld();
      st.refused = true;
      WarnDrop(c, s);
    }
    if (!st.eof) {
      PipeEnded(c, s, ErrOutputPipeClosed(), batch);
    } else {
      EndStream(c, s, batch);
    }
  }
}

void OutputLoop::CountIfDraining(Capture& c) {
  if (!c.exited_) return;
  const size_t bytes = c.streams_[0].Held().size() + c.streams_[1].Held().size();
  if (bytes == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  if (c.draining_ || stopped_) return;
  c.draining_ = true;
  c.draining_bytes_ = bytes;
  ++draining_ids_[c.id_];
  ++draining_total_;
  draining_bytes_ += bytes;
}

void OutputLoop::FireIfEnded(Capture& c, quillet::LineBatch* batch) {
  if (!c.streams_[0].at_end || !c.streams_[1].at_end) return;
  c.pipes_done_.Fire();
  // The lines to follow the output come right after its last one, and all
  // of it reaches the log's writer before a line logged after AfterOutput
  // has returned or ended() has fired.
  for (;;) {
    batch->Flush();
    std::vector<std::function<void()>> after;
    {
      std::lock_guard<std::mutex> l(mu_);
      after.swap(c.after_output_);
      if (after.empty()) {
        c.output_done_ = true;
        captures_.erase(c.serial_);
        if (c.draining_) {
          c.draining_ = false;
          auto it = draining_ids_.find(c.id_);
          if (it != draining_ids_.end() && --it->second == 0) draining_ids_.erase(it);
          --draining_total_;
          draining_bytes_ -= c.draining_bytes_;
          drained_.Fire();
          drained_ = hux::Signal();
        }
        break;
      }
    }
    for (auto& fn : after) {
      try {
        fn();
      } catch (const std::exception& e) {
        quillet::FromContext(c.ctx_).Errorf("process %s: after its output: %s", c.id_, e.what());
      }
    }
  }
  c.ended_.Fire();
}

}  // namespace hux::process::internal
