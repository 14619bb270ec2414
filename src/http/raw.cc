#include <sstream>
#include <utility>  // before any Asio header (Boost 1.74 needs it)

#include "http/server.h"
#include "http/wire.h"

namespace hux::http {

namespace {
namespace bhttp = boost::beast::http;
}

std::string AnswerRawRequest(const Handler& handler, std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(kMaxBodyBytes);
  boost::system::error_code ec;
  boost::asio::const_buffer in(bytes.data(), bytes.size());
  // The parser takes what it can; need_more means the bytes end inside the
  // request (no more will come), and a call that takes nothing would take
  // nothing again.
  while (!parser.is_done()) {
    const size_t used = parser.put(in, ec);
    in += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  bool too_large = false;
  if (ec == bhttp::error::body_limit && parser.is_header_done()) {
    too_large = true;
    ec = {};
  }
  int refusal = 0;
  if (ec) {
    refusal = ec == bhttp::error::header_limit ? 431 : 400;
  } else {
    refusal = internal::FramingRefusal(parser.get().base(), parser.chunked());
  }
  Response resp;
  bool head = false;
  bool keep_alive = false;
  unsigned version = 11;
  if (refusal != 0) {
    resp = internal::ServerAnswer(refusal);
  } else {
    auto msg = parser.release();
    head = msg.method() == bhttp::verb::head;
    keep_alive = msg.keep_alive() && !too_large;
    version = msg.version();
    Request req;
    internal::FillRequestHead(msg.base(), req);
    req.body = std::move(msg.body());
    if (req.body.size() > kMaxBodyBytes) req.body.resize(kMaxBodyBytes);
    req.body_too_large = too_large;
    req.ctx = Background();
    handler(req, resp);
  }
  std::ostringstream out;
  out << internal::ToWire(std::move(resp), head, keep_alive, version);
  return out.str();
}

}  // namespace hux::http
