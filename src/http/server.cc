#include "http/server.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// <utility> above comes before every Asio header (Boost 1.74 needs it).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/time.h"
#include "http/handler_pool.h"
#include "http/listener.h"
#include "http/peer.h"
#include "http/wire.h"
#include "quillet/logger.h"

namespace hux::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using stream = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using internal::WireResponse;

// Request headers beyond this answer 431.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// The body is read in pieces of at most this size.
constexpr size_t kBodyChunk = 64 * 1024;
constexpr Duration kHandlerIdle = 30s;
constexpr Duration kAcceptBackoffMin = 5ms;
constexpr Duration kAcceptBackoffMax = 1s;

// A parse error of the request, as opposed to a connection that ended.
bool IsParseError(const error_code& ec) {
  static const boost::system::error_category& kHTTP =
      bhttp::make_error_code(bhttp::error::need_more).category();
  return ec.category() == kHTTP && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// accept4 errors that mean the listener itself is unusable.
bool FatalAcceptErrno(int e) {
  return e == EBADF || e == ENOTSOCK || e == EINVAL || e == EOPNOTSUPP || e == EFAULT;
}

class ServerImpl;

// A request handed to a handler pool. state says who holds req: the handler
// thread once it has begun (kRunning), else the connection, which may take
// the request back before it begins (kAbandoned) so that it never runs.
struct Pending {
  enum State : int { kQueued, kRunning, kAbandoned };
  std::atomic<int> state{kQueued};
  Request req;
};

bool IsRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// One accepted connection. Every member function runs on strand_ (but
// RunHandler, also run by a handler thread); the handler thread only holds a
// reference and posts its answer back.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerImpl* srv, Strand strand, int peer_pid, std::shared_ptr<const PeerIdentity> identity);
  bool Assign(int fd);
  const Strand& strand() const { return strand_; }

  void Start() { WaitForRequest(true); }
  // A graceful stop: close now when waiting for a request, else after the
  // answer in progress.
  void RequestShutdown();
  void Close();

 private:
  enum class Phase { kWaiting, kReading, kHandling, kWriting, kClosed };

  void WaitForRequest(bool first);
  void BeginRequest(bool first);
  void OnHeader(error_code ec);
  void ReadBody();
  void Dispatch();
  // Runs handler (true: it answered) and makes a handler's exception an
  // answer of 500.
  template <class F>
  bool RunHandler(const F& handler, Request& req, Response& resp);
  void StartBackgroundRead();
  void OnBackgroundRead(error_code ec, size_t n);
  void OnHandled(Response resp);
  // The request's time is up while its handler has not answered.
  void OnRequestTimeout();
  // Cancels the request's context: the request has its answer.
  void EndRequestContext();
  // Takes the request back from the handler pool; sets handler_running_ when
  // its handler has begun (its answer still comes to OnHandled).
  void DetachHandler();
  void Write(Response resp, bool head, bool keep_alive, unsigned version);
  void OnWritten(error_code ec);
  // The connection closes at deadline_. One timer wait serves many
  // deadlines: moving the deadline later leaves the pending wait alone, and
  // the wait, when it fires early, waits on for the deadline of that time.
  void SetDeadline(SteadyTime t);
  void ClearDeadline() { deadline_ = SteadyTime::max(); }
  void StartTimer(SteadyTime t);

  ServerImpl* const srv_;
  const Strand strand_;
  const int peer_pid_;
  stream::socket socket_;
  asio::steady_timer timer_;
  SteadyTime deadline_ = SteadyTime::max();
  bool timer_pending_ = false;
  SteadyTime timer_expiry_{};  // of the pending wait
  uint64_t timer_gen_ = 0;     // a timer wait acts only while it is the latest
  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string body_;
  bool body_too_large_ = false;
  SteadyTime header_deadline_{};
  SteadyTime whole_deadline_{};
  Phase phase_ = Phase::kWaiting;
  bool shutdown_requested_ = false;
  bool keep_alive_ = false;
  bool keep_after_write_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool bg_reading_ = false;
  bool resume_after_bg_ = false;
  bool peer_gone_ = false;
  // The request in a handler pool, while its answer is awaited.
  std::shared_ptr<Pending> pending_;
  // The handler of a request taken back (DetachHandler) still runs: once
  // the connection is closed, its removal from the server waits for that
  // answer, so that a stop still waits for the handler.
  bool handler_running_ = false;
  // For the time-out answer.
  std::string req_method_;
  std::string req_target_;
  std::unique_ptr<WireResponse> res_;
  Context conn_ctx_;
  CancelFunc conn_cancel_;
  CancelFunc req_cancel_;
};

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(ServerConfig cfg)
      : cfg_(std::move(cfg)),
        accept_strand_(asio::make_strand(ioc_)),
        acceptor_(accept_strand_),
        accept_timer_(accept_strand_),
        pool_(cfg_.max_handler_threads, kHandlerIdle),
        read_pool_(cfg_.max_read_threads, kHandlerIdle) {
    std::tie(base_ctx_, base_cancel_) = WithCancel(Background());
  }
  ~ServerImpl() override { Close(); }

  Error Serve(UniqueFd listener) override;
  Error Shutdown(const Context& ctx) override;
  void Close() override;

  // For Conn.
  const ServerConfig& config() const { return cfg_; }
  HandlerPool& pool_for(std::string_view method) { return IsRead(method) ? read_pool_ : pool_; }
  // True once a stop has begun: answers from then on close their connection.
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  const Context& base_ctx() const { return base_ctx_; }
  void Remove(Conn* c) {
    std::lock_guard<std::mutex> l(sync_->mu);
    conns_.erase(c);
    if (conns_.empty()) sync_->cv.notify_all();
  }

 private:
  void AcceptNext();
  void OnAcceptReady(error_code ec);
  void StartConnection(int fd);
  void ServeFailed(const Error& err);
  void StopThreads();
  std::vector<std::shared_ptr<Conn>> SnapshotLocked();

  const ServerConfig cfg_;
  asio::io_context ioc_;  // first: the members below use its services
  Strand accept_strand_;
  stream::acceptor acceptor_;        // on accept_strand_
  asio::steady_timer accept_timer_;  // on accept_strand_
  Duration backoff_{};               // on accept_strand_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  HandlerPool pool_;       // requests other than reads
  HandlerPool read_pool_;  // GET and HEAD
  std::vector<std::jthread> io_threads_;
  Context base_ctx_;
  CancelFunc base_cancel_;

  // Shared with the wake-up of a Shutdown's context, which may run after the
  // server is gone. cv is notified when conns_ becomes empty.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::atomic<bool> draining_{false};
  // Guarded by sync_->mu: the open connections and the lifecycle flags.
  std::map<Conn*, std::weak_ptr<Conn>> conns_;
  bool serving_ = false;
  bool stopping_ = false;  // no new connections from now on
  bool closed_ = false;    // threads ended
};

