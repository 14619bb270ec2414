/*
 * Makes one blocking HTTP/1.1 exchange over a Unix socket. doGet and doPost go through doRequest,
 * which turns statuses from 400 up into errors, while doHealthGet calls doExchange directly and
 * returns status and body for the caller to judge. doExchange checks its input, connects, writes
 * the request and reads head and body through one DeadlineStream, so a single deadline bounds the
 * whole exchange.
 */
#include "cmd/client.h"

// clang-format off
#include <utility>  // before any Asio header: Boost 1.74's awaitable.hpp lacks it
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "base/time.h"
#include "base/unique_fd.h"
#include "cmd/errors.h"
#include "cmd/json_decode.h"
#include "cmd/sockets.h"
#include "http/listener.h"

namespace hux::cmd {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

Error FromErrorCode(const error_code& ec) { return NewError(ec.message()); }

// A target the request line can carry as it is: no blanks, no control bytes.
Error CheckTarget(std::string_view path) {
  if (path.empty() || path[0] != '/') return Errorf("invalid request path %q", path);
  for (unsigned char c : path) {
    // The unsigned type matters: bytes from 0x80 up would be negative as signed char and fail the
    // comparison with 0x20. A blank or line break would split the request line.
    if (c <= 0x20 || c == 0x7f) return Errorf("invalid request path %q", path);
  }
  return {};
}

// A connected socket as a synchronous Beast stream whose every read and write
// ends at one deadline. A client process makes one exchange, so plain
// blocking calls with poll are all it needs: no reactor, no thread.
class DeadlineStream {
 public:
  // The descriptor is borrowed: the stream does not close it, so its owner must outlive the
  // stream.
  DeadlineStream(int fd, SteadyTime deadline) : fd_(fd), deadline_(deadline) {}

