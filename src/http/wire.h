// Conversions between the HTTP library's messages and Request/Response.
// Private to this package's .cc files: it brings in the library's headers.
#pragma once

// clang-format off
#include <utility>  // before any Asio header: Boost 1.74's awaitable.hpp lacks it
#include <boost/beast/http.hpp>
// clang-format on

#include "http/message.h"

namespace hux::http::internal {

namespace bhttp = boost::beast::http;

using WireResponse = bhttp::response<bhttp::string_body>;

// The origin form (path and query) of a request target. A target in absolute
// form ("http://host/path?query", scheme http or https in any case) gives its
// path and query, "/" when it has no path; any other target is returned as it
// is.
std::string OriginForm(std::string_view target);

// Method, target (in origin form) and header fields of h into req.
template <class Fields>
void FillRequestHead(const bhttp::request_header<Fields>& h, Request& req) {
  req.method = std::string(h.method_string());
  const auto target = h.target();
  req.target = OriginForm(std::string_view(target.data(), target.size()));
  req.headers.reserve(8);
  for (const auto& f : h)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

// Whether the body's framing of a request with head h can be trusted: 0 when
// it can, else the status of the answer, after which the connection closes
// (the body is never read). chunked: the parser took the body as chunked.
//   - Transfer-Encoding whose last coding is not "chunked" ("gzip",
//     "chunked, gzip", "xchunked"), or any Transfer-Encoding in an HTTP/1.0
//     request: 400, as the length of the body cannot be known;
//   - codings before the final "chunked" ("gzip, chunked"): 501, as the
//     server decodes none of them;
//   - Transfer-Encoding and Content-Length together: the parser refuses
//     that itself.
int FramingRefusal(const bhttp::request_header<bhttp::fields>& h, bool chunked);

// The wire form of resp. A HEAD answer has the headers of the full answer
// and no body.
WireResponse ToWire(Response&& resp, bool head, bool keep_alive, unsigned version);

// A plain-text answer made by the server itself (a malformed request).
Response ServerAnswer(int status);

}  // namespace hux::http::internal