// ---- Conn ----

Conn::Conn(ServerImpl* srv, Strand strand, int peer_pid,
           std::shared_ptr<const PeerIdentity> identity)
    : srv_(srv), strand_(strand), peer_pid_(peer_pid), socket_(strand_), timer_(strand_) {
  auto [ctx, cancel] = WithCancel(srv->base_ctx());
  conn_ctx_ = WithValue(ctx, std::string(kPeerPIDKey), peer_pid);
  if (identity)
    conn_ctx_ = WithValue(conn_ctx_, std::string(kPeerIdentityKey), std::move(identity));
  conn_cancel_ = std::move(cancel);
}

bool Conn::Assign(int fd) {
  error_code ec;
  socket_.assign(stream(), fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

void Conn::SetDeadline(SteadyTime t) {
  deadline_ = t;
  if (timer_pending_ && timer_expiry_ <= t) return;  // it fires first, then waits on
  StartTimer(t);
}

void Conn::StartTimer(SteadyTime t) {
  const uint64_t gen = ++timer_gen_;
  timer_pending_ = true;
  timer_expiry_ = t;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (gen != self->timer_gen_) return;  // a later wait took over
    self->timer_pending_ = false;
    if (ec || self->phase_ == Phase::kClosed) return;
    if (self->deadline_ <= std::chrono::steady_clock::now()) {
      // A handler that has not answered in time gets an answer made for it;
      // any other time-out closes the connection.
      if (self->phase_ == Phase::kHandling) return self->OnRequestTimeout();
      return self->Close();
    }
    if (self->deadline_ != SteadyTime::max()) self->StartTimer(self->deadline_);
  });
}

