// The client's HTTP transport: one request per invocation over a new Unix
// stream connection to one of the daemon's sockets.
//
// - Every exchange is bounded: the connect by the client's connect time-out,
//   the whole exchange (connect, request, response head and body) by its
//   overall time-out and by the caller's context deadline, whichever ends
//   first. Both time-outs are 30 s unless a caller (a test) shortens them.
// - Redirects are never followed: a 3xx answer is a result like any other
//   status below 400.
// - Response bodies are capped at kMaxResponseBytes; one byte more fails
//   with ErrResponseTooLarge, whatever the status.
// - Nothing is retried and nothing is printed here; errors read
//   "failed to create request: ...", "failed to connect to <socket>: ..."
//   (no response head) and "failed to read response: ..." (head, no body).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace hux::cmd {

inline constexpr size_t kMaxResponseBytes = 1048576;
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);

// An HTTP client bound to one socket path. The HTTP layer's own host is
// ignored: every request connects to socket_path, and its Host header
// reads "unix".
struct UnixClient {
  std::string socket_path;
  Duration connect_timeout = kRequestTimeout;
  Duration timeout = kRequestTimeout;  // the whole exchange
};

UnixClient newUnixClient();                           // control API (getSocketPath)
UnixClient newHealthUnixClient();                     // health socket
UnixClient newUnixClientForSocket(std::string path);  // any socket (the CI one)

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// One exchange with no judgement of the status: steps 1, 3 and 4 of a
// request. content_type, when non-empty, is sent as Content-Type; body is
// the request body (empty for every command but set-env and test).
// socket_path serves only the connect message.
Result<HTTPResponse> doExchange(const Context& ctx, std::string_view method, std::string_view path,
                                const UnixClient& client, std::string_view socket_path,
                                std::string_view content_type, std::string_view body = {});

// The body of an answer below 400; for 400 and above the error of
// parseErrorResponse.
Result<std::string> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                              const UnixClient& client, std::string_view socket_path,
                              std::string_view content_type, std::string_view body = {});

// GET, respectively POST with Content-Type application/json and no body, on
// the control API socket.
Result<std::string> doGet(const Context& ctx, std::string_view path);
Result<std::string> doPost(const Context& ctx, std::string_view path);

// GET on the health socket; the status is handed back, never judged.
Result<HTTPResponse> doHealthGet(const Context& ctx, std::string_view path);

// The error of a failed request from its body: "API error: <error>[: <details>]"
// when the body is a JSON object with a non-empty text member "error", else
// "request failed with status <status>".
Error parseErrorResponse(std::string_view body, int status);

// One path segment of a URL: letters, digits and - _ . ~ $ & + : = @ stay;
// every other byte becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view s);

// A context with the 30 s deadline every live command derives before it
// calls the transport.
std::pair<Context, CancelFunc> requestContext(const Context& parent);

}  // namespace hux::cmd
