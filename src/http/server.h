// Server: HTTP/1.1 on a listening Unix stream socket.
//
// I/O threads parse requests and write answers; each request's handler runs
// on a HandlerPool thread, so a slow handler delays only its own connection.
// GET and HEAD requests (reads) have a pool of their own: however many
// handlers of other methods block (control operations waiting on a service),
// reads never wait behind them.
// A request that inline_handler answers (one whose handler never blocks)
// is answered on the I/O thread instead: that spares two thread hand-overs
// per request.
// Per connection the server reads the peer's PID (SO_PEERCRED) once and
// gives the connection a context of its own holding it under kPeerPIDKey;
// each request gets a child of it that is cancelled when the client goes
// away (its end of the connection closes while the handler runs) or when the
// answer has been made. Connections and their contexts hold nothing of the
// caller's contexts: ending a caller's context never cancels a request.
//
// Time-outs, as for any HTTP server: the request header must arrive within
// read_header_timeout and the whole request within read_timeout, both
// counted from the request's first byte (from the accept for a connection's
// first request); an answer must be written within write_timeout; a
// keep-alive connection waiting for its next request is closed after
// idle_timeout. A time-out closes the connection.
//
// With request_timeout set, each request is answered within that time of
// its arrival (when it had been read whole): one whose handler has not
// answered by then, because it still waits for a handler thread or still
// runs, gets the answer of timeout_answer instead, and its connection closes.
// Its request context is cancelled; a handler that had not begun never
// runs, and the answer of one still running is dropped.
//
// Accept errors that the system may clear by itself (no descriptors left, no
// memory, a connection aborted) are logged at WARN and retried after a
// back-off from 5 ms doubling to 1 s; they never end serving. Any other
// accept error ends serving and is handed to on_serve_error. A stop
// (Shutdown, Close) closes the listener on purpose: the accepts it cuts
// short, even one that a client's connect had already made ready, end
// serving without an error.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "http/message.h"

namespace hux::http {

using namespace std::chrono_literals;

struct ServerConfig {
  Handler handler;  // required
  Duration read_header_timeout = 10s;
  Duration read_timeout = 30s;
  Duration write_timeout = 30s;
  Duration idle_timeout = 60s;
  size_t max_body_bytes = kMaxBodyBytes;
  int io_threads = 1;
  // Each connection's context also holds the peer's PeerIdentity (pidfd and
  // start time, http/peer.h) under kPeerIdentityKey: a few system calls per
  // connection, for servers that authorise by caller.
  bool capture_peer_identity = false;
  // The handler pools' bounds: threads for requests of methods other than
  // GET and HEAD, and threads for GET and HEAD. Each busy thread serves one
  // open connection.
  size_t max_handler_threads = 512;
  size_t max_read_threads = 64;
  // Zero: no bound beyond the handler's own.
  Duration request_timeout = Duration::zero();
  // The answer to a request that reached request_timeout; run on an I/O
  // thread, so it must never block. Absent: a plain-text 503.
  std::function<Response(const std::string& method, const std::string& target)> timeout_answer;
  // Logging settings for the server's own lines (accept errors).
  Context log_ctx;
  // Called once, on an I/O thread, when serving ends with an error.
  std::function<void(const Error&)> on_serve_error;
  // Optional. Tried first for every request, on the I/O thread: it answers
  // the requests whose handlers never block and returns true, or returns
  // false without answering and handler answers on a handler thread. It
  // must never block: every connection of that I/O thread waits while it
  // runs. Router::ServeInline is such a function.
  std::function<bool(Request& req, Response& resp)> inline_handler;
};

class Server {
 public:
  // Fails with "make HTTP server: %s" when its event loop cannot be made
  // (no descriptor free for it).
  static Result<std::unique_ptr<Server>> New(ServerConfig config);
  // Close().
  virtual ~Server() = default;

  // Serves connections accepted on listener (a listening stream socket,
  // which the server now owns) on threads of its own; returns once they
  // accept. Fails when called twice.
  virtual Error Serve(UniqueFd listener) = 0;

  // Graceful stop: stops accepting, closes connections that wait for a
  // request, lets the others finish the request in progress (then they
  // close), and waits until no connection is left or ctx ends. On success
  // every thread of the server has ended; when ctx ends first its error is
  // returned and the requests in progress go on until Close.
  virtual Error Shutdown(const Context& ctx) = 0;

  // Hard stop: closes the listener and every connection, cancels every
  // request context, waits for running handlers to return, and ends every
  // thread. Idempotent.
  virtual void Close() = 0;
};

}  // namespace hux::http

namespace hux::http {

// Answers one request given as raw bytes the way a connection would, without
// a socket: parses it with the server's limits, runs handler on the calling
// thread and returns the answer's bytes. Bytes that end before the request
// is complete get the answer to a malformed request. For the fuzz target.
std::string AnswerRawRequest(const Handler& handler, std::string_view bytes);

}  // namespace hux::http