void Conn::WaitForRequest(bool first) {
  if (shutdown_requested_) return Close();
  phase_ = Phase::kWaiting;
  const ServerConfig& cfg = srv_->config();
  const SteadyTime now = std::chrono::steady_clock::now();
  if (first) {
    // A connection's first request is timed from the accept.
    header_deadline_ = SaturatingAdd(now, cfg.read_header_timeout);
    whole_deadline_ = SaturatingAdd(now, cfg.read_timeout);
    SetDeadline(std::min(header_deadline_, whole_deadline_));
  } else {
    SetDeadline(SaturatingAdd(now, cfg.idle_timeout));
  }
  if (buf_.size() > 0) return BeginRequest(first);
  socket_.async_wait(stream::socket::wait_read, [self = shared_from_this(), first](error_code ec) {
    if (self->phase_ == Phase::kClosed) return;
    if (ec) return self->Close();
    self->BeginRequest(first);
  });
}

void Conn::BeginRequest(bool first) {
  phase_ = Phase::kReading;
  if (!first) {
    const ServerConfig& cfg = srv_->config();
    const SteadyTime now = std::chrono::steady_clock::now();
    header_deadline_ = SaturatingAdd(now, cfg.read_header_timeout);
    whole_deadline_ = SaturatingAdd(now, cfg.read_timeout);
    SetDeadline(std::min(header_deadline_, whole_deadline_));
  }
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The body is cut at max_body_bytes by ReadBody. (Boost 1.74 takes an
  // absent limit for a limit of zero when the length is declared.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_.clear();
  body_too_large_ = false;
  bhttp::async_read_header(
      socket_, buf_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
}

void Conn::OnHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      return Write(internal::ServerAnswer(431), false, false, 11);
    }
    if (IsParseError(ec)) {
      return Write(internal::ServerAnswer(400), false, false, 11);
    }
    return Close();  // the peer went away, or a time-out closed the socket
  }
  // A body whose end cannot be known: what follows the head is never taken
  // for a request of its own.
  if (const int refusal = internal::FramingRefusal(parser_->get().base(), parser_->chunked())) {
    return Write(internal::ServerAnswer(refusal), false, false, 11);
  }
  SetDeadline(whole_deadline_);
  if (parser_->is_done()) return Dispatch();
  auto expect = parser_->get()[bhttp::field::expect];
  if (parser_->get().version() >= 11 && boost::beast::iequals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](error_code ec, size_t) {
                               if (self->phase_ == Phase::kClosed) return;
                               if (ec) return self->Close();
                               self->ReadBody();
                             });
  }
  ReadBody();
}