  // Lets the caller tell an expired deadline from other failures, since both set ec.
  bool timed_out() const { return timed_out_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer b = *it;
      // Empty buffers are skipped because a recv of size 0 returns 0, which would be taken for the
      // end of the stream below.
      if (b.size() == 0) continue;
      for (;;) {
        // Tries first and polls only when nothing is there. MSG_DONTWAIT keeps recv from blocking
        // even on a blocking socket, so waiting happens only in Wait, under the deadline.
        const ssize_t n = recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, ec)) {
          // Wait sets ec on a timeout. If ec is still clear, recv or poll itself failed and errno
          // holds the reason.
          if (!ec) ec = error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    return 0;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    // Buffers past the sixteenth are left for the next call; a write_some may send less than it
    // was given, and Beast's write repeats it until all is sent.
    iovec iov[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      const net::const_buffer b = *it;
      if (b.size() == 0) continue;
      // iovec serves reads as well and so has no const pointer; sendmsg does not modify the data.
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      // Without MSG_NOSIGNAL, writing to a socket whose peer has closed would raise SIGPIPE, which
      // by default ends the process; with it the call fails with EPIPE.
      const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, ec)) {
        if (!ec) ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  // The throwing forms Beast's stream concepts ask for; unused here.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return OrThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return OrThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  template <class Op>
  static size_t OrThrow(Op op) {
    error_code ec;
    const size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for events; false (with ec set on time
  // out, or errno for a failed poll) when it is not before the deadline.
  bool Wait(short events, error_code& ec) {
    for (;;) {
      // Worked out anew on each pass, so interrupted polls cannot stretch the total wait.
      const Duration left = deadline_ - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) {
        timed_out_ = true;
        ec = net::error::timed_out;
        return false;
      }
      // Rounded up, so that poll never ends just before the deadline.
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
      pollfd p{fd_, events, 0};
      // poll takes an int, which holds about 24.8 days in milliseconds; the cap of one day keeps
      // the cast in range, and a longer wait simply goes round the loop again.
      const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 24 * 3600 * 1000)));
      // Also true for an error or hang-up on the socket; the caller's next recv or sendmsg then
      // reports which.
      if (rc > 0) return true;
      // A return of 0 or an interrupted call loops, leaving it to the check at the top to decide
      // whether the deadline has passed.
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  SteadyTime deadline_;
  bool timed_out_ = false;
};

}  // namespace

UnixClient newUnixClient() { return newUnixClientForSocket(getSocketPath()); }
UnixClient newHealthUnixClient() { return newUnixClientForSocket(getHealthSocketPath()); }
UnixClient newUnixClientForSocket(std::string path) {
  UnixClient c;
  c.socket_path = std::move(path);
  return c;
}

std::pair<Context, CancelFunc> requestContext(const Context& parent) {
  return WithTimeout(parent, kRequestTimeout);
}

Result<HTTPResponse> doExchange(const Context& ctx, std::string_view method, std::string_view path,
                                const UnixClient& client, std::string_view socket_path,
                                std::string_view content_type, std::string_view body) {
  const bhttp::verb verb =
      bhttp::string_to_verb(boost::beast::string_view(method.data(), method.size()));
  if (verb == bhttp::verb::unknown) {
    return Errorf("failed to create request: %w", Errorf("invalid method %q", method));
  }
  if (Error e = CheckTarget(path)) return Errorf("failed to create request: %w", e);

  // socket_path serves only the message text; the connection itself goes to client.socket_path.
  auto connect_failed = [&](const Error& cause) {
    return Errorf("failed to connect to %s: %w", socket_path, cause);
  };
  SteadyTime deadline = DeadlineAfter(client.timeout);
  // The earlier of the client's own timeout and the context's deadline wins.
  if (auto dl = ctx.Deadline()) deadline = std::min(deadline, *dl);
  if (Error e = ctx.Err()) return connect_failed(e);

  // Connecting has its own limit but cannot outlast the exchange: with a connect timeout of 5 s
  // and 2 s left, it gets 2 s.
  const Duration connect_budget =
      std::min<Duration>(client.connect_timeout, deadline - std::chrono::steady_clock::now());
  if (connect_budget <= Duration::zero()) return connect_failed(ErrDeadlineExceeded());
  Result<UniqueFd> fd = http::DialUnix(ctx, client.socket_path, connect_budget);
  if (!fd) return connect_failed(fd.error());

  // Keeps the descriptor owned until the function returns, as stream below only borrows it.
  UniqueFd conn = std::move(*fd);
  DeadlineStream stream(conn.Get(), deadline);
  error_code ec;

  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  bhttp::request<bhttp::string_body> req{verb, std::string(path), 11};
  req.set(bhttp::field::host, "unix");
  if (!content_type.empty()) req.set(bhttp::field::content_type, std::string(content_type));
  req.body() = std::string(body);
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();

  auto timed_out = [&]() -> Error {
    // The context's own error takes precedence; it may be unset when the client's timeout was the
    // shorter one.
    if (Error e = ctx.Err()) return e;
    return ErrDeadlineExceeded();
  };

  bhttp::write(stream, req, ec);
  // Tested before ec, because a timeout sets ec too and would otherwise be reported with its plain
  // system message.
  if (stream.timed_out()) return connect_failed(timed_out());
  if (ec) return connect_failed(FromErrorCode(ec));

  // Room for a whole answer of the usual size in the first read.
  boost::beast::flat_buffer buf;
  buf.reserve(64 * 1024);
  bhttp::response_parser<bhttp::string_body> parser;
  // Has to be set before reading starts, so that it also applies to a length declared in the head.
  parser.body_limit(kMaxResponseBytes);
  auto too_large = [] {
    return Errorf("failed to read response: %w",
                  Errorf("%w: maximum is %d bytes", ErrResponseTooLarge(), kMaxResponseBytes));
  };

  bhttp::read_header(stream, buf, parser, ec);
  if (stream.timed_out()) return connect_failed(timed_out());
  // A declared length above the cap is refused while the head is read.
  if (ec == bhttp::error::body_limit) return too_large();
  if (ec) return connect_failed(FromErrorCode(ec));

  // An answer without a body is complete once its head is parsed. From here on failures are
  // reported as read failures, no longer as connect failures.
  if (!parser.is_done()) {
    // Uses the same buf as the head, since the first read may already have brought in part of the
    // body.
    bhttp::read(stream, buf, parser, ec);
    if (stream.timed_out()) {
      return Errorf("failed to read response: %w", Errorf("read response body: %w", timed_out()));
    }
    // A chunked body or one without a declared length can only exceed the cap here, while it is
    // being read.
    if (ec == bhttp::error::body_limit) return too_large();
    if (ec) {
      return Errorf("failed to read response: %w",
                    Errorf("read response body: %w", FromErrorCode(ec)));
    }
  }
  HTTPResponse resp;
  resp.status = static_cast<int>(parser.get().result_int());
  resp.body = std::move(parser.get().body());
  return resp;
}

Result<std::string> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                              const UnixClient& client, std::string_view socket_path,
                              std::string_view content_type, std::string_view body) {
  Result<HTTPResponse> resp =
      doExchange(ctx, method, path, client, socket_path, content_type, body);
  if (!resp) return resp.error();
  // Statuses below 400, redirects included, count as success and yield just the body.
  if (resp->status >= 400) return parseErrorResponse(resp->body, resp->status);
  return std::move(resp->body);
}

Result<std::string> doGet(const Context& ctx, std::string_view path) {
  UnixClient c = newUnixClient();
  return doRequest(ctx, "GET", path, c, c.socket_path, "");
}

Result<std::string> doPost(const Context& ctx, std::string_view path) {
  UnixClient c = newUnixClient();
  return doRequest(ctx, "POST", path, c, c.socket_path, "application/json");
}

Result<HTTPResponse> doHealthGet(const Context& ctx, std::string_view path) {
  UnixClient c = newHealthUnixClient();
  return doExchange(ctx, "GET", path, c, c.socket_path, "");
}

Error parseErrorResponse(std::string_view body, int status) {
  // Only the text members error and details are read; a body that does not
  // decode (not JSON, not an object, a member of the wrong type) counts as
  // no error body.
  Json j;
  std::string error, details;
  // The order matters: || stops at the first failure, so members are read only from a body that
  // has parsed as an object. An empty error text counts as no error body.
  if (ParseJSON(body, &j) || ExpectObject(j, "error body") || ReadMember(j, "error", &error) ||
      ReadMember(j, "details", &details) || error.empty()) {
    return Errorf("%w with status %d", ErrRequestFailed(), status);
  }
  if (!details.empty()) return Errorf("%w: %s: %s", ErrAPIError(), error, details);
  return Errorf("%w: %s", ErrAPIError(), error);
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index outside kHex.
  for (unsigned char c : s) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: the byte 0xC3 gives 12 and 3, hence "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace hux::cmd
