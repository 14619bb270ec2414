#include "http/wire.h"

namespace hux::http::internal {

WireResponse ToWire(Response&& resp, bool head, bool keep_alive, unsigned version) {
  WireResponse w;
  w.version(version);
  w.result(static_cast<unsigned>(resp.status));
  for (auto& [k, v] : resp.headers) w.insert(k, v);
  const size_t n = resp.body.size();
  if (!head) w.body() = std::move(resp.body);
  const int s = resp.status;
  if (!(s / 100 == 1 || s == 204 || s == 304)) w.content_length(n);
  w.keep_alive(keep_alive);
  return w;
}

Response ServerAnswer(int status) {
  Response r;
  switch (status) {
    case 413:
      WritePlainText(r, status, "413 Request Entity Too Large\n");
      break;
    case 431:
      WritePlainText(r, status, "431 Request Header Fields Too Large\n");
      break;
    case 500:
      WritePlainText(r, status, "500 Internal Server Error\n");
      break;
    default:
      WritePlainText(r, 400, "400 Bad Request\n");
  }
  return r;
}

}  // namespace hux::http::internal