void Conn::ReadBody() {
  const size_t limit = srv_->config().max_body_bytes;
  const size_t old = body_.size();
  // One byte beyond the limit tells that the body is too large.
  const size_t chunk = std::min(kBodyChunk, limit + 1 - old);
  body_.resize(old + chunk);
  auto& b = parser_->get().body();
  b.data = body_.data() + old;
  b.size = chunk;
  b.more = true;
  bhttp::async_read(socket_, buf_, *parser_,
                    [self = shared_from_this(), old, chunk](error_code ec, size_t) {
                      if (self->phase_ == Phase::kClosed) return;
                      self->body_.resize(old + chunk - self->parser_->get().body().size);
                      if (ec == bhttp::error::need_buffer) ec = {};
                      if (ec) {
                        if (IsParseError(ec)) {
                          return self->Write(internal::ServerAnswer(400), false, false, 11);
                        }
                        return self->Close();
                      }
                      const size_t limit = self->srv_->config().max_body_bytes;
                      if (self->body_.size() > limit) {
                        self->body_.resize(limit);
                        self->body_too_large_ = true;
                        return self->Dispatch();
                      }
                      if (self->parser_->is_done()) return self->Dispatch();
                      self->ReadBody();
                    });
}

void Conn::Dispatch() {
  phase_ = Phase::kHandling;
  ClearDeadline();
  const auto& msg = parser_->get();
  keep_alive_ = msg.keep_alive() && !body_too_large_;
  version_ = msg.version();
  head_ = msg.method() == bhttp::verb::head;
  Request req;
  internal::FillRequestHead(msg.base(), req);
  req.body = std::move(body_);
  body_ = std::string();
  req.body_too_large = body_too_large_;
  req.peer_pid = peer_pid_;
  req.received = std::chrono::steady_clock::now();
  auto [rctx, rcancel] = WithCancel(conn_ctx_);
  req.ctx = rctx;
  req_cancel_ = std::move(rcancel);
  parser_.reset();
  const ServerConfig& cfg = srv_->config();
  if (cfg.inline_handler) {
    Response resp;
    if (RunHandler(cfg.inline_handler, req, resp)) return OnHandled(std::move(resp));
  }
  if (cfg.request_timeout > Duration::zero()) {
    req_method_ = req.method;
    req_target_ = req.target;
    SetDeadline(SaturatingAdd(req.received, cfg.request_timeout));
  }
  pending_ = std::make_shared<Pending>();
  pending_->req = std::move(req);
  HandlerPool& pool = srv_->pool_for(pending_->req.method);
  pool.Submit([self = shared_from_this(), pending = pending_] {
    int queued = Pending::kQueued;
    if (!pending->state.compare_exchange_strong(queued, Pending::kRunning)) return;
    Response resp;
    self->RunHandler(
        [&h = self->srv_->config().handler](Request& req, Response& resp) {
          h(req, resp);
          return true;
        },
        pending->req, resp);
    pending->req = Request();  // the request's memory goes before the answer is written
    asio::post(self->strand(),
               [self, resp = std::move(resp)]() mutable { self->OnHandled(std::move(resp)); });
  });
  // Watch for the client going away while the handler runs. Bytes already
  // buffered (a pipelined request) or a body left unread make that
  // impossible; the answer is then simply written.
  if (buf_.size() == 0 && !body_too_large_) StartBackgroundRead();
}

template <class F>
bool Conn::RunHandler(const F& handler, Request& req, Response& resp) {
  try {
    return handler(req, resp);
  } catch (const std::exception& e) {
    quillet::FromContext(srv_->config().log_ctx)
        .Errorf("HTTP handler for %s %q failed: %s", req.method, req.target, e.what());
  } catch (...) {
  }
  resp = internal::ServerAnswer(500);
  return true;
}

void Conn::StartBackgroundRead() {
  bg_reading_ = true;
  socket_.async_read_some(buf_.prepare(512), [self = shared_from_this()](error_code ec, size_t n) {
    self->OnBackgroundRead(ec, n);
  });
}

void Conn::OnBackgroundRead(error_code ec, size_t n) {
  bg_reading_ = false;
  if (phase_ == Phase::kClosed) return;
  if (!ec) {
    buf_.commit(n);  // the start of the next request
  } else if (ec != asio::error::operation_aborted) {
    peer_gone_ = true;
    if (req_cancel_) req_cancel_();
  }
  if (resume_after_bg_) {
    resume_after_bg_ = false;
    WaitForRequest(false);
  }
}

