#include "cmd/client.h"

// clang-format off
#include <utility>  // before any Asio header: Boost 1.74's awaitable.hpp lacks it
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <algorithm>
#include <functional>

#include "base/time.h"
#include "cmd/errors.h"
#include "cmd/json_decode.h"
#include "cmd/sockets.h"
#include "http/listener.h"

namespace hux::cmd {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using Socket = net::local::stream_protocol::socket;
using boost::system::error_code;

Error FromErrorCode(const error_code& ec) { return NewError(ec.message()); }

// A target the request line can carry as it is: no blanks, no control bytes.
Error CheckTarget(std::string_view path) {
  if (path.empty() || path[0] != '/') return Errorf("invalid request path %q", path);
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return Errorf("invalid request path %q", path);
  }
  return {};
}

// Runs one asynchronous operation started by start on ioc until it completes
// or deadline passes; then the socket is closed, which aborts the operation.
// Returns whether it completed in time.
bool RunUntil(net::io_context& ioc, Socket& sock, SteadyTime deadline,
              const std::function<void(std::function<void(error_code)>)>& start,
              error_code* result) {
  bool done = false;
  start([&](error_code ec) {
    *result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_until(deadline);
  }
  if (done) return true;
  error_code ignored;
  sock.close(ignored);
  ioc.restart();
  ioc.run();  // lets the aborted handler run before its captures go away
  return false;
}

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

  auto connect_failed = [&](const Error& cause) {
    return Errorf("failed to connect to %s: %w", socket_path, cause);
  };
  SteadyTime deadline = DeadlineAfter(client.timeout);
  if (auto dl = ctx.Deadline()) deadline = std::min(deadline, *dl);
  if (Error e = ctx.Err()) return connect_failed(e);

  const Duration connect_budget =
      std::min<Duration>(client.connect_timeout, deadline - std::chrono::steady_clock::now());
  if (connect_budget <= Duration::zero()) return connect_failed(ErrDeadlineExceeded());
  Result<UniqueFd> fd = http::DialUnix(ctx, client.socket_path, connect_budget);
  if (!fd) return connect_failed(fd.error());

  net::io_context ioc(1);
  Socket sock(ioc);
  error_code ec;
  sock.assign(net::local::stream_protocol(), fd->Release(), ec);
  if (ec) return connect_failed(FromErrorCode(ec));

  bhttp::request<bhttp::string_body> req{verb, std::string(path), 11};
  req.set(bhttp::field::host, "unix");
  if (!content_type.empty()) req.set(bhttp::field::content_type, std::string(content_type));
  req.body() = std::string(body);
  req.prepare_payload();

  auto timed_out = [&]() -> Error {
    if (Error e = ctx.Err()) return e;
    return ErrDeadlineExceeded();
  };

  if (!RunUntil(
          ioc, sock, deadline,
          [&](std::function<void(error_code)> done) {
            bhttp::async_write(sock, req, [done](error_code e, size_t) { done(e); });
          },
          &ec)) {
    return connect_failed(timed_out());
  }
  if (ec) return connect_failed(FromErrorCode(ec));

  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxResponseBytes);
  auto too_large = [] {
    return Errorf("failed to read response: %w",
                  Errorf("%w: maximum is %d bytes", ErrResponseTooLarge(), kMaxResponseBytes));
  };

  if (!RunUntil(
          ioc, sock, deadline,
          [&](std::function<void(error_code)> done) {
            bhttp::async_read_header(sock, buf, parser, [done](error_code e, size_t) { done(e); });
          },
          &ec)) {
    return connect_failed(timed_out());
  }
  // A declared length above the cap is refused while the head is read.
  if (ec == bhttp::error::body_limit) return too_large();
  if (ec) return connect_failed(FromErrorCode(ec));

  if (!parser.is_done()) {
    if (!RunUntil(
            ioc, sock, deadline,
            [&](std::function<void(error_code)> done) {
              bhttp::async_read(sock, buf, parser, [done](error_code e, size_t) { done(e); });
            },
            &ec)) {
      return Errorf("failed to read response: %w", Errorf("read response body: %w", timed_out()));
    }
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
  for (unsigned char c : s) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace hux::cmd
