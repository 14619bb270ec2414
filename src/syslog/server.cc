/*
 * Receives syslog datagrams on a Unix socket, writes them to the daemon's log and offers them as
 * events to a callback. Start prepares the socket and starts three tasks: a reader that polls and
 * receives, a dispatcher that feeds the callback from a bounded queue, and a watcher that stops
 * the run when the start context ends. StopServer, reached from StopContext, the watcher or a read
 * error, waits for the reader, removes the socket file, closes the queue and gives the dispatcher
 * a limited time to drain. server_mu_ guards the state of the run, and its lifecycle signal tells
 * one run from another.
 */
#include "syslog/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/paths.h"
#include "base/select.h"
#include "base/unix_socket.h"
#include "quillet/quillet.h"
#include "syslog/message.h"

namespace hux::syslog {

// These errors are wrapped with %w below, so a caller can tell which stage of Start failed. Each
// is built at its first use and the same object is returned from then on.
const Error& ErrSyslogAlreadyRunning() {
  static const Error e = NewError("syslog socket already running");
  return e;
}
const Error& ErrSyslogHandleExisting() {
  static const Error e = NewError("failed to handle existing socket");
  return e;
}
const Error& ErrSyslogCreate() {
  static const Error e = NewError("failed to create syslog socket");
  return e;
}
const Error& ErrSyslogPassCred() {
  static const Error e = NewError("failed to set SO_PASSCRED");
  return e;
}
const Error& ErrSyslogPermissions() {
  static const Error e = NewError("failed to set socket permissions");
  return e;
}
const Error& ErrSyslogPathNotSocket() {
  static const Error e = NewError("path exists and is not a socket");
  return e;
}

namespace {

// Whether a receiver answers at path: a connect and one empty datagram. The
// datagram is sent without waiting, so that a live receiver whose queue is
// full (EAGAIN) counts as alive instead of hanging the start.
Result<bool> SocketIsActive(const HeldDir& dir, const std::string& name) {
  const std::string path = dir.Join(name);
  Result<UniqueFd> probe = ConnectUnixDatagram(dir, name);
  if (!probe.ok()) {
    // Refused means that the file exists but no socket is bound to it. Any other failure leaves
    // the question open and is returned as an error, so that the file is not removed on a guess.
    if (IsErrno(probe.error(), ECONNREFUSED)) return false;
    return Errorf("connect to socket: %w", probe.error());
  }
  const ssize_t n = ::send(probe->Get(), "", 0, MSG_DONTWAIT);
  // Saved at once, because the close below may overwrite errno.
  const int send_errno = n < 0 ? errno : 0;
  const int close_errno = ::close(probe->Release()) != 0 ? errno : 0;
  Error send_err;
  if (send_errno != 0 && send_errno != EAGAIN) {
    send_err = Errorf("write socket probe: %w", SysError("write unixgram " + path, send_errno));
  }
  if (close_errno != 0) {
    return JoinedErrors(send_err, Errorf("close socket probe: %w", SysError("close", close_errno)));
  }
  // A receiver that went away between the connect and the send counts as dead. send_err is set in
  // this case too, so this test has to come first.
  if (send_errno == ECONNREFUSED) return false;
  if (send_err) return send_err;
  return true;
}

// Leaves the name free for the bind or tells why it cannot: a missing file is success, something
// other than a socket stays untouched, a live receiver is an error, and only a socket file without
// a receiver is removed.
Error HandleExistingSocket(const HeldDir& dir, const std::string& name) {
  const std::string path = dir.Join(name);
  struct stat st;
  if (Error err = dir.Stat(name, &st)) {
    if (IsErrno(err, ENOENT)) return Error();
    return Errorf("stat socket path: %w", err);
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("%s: %w", path, ErrSyslogPathNotSocket());
  Result<bool> alive = SocketIsActive(dir, name);
  if (!alive.ok()) return Errorf("probe existing socket: %w", alive.error());
  if (*alive) return ErrSyslogAlreadyRunning();
  // Nobody has it bound: a file left by an earlier run.
  if (Error err = dir.Remove(name); err && !IsErrno(err, ENOENT)) {
    return Errorf("remove existing socket: %w", err);
  }
  return Error();
}

// Removes path only while it is still the file that file pins.
Error RemoveSocketIfOwned(const std::string& path, const UniqueFd& file) {
  if (!file) return Error();
  struct stat st;
  // The open descriptor keeps the inode in use, so a newer file at the same path cannot have the
  // same identity.
  if (::fstat(file.Get(), &st) != 0) {
    return Errorf("stat owned syslog socket: %w", SysError("fstat " + path, errno));
  }
  RemoveStep failed;
  Error err = RemoveIfSameFile(path, FileIDOf(st), &failed);
  if (!err) return Error();
  if (failed == RemoveStep::kStat) return Errorf("stat syslog socket path: %w", err);
  return Errorf("remove syslog socket: %w", err);
}

// Closes what a run held: the socket, and the file pin after removing the
// file it pins. Every failure is reported, joined.
Error CloseRunFiles(const std::string& path, UniqueFd conn, UniqueFd file) {
  // Either descriptor may be empty, as when Start fails before it has the pin; that part is then
  // skipped.
  Error errs;
  if (conn && ::close(conn.Release()) != 0) {
    errs = Errorf("close syslog socket: %w", SysError("close " + path, errno));
  }
  // The pin is closed last, because the removal still compares the path with it.
  if (file) {
    errs = JoinedErrors(errs, RemoveSocketIfOwned(path, file));
    if (::close(file.Release()) != 0) {
      errs = JoinedErrors(errs, Errorf("close syslog socket path descriptor: %w",
                                       SysError("close " + path, errno)));
    }
  }
  return errs;
}

// The sender's process ID from the credentials the kernel attached; 0 when
// there are none.
int ExtractPeerPID(const msghdr& mh) {
  if (mh.msg_control == nullptr || mh.msg_controllen == 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    // A shorter entry could not hold a whole ucred.
    if (c->cmsg_len < CMSG_LEN(sizeof(ucred))) continue;
    ucred cred;
    // Copied out, since the data of a control message need not be aligned for a ucred.
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.pid;
  }
  return 0;
}

// The failures after which the read loop just polls again; others make it leave.
bool IsRetryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR; }

}  // namespace

std::unique_ptr<Server> NewServer(std::string socket_path, events::EventCallback callback,
                                  std::shared_ptr<const ServiceResolver> resolver) {
  return std::make_unique<Server>(std::move(socket_path), std::move(callback), std::move(resolver));
}

Server::Server(std::string socket_path, events::EventCallback callback,
               std::shared_ptr<const ServiceResolver> resolver)
    : socket_path_(std::move(socket_path)),
      event_callback_(std::move(callback)),
      service_resolver_(std::move(resolver)) {}

// Stops the run, then joins its tasks until none are left. One pass may not do, because a task can
// add another while it is being joined, as the reader does with the stopper after a read error.
// The joins happen outside server_mu_, which the tasks themselves take.
Server::~Server() {
  StopContext(Background());
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard<std::mutex> l(server_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (std::jthread& t : tasks) t.join();
  }
}

// True while the last run's dispatcher is still busy. That can outlast the stop, which waits for
// it no longer than kDrainWait.
bool Server::DispatchPendingLocked() const {
  return dispatch_done_.has_value() && !dispatch_done_->Fired();
}

// Each run has a lifecycle signal of its own. A task that still holds the signal of an earlier run
// finds no match here and so leaves the newer run alone.
bool Server::IsCurrentLocked(const Signal& lifecycle) const {
  return lifecycle_done_.has_value() && *lifecycle_done_ == lifecycle;
}

bool Server::IsRunning() const {
  std::lock_guard<std::mutex> l(server_mu_);
  return running_;
}

// The socket, the wake-up, the reader and the dispatcher are made before the members are written,
// so a failure up to there returns with no run recorded. The watcher comes after, outside the
// lock; if it cannot be made, the run is undone through StopServer.
Error Server::Start(const Context& ctx) {
  std::vector<std::jthread> finished;
  Signal lifecycle;
  events::Event start_event;
  {
    std::lock_guard<std::mutex> l(server_mu_);
    // A run that is being stopped, or whose dispatcher still drains, also refuses a new one.
    if (running_ || stopping_ || DispatchPendingLocked()) return ErrSyslogAlreadyRunning();
    // The socket's directory is held while the socket is made: one whose
    // names others could change is refused.
    Result<HeldDir> dir = HeldDir::Open(DirPath(socket_path_), /*make=*/false, 0);
    if (!dir.ok()) return Errorf("%w: %w", ErrSyslogCreate(), dir.error());
    const std::string name = BasePath(socket_path_);
    if (Error err = HandleExistingSocket(*dir, name)) {
      return Errorf("%w: %w", ErrSyslogHandleExisting(), err);
    }
    // The wake-up first: its failure leaves nothing behind.
    Result<WakeFd> wake = WakeFd::Make();
    if (!wake.ok()) return Errorf("%w: %w", ErrSyslogCreate(), wake.error());
    Result<UniqueFd> bound = BindUnixDatagram(*dir, name);
    if (!bound.ok()) return Errorf("%w: %w", ErrSyslogCreate(), bound.error());
    UniqueFd conn = std::move(*bound);

    // O_PATH refers to the file without opening it for reading or writing, which a socket file
    // does not allow. The descriptor is the later proof that the file at the path is the one made
    // here.
    UniqueFd file(::openat(dir->Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
      Error err =
          Errorf("open socket path descriptor: %w", SysError("open " + socket_path_, errno));
      // Without the pin ownership cannot be shown, so only the socket is closed and the file
      // stays. The next Start finds no receiver behind it and removes it.
      return JoinedErrors(Errorf("%w: open created socket path: %w", ErrSyslogCreate(), err),
                          CloseRunFiles(socket_path_, std::move(conn), UniqueFd()));
    }
    const int one = 1;
    // Makes the kernel attach the sender's credentials to the datagrams, which is where
    // ExtractPeerPID gets its number.
    if (::setsockopt(conn.Get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
      Error err = Errorf("%w: %w", ErrSyslogPassCred(), SysError("setsockopt", errno));
      return JoinedErrors(err, CloseRunFiles(socket_path_, std::move(conn), std::move(file)));
    }
    // Services of any user log here.
    if (Error chmod_err = dir->Chmod(name, kSocketMode)) {
      Error err = Errorf("%w: %w", ErrSyslogPermissions(), chmod_err);
      return JoinedErrors(err, CloseRunFiles(socket_path_, std::move(conn), std::move(file)));
    }

    auto queue = MakeChan<events::Event>(kEventQueueCapacity);
    Signal dispatch_done;
    start_event = events::NewEvent("syslog.start", events::kPhaseServices,
                                   nlohmann::ordered_json{{"socket_path", socket_path_}});
    // The reader gets the bare number and does not own it. That holds only because StopServer
    // waits for read_group_ before it closes the socket.
    const int fd = conn.Get();
    const WakeFd waker = *wake;
    std::jthread dispatcher, reader;
    try {
      dispatcher =
          std::jthread([this, queue, dispatch_done] { DispatchLoop(queue, dispatch_done); });
      // Counted before the thread exists, so that a stop cannot pass its Wait before the reader
      // has begun. The inner catch takes the count back if no thread was made.
      read_group_.Add(1);
      try {
        reader = std::jthread(
            [this, ctx, fd, waker, lifecycle] { ReadLoop(ctx, fd, waker, lifecycle); });
      } catch (...) {
        read_group_.Done();
        throw;
      }
    } catch (const std::exception& e) {
      // The dispatch task, if it runs, leaves at the closed queue.
      queue->Close();
      return JoinedErrors(Errorf("%w: %w", ErrSyslogCreate(), NewError(e.what())),
                          CloseRunFiles(socket_path_, std::move(conn), std::move(file)));
    }
    // The reader may already be running, but its first IsRunning blocks on server_mu_, which is
    // held here. It therefore sees the run only when all members are set.
    conn_ = std::move(conn);
    wake_ = std::move(*wake);
    socket_file_ = std::move(file);
    running_ = true;
    event_queue_ = queue;
    dispatch_done_ = dispatch_done;
    lifecycle_done_ = lifecycle;
    stop_done_ = Signal();
    terminal_err_ = Error();
    stop_err_ = Error();
    // The tasks of earlier runs have all ended or are leaving; they are
    // joined below, outside the lock they may still take.
    finished.swap(tasks_);
    tasks_.push_back(std::move(dispatcher));
    tasks_.push_back(std::move(reader));
  }
  for (std::jthread& t : finished) t.join();

  quillet::FromContext(ctx).Infof("Syslog socket opened at %s", socket_path_);
  try {
    std::jthread watcher([this, ctx, lifecycle] { Watch(ctx, lifecycle); });
    std::lock_guard<std::mutex> l(server_mu_);
    tasks_.push_back(std::move(watcher));
  } catch (const std::exception& e) {
    // Without a watcher the start context could not stop the run.
    StopServer(ctx, lifecycle);
    return Errorf("%w: %w", ErrSyslogCreate(), NewError(e.what()));
  }
  // If the run has been stopped again by now, EmitEvent discards the event.
  EmitEvent(ctx, std::move(start_event));
  return Error();
}

// Without a lifecycle the request applies to whichever run is current.
Error Server::StopContext(const Context& ctx) { return StopServer(ctx, std::nullopt); }

// One caller does the work. Others that come meanwhile wait for it and return the same result, and
// a call with nothing running returns the result of the last stop. It must not run on the read
// task, for whose end it waits.
Error Server::StopServer(const Context& ctx, const std::optional<Signal>& lifecycle) {
  std::unique_lock<std::mutex> l(server_mu_);
  // A late request of an earlier run.
  if (lifecycle && !IsCurrentLocked(*lifecycle)) return Error();
  if (stopping_) {
    // Copied, because the stopping caller resets the member before it fires the signal.
    const Signal done = *stop_done_;
    l.unlock();
    done.Wait();
    l.lock();
    return stop_err_;
  }
  if (!running_) return stop_err_;

  running_ = false;
  stopping_ = true;
  // The descriptors move to locals so that the lock can be released before the waits. The reader
  // takes server_mu_ in IsRunning, and holding it through read_group_.Wait would block both for
  // good.
  UniqueFd conn = std::move(conn_);
  const WakeFd wake = std::exchange(wake_, WakeFd());
  UniqueFd file = std::move(socket_file_);
  const std::shared_ptr<Chan<events::Event>> queue = event_queue_;
  const Signal dispatch_done = *dispatch_done_;
  Signal stop_done = *stop_done_;
  lifecycle_done_->Fire();  // ends the watcher
  l.unlock();

  // Wake the read task and let it leave before its descriptors go away.
  wake.Wake();
  // A number closed too early could be given to another file while the reader still polls it.
  read_group_.Wait();
  Error errs = CloseRunFiles(socket_path_, std::move(conn), std::move(file));

  CloseEventQueue(queue);
  // A slow callback may exceed the wait. The stop then goes on, and DispatchPendingLocked refuses
  // a new Start until the dispatcher is done.
  if (!dispatch_done.WaitFor(kDrainWait)) {
    quillet::FromContext(ctx).Warn("syslog event dispatch did not drain before shutdown timeout");
  }

  l.lock();
  stopping_ = false;
  lifecycle_done_.reset();
  stop_done_.reset();
  // terminal_err_ is the read failure that ended the run, if there was one; the closing errors are
  // joined to it.
  stop_err_ = JoinedErrors(terminal_err_, errs);
  stop_done.Fire();
  return stop_err_;
}

// The last event and the close happen under the lock that EmitEvent also takes, so no other event
// can follow syslog.stop. A queue that is no longer the current one is left alone, which makes a
// second call harmless.
void Server::CloseEventQueue(const std::shared_ptr<Chan<events::Event>>& queue) {
  std::lock_guard<std::mutex> l(server_mu_);
  if (!queue || event_queue_ != queue) return;
  // The last event of a run; a full queue drops it without a word.
  queue->TrySend(events::NewEvent("syslog.stop", events::kPhaseServices, nullptr));
  event_queue_.reset();
  queue->Close();
}

// Queues the event without waiting, so a slow callback costs events but does not hold up the
// reader. After a stop has begun, running_ is false and events are discarded without a log line.
void Server::EmitEvent(const Context& ctx, events::Event ev) {
  // Nobody takes events: none is queued, and none is dropped.
  if (!event_callback_) return;
  std::string type;
  {
    std::lock_guard<std::mutex> l(server_mu_);
    if (!running_ || !event_queue_) return;
    // Kept for the warning below, as ev may have been moved from by then.
    type = ev.Type;
    if (event_queue_->TrySend(std::move(ev))) return;
  }
  full_log_.Note(quillet::FromContext(ctx), quillet::Level::kWarn,
                 Format("syslog event queue full, dropping event: %s", type));
}

// Runs until the queue is closed and gives nothing more. The callback is called without server_mu_
// held, and one that throws loses only its own event. The shared pointer keeps the queue alive
// after the server has let go of it.
void Server::DispatchLoop(std::shared_ptr<Chan<events::Event>> queue, Signal done) {
  while (std::optional<events::Event> ev = queue->Recv()) {
    // CloseEventQueue queues syslog.stop even without a callback; it is taken and thrown away
    // here.
    if (!event_callback_) continue;
    try {
      event_callback_(*ev);
    } catch (const std::exception& e) {
      quillet::FromContext(Background()).Errorf("syslog event callback failed: %s", e.what());
    } catch (...) {
      quillet::FromContext(Background()).Error("syslog event callback failed");
    }
  }
  done.Fire();
}

void Server::Watch(Context ctx, Signal lifecycle) {
  // Index 0 is the end of the run itself, which leaves nothing to stop.
  if (Select({OnSignal(lifecycle), OnDone(ctx)}) == 0) return;
  StopServer(ctx, lifecycle);
}

void Server::StopForReadError(const Context& ctx, const Signal& lifecycle, const Error& err) {
  bool was_running;
  {
    std::lock_guard<std::mutex> l(server_mu_);
    if (!IsCurrentLocked(lifecycle) || (!running_ && !stopping_)) return;
    // The first error is kept, even when a stop is already under way, because StopServer reads it
    // at its very end.
    if (!terminal_err_) terminal_err_ = err;
    was_running = running_;
  }
  const quillet::Entry log = quillet::FromContext(ctx);
  log.Errorf("%v", err);
  if (!was_running) return;
  // Not on the read task: the stop waits for it to end.
  try {
    std::jthread stopper([this, ctx, lifecycle] { StopServer(ctx, lifecycle); });
    std::lock_guard<std::mutex> l(server_mu_);
    // The destructor or a later Start joins it. Left as a local, the jthread would be joined here,
    // on the very task that the stop waits for.
    tasks_.push_back(std::move(stopper));
  } catch (const std::exception& e) {
    // The watcher still stops the run when the start context ends.
    log.Errorf("syslog socket stop failed: %s", e.what());
  }
}

void Server::ReadLoop(Context ctx, int fd, WakeFd wake, Signal lifecycle) {
  const quillet::Entry log = quillet::FromContext(ctx);
  // The end of the start context wakes the poll below, which has no
  // time-out: an idle receiver costs no wake-up.
  std::function<bool()> unwatch = [] { return false; };
  try {
    // If this throws, unwatch is still the function that does nothing and can be called at the
    // end.
    unwatch = wake.WakeOnDone(ctx);
    // Allocated once per run, reused for every datagram.
    std::vector<char> data(kDataBufferSize);
    // recvmsg writes cmsghdr structures into this buffer, which therefore needs their alignment.
    alignas(cmsghdr) char control[kControlBufferSize];
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    auto fail = [&](const char* what, int e) {
      // Once the context has ended or a stop has begun, a failing read is not recorded as the
      // error of the run.
      if (ctx.Ended() || !IsRunning()) return;
      const Error cause = SysError("read unixgram " + socket_path_, e);
      StopForReadError(ctx, lifecycle, Errorf(what, cause));
    };
    while (!ctx.Ended() && IsRunning()) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        const int e = errno;
        if (IsRetryable(e)) continue;
        fail("syslog socket read failed: %w", e);
        break;
      }
      if (r == 0) continue;
      // This comes before the receive, so datagrams still waiting in the socket at that moment are
      // not read.
      if (fds[1].revents != 0) break;  // woken by the stop or the start context's end
      iovec iov{data.data(), data.size()};
      // Built anew for each datagram, because recvmsg overwrites the control length and the flags.
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      // Without MSG_DONTWAIT a read that finds nothing after all would block where the wake-up
      // cannot reach it.
      const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        const int e = errno;
        if (IsRetryable(e)) continue;
        if (e == EMFILE || e == ENFILE) {
          fail("syslog socket resource exhaustion: %w", e);
        } else {
          fail("syslog socket read failed: %w", e);
        }
        break;
      }
      // A datagram that was cut is dropped whole. MSG_CTRUNC means that control data did not fit,
      // so the sender's credentials may be missing.
      if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
          static_cast<size_t>(n) > kMaxDatagramSize) {
        truncated_log_.Note(log, quillet::Level::kWarn, "syslog message truncated, dropping");
        continue;
      }
      // SocketIsActive probes with an empty datagram, which must leave no message behind.
      if (n == 0) continue;
      // The view points into the buffer that the next round overwrites, so it must not be kept
      // beyond the call.
      HandleMessage(ctx, std::string_view(data.data(), static_cast<size_t>(n)), ExtractPeerPID(mh));
    }
  } catch (const std::exception& e) {
    log.Errorf("syslog socket read task failed: %s", e.what());
  } catch (...) {
    log.Error("syslog socket read task failed");
  }
  unwatch();
  // Comes last and is reached after exceptions too: StopServer waits for it without a time limit
  // and then closes fd.
  read_group_.Done();
}