void Conn::OnHandled(Response resp) {
  const bool removal_waited = std::exchange(handler_running_, false);
  if (phase_ == Phase::kClosed) {
    if (removal_waited) srv_->Remove(this);
    return;
  }
  if (phase_ != Phase::kHandling) return;  // answered at its deadline already
  pending_.reset();
  ClearDeadline();
  EndRequestContext();
  const bool keep = keep_alive_ && !peer_gone_ && !shutdown_requested_ && !srv_->draining();
  Write(std::move(resp), head_, keep, version_);
}

void Conn::EndRequestContext() {
  if (req_cancel_) {
    req_cancel_();
    req_cancel_ = nullptr;
  }
}

void Conn::DetachHandler() {
  if (!pending_) return;
  const int was = pending_->state.exchange(Pending::kAbandoned);
  if (was == Pending::kQueued) pending_->req = Request();
  if (was == Pending::kRunning) handler_running_ = true;
  pending_.reset();
}

void Conn::OnRequestTimeout() {
  DetachHandler();
  EndRequestContext();
  const auto& answer = srv_->config().timeout_answer;
  Write(answer ? answer(req_method_, req_target_) : internal::ServerAnswer(503), head_, false,
        version_);
}

void Conn::Write(Response resp, bool head, bool keep_alive, unsigned version) {
  phase_ = Phase::kWriting;
  keep_after_write_ = keep_alive;
  res_ =
      std::make_unique<WireResponse>(internal::ToWire(std::move(resp), head, keep_alive, version));
  SetDeadline(DeadlineAfter(srv_->config().write_timeout));
  bhttp::async_write(socket_, *res_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
}

void Conn::OnWritten(error_code ec) {
  res_.reset();
  if (phase_ == Phase::kClosed) return;
  if (ec || !keep_after_write_ || peer_gone_ || shutdown_requested_) {
    error_code ignored;
    socket_.shutdown(stream::socket::shutdown_send, ignored);
    return Close();
  }
  if (bg_reading_) {
    // The watch read still waits; take it back before reading the next
    // request.
    resume_after_bg_ = true;
    ClearDeadline();
    phase_ = Phase::kWaiting;
    error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  WaitForRequest(false);
}

void Conn::RequestShutdown() {
  shutdown_requested_ = true;
  if (phase_ == Phase::kWaiting) Close();
}

void Conn::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  ++timer_gen_;
  timer_pending_ = false;
  timer_.cancel();
  error_code ignored;
  socket_.shutdown(stream::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (req_cancel_) req_cancel_();  // a handler may still run: its client is gone
  conn_cancel_();
  DetachHandler();
  if (!handler_running_) srv_->Remove(this);  // else OnHandled removes it
}

// ---- ServerImpl ----

Error ServerImpl::Serve(UniqueFd listener) {
  {
    std::lock_guard<std::mutex> l(sync_->mu);
    if (serving_ || stopping_) return Errorf("HTTP server already served");
    serving_ = true;
  }
  error_code ec;
  acceptor_.assign(stream(), listener.Release(), ec);
  if (ec) return Errorf("HTTP listener: %s", ec.message());
  work_.emplace(asio::make_work_guard(ioc_));
  asio::post(accept_strand_, [this] { AcceptNext(); });
  const int n = std::max(1, cfg_.io_threads);
  for (int i = 0; i < n; ++i) {
    io_threads_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          quillet::FromContext(cfg_.log_ctx).Errorf("HTTP I/O thread: %s", e.what());
        }
      }
    });
  }
  return {};
}

void ServerImpl::AcceptNext() {
  if (!acceptor_.is_open()) return;  // a stop closed it (a back-off's wait may end after that)
  acceptor_.async_wait(stream::acceptor::wait_read, [this](error_code ec) { OnAcceptReady(ec); });
}

