// The request and response of one HTTP exchange as handlers see them, and the
// handler type. Nothing here depends on the HTTP library: the server turns
// the wire messages into these records and back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace hux::http {

// Request bodies are read through this limit.
inline constexpr size_t kMaxBodyBytes = 1048576;

// Under this key a connection's context holds the peer's process ID (an int).
inline constexpr std::string_view kPeerPIDKey = "http.peer_pid";

// The peer PID stored in ctx; 0 when there is none or it is not an int.
int PeerPID(const Context& ctx);

struct Request {
  std::string method;  // as sent, such as "GET"
  std::string target;  // the request target in origin form (path and query)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  // The first kMaxBodyBytes of the body; body_too_large tells that more
  // followed. The rest is never read, and the connection closes after the
  // answer.
  std::string body;
  bool body_too_large = false;
  // The peer's process ID from its socket credentials; 0 when unknown.
  int peer_pid = 0;
  // When the server had read the whole request: its arrival, from which its
  // deadline counts. Zero for a request made by hand.
  SteadyTime received{};
  // Ends when the client goes away or the answer has been made. Holds the
  // peer PID under kPeerPIDKey.
  Context ctx;

  // Set by the router: the decoded path, and the value of the pattern's
  // {name...} wildcard when it has one.
  std::string path;
  std::string wildcard_name;
  std::string wildcard_value;

  // The first header of this name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const;
  // The first value of query parameter name ('+' and percent-escapes
  // decoded); nullopt when the query has none. Pairs with a bad escape are
  // skipped.
  std::optional<std::string> Query(std::string_view name) const;
  // The wildcard's value when name is the pattern's wildcard, else empty.
  std::string PathValue(std::string_view name) const {
    return name == wildcard_name ? wildcard_value : std::string();
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of this name (case-insensitive) by one.
  void SetHeader(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;
};

// Runs on a handler thread, never on an I/O thread, so it may block (bounded
// by req.ctx where it waits on others).
using Handler = std::function<void(Request& req, Response& resp)>;

// Undoes percent-escapes; false for a malformed one.
bool PercentDecode(std::string_view s, std::string* out);

// A plain-text answer in the style of the router's own answers.
void WritePlainText(Response& resp, int status, std::string text);

}  // namespace hux::http