// Turns one datagram into an event and a log line. For "<34>su failed" with no known sender, 34 /
// 8 = 4 gives "auth", 34 % 8 = 2 gives "crit", the service is kUnknownService and the line is
// logged as an error.
void Server::HandleMessage(const Context& ctx, std::string_view data, int pid) {
  ParsedMessage m = ParseMessage(data);
  // A line break inside the text becomes \x0A here, so one datagram stays one line in the log.
  const std::string content = SanitizeContent(m.Content);
  std::string service(kUnknownService);
  // A pid of 0 means that no credentials came along. An empty name from the resolver also leaves
  // the service unknown.
  if (pid > 0 && service_resolver_) {
    std::string name = service_resolver_->GetServiceByPID(pid);
    if (!name.empty()) service = std::move(name);
  }
  const std::string facility = FacilityName(m.Facility);
  const std::string severity = SeverityName(m.Severity);
  // Without a callback the event is not even built, as EmitEvent would discard it.
  if (event_callback_) {
    EmitEvent(ctx, events::NewEvent("syslog.message", events::kPhaseServices,
                                    nlohmann::ordered_json{{"service", service},
                                                           {"facility", facility},
                                                           {"severity", severity},
                                                           {"message", content},
                                                           {"pid", pid}}));
  }
  // A flood of these takes its own share of the log, never the daemon's.
  quillet::RelayedLines relayed;
  quillet::FromContext(ctx).Joined(LevelForSeverity(m.Severity), "[syslog:" + service + "] ",
                                   content);
}

}  // namespace hux::syslog