void ServerImpl::OnAcceptReady(error_code ec) {
  // A stop closes the listener on this strand. A wait that had already
  // completed (a client connecting just then) still comes here afterwards,
  // with no error of its own: a listener closed on purpose is no failure.
  if (!acceptor_.is_open()) return;
  if (ec) {
    if (ec != asio::error::operation_aborted) ServeFailed(Errorf("accept: %s", ec.message()));
    return;
  }
  // Take what is queued, a bounded number at a time so that other work on
  // this strand is not held up.
  for (int i = 0; i < 64; ++i) {
    const int fd =
        accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff_ = Duration::zero();
      StartConnection(fd);
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (FatalAcceptErrno(e)) return ServeFailed(SysError("accept", e));
    backoff_ = backoff_ == Duration::zero() ? kAcceptBackoffMin
                                            : std::min(2 * backoff_, kAcceptBackoffMax);
    quillet::FromContext(cfg_.log_ctx)
        .Warnf("HTTP accept error: %v; retrying in %v", SysError("accept", e), backoff_);
    accept_timer_.expires_after(backoff_);
    accept_timer_.async_wait([this](error_code ec) {
      if (!ec) AcceptNext();
    });
    return;
  }
  AcceptNext();
}

void ServerImpl::StartConnection(int fd) {
  std::shared_ptr<const PeerIdentity> identity;
  if (cfg_.capture_peer_identity) identity = CapturePeerIdentity(fd);
  const int pid = identity ? identity->pid : PeerPIDOf(fd);
  auto c = std::make_shared<Conn>(this, asio::make_strand(ioc_), pid, std::move(identity));
  if (!c->Assign(fd)) return;
  {
    std::lock_guard<std::mutex> l(sync_->mu);
    if (stopping_) return;  // the socket closes with c
    conns_[c.get()] = c;
  }
  asio::post(c->strand(), [c] { c->Start(); });
}

void ServerImpl::ServeFailed(const Error& err) {
  if (cfg_.on_serve_error) cfg_.on_serve_error(err);
}

std::vector<std::shared_ptr<Conn>> ServerImpl::SnapshotLocked() {
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(conns_.size());
  for (auto& [p, w] : conns_) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

Error ServerImpl::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(sync_->mu);
    if (closed_ || !serving_) return {};
    stopping_ = true;
    draining_ = true;
    conns = SnapshotLocked();
  }
  asio::post(accept_strand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
  });
  for (auto& c : conns) asio::post(c->strand(), [c] { c->RequestShutdown(); });
  conns.clear();
  {
    std::function<bool()> stop_wake = AfterFunc(ctx, [sync = sync_] {
      std::lock_guard<std::mutex> l(sync->mu);
      sync->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(sync_->mu);
    sync_->cv.wait(l, [&] { return conns_.empty() || ctx.Ended(); });
    const bool drained = conns_.empty();
    l.unlock();
    stop_wake();
    if (!drained) return ctx.Err();
  }
  StopThreads();
  return {};
}

void ServerImpl::StopThreads() {
  {
    std::lock_guard<std::mutex> l(sync_->mu);
    if (closed_) return;
    closed_ = true;
  }
  pool_.Stop();
  read_pool_.Stop();
  work_.reset();
  io_threads_.clear();  // run() returns once the last connection's work is done
}

void ServerImpl::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(sync_->mu);
    if (closed_) return;
    stopping_ = true;
    draining_ = true;
    conns = SnapshotLocked();
  }
  base_cancel_();
  asio::post(accept_strand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
  });
  for (auto& c : conns) asio::post(c->strand(), [c] { c->Close(); });
  conns.clear();
  StopThreads();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(ServerConfig config) {
  try {
    return std::unique_ptr<Server>(std::make_unique<ServerImpl>(std::move(config)));
  } catch (const std::exception& e) {
    // Asio's event loop takes descriptors (epoll, eventfd, timerfd).
    return Errorf("make HTTP server: %s", e.what());
  }
}

}  // namespace hux::http
