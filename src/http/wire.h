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

// Method, target and header fields of h into req.
template <class Fields>
void FillRequestHead(const bhttp::request_header<Fields>& h, Request& req) {
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.headers.reserve(8);
  for (const auto& f : h)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

// The wire form of resp. A HEAD answer has the headers of the full answer
// and no body.
WireResponse ToWire(Response&& resp, bool head, bool keep_alive, unsigned version);

// A plain-text answer made by the server itself (a malformed request).
Response ServerAnswer(int status);

}  // namespace hux::http::internal
