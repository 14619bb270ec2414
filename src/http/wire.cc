/*
 * Works on both ends of an exchange: request heads are checked and their targets reduced before a
 * body is read, and finished responses become library messages. The functions keep no state
 * between calls. A nonzero result of FramingRefusal is a status that ServerAnswer can turn into a
 * Response, which ToWire then serialises like any other.
 */
#include "http/wire.h"

#include <strings.h>

#include <vector>

namespace hux::http::internal {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The codings of every Transfer-Encoding field of h, in order, without the
// blanks around them; empty list elements are left out.
std::vector<std::string_view> TransferCodings(const bhttp::request_header<bhttp::fields>& h) {
  // The views point into the fields of h, so h must outlive them. "gzip, , chunked" yields "gzip"
  // and "chunked".
  std::vector<std::string_view> out;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      const size_t b = item.find_first_not_of(" \t");
      if (b == std::string_view::npos) continue;
      item = item.substr(b, item.find_last_not_of(" \t") + 1 - b);
      out.push_back(item);
    }
  }
  return out;
}

}  // namespace

std::string OriginForm(std::string_view target) {
  size_t scheme;
  if (StartsWithNoCase(target, "http://")) {
    scheme = 7;
  } else if (StartsWithNoCase(target, "https://")) {
    scheme = 8;
  } else {
    return std::string(target);
  }
  const size_t end = target.find_first_of("/?", scheme);
  if (end == std::string_view::npos) return "/";
  if (target[end] == '?') return "/" + std::string(target.substr(end));
  return std::string(target.substr(end));
}

int FramingRefusal(const bhttp::request_header<bhttp::fields>& h, bool chunked) {
  if (h.find(bhttp::field::transfer_encoding) == h.end()) return 0;
  if (h.version() < 11) return 400;
  const std::vector<std::string_view> codings = TransferCodings(h);
  // The empty test must come first, since back() needs an element. The length test makes the
  // prefix comparison exact and keeps it inside the view.
  if (codings.empty() || !chunked || codings.back().size() != 7 ||
      strncasecmp(codings.back().data(), "chunked", 7) != 0) {
    return 400;
  }
  // The last coding is "chunked" here, so a second one precedes it; even "chunked, chunked" gets
  // 501.
  if (codings.size() > 1) return 501;
  return 0;
}

WireResponse ToWire(Response&& resp, bool head, bool keep_alive, unsigned version) {
  WireResponse w;
  w.version(version);
  w.result(static_cast<unsigned>(resp.status));
  // insert keeps repeated names as separate fields, where set would replace them.
  for (auto& [k, v] : resp.headers) w.insert(k, v);
  // Taken before the move empties the body; a HEAD answer still announces this length.
  const size_t n = resp.body.size();
  if (!head) w.body() = std::move(resp.body);
  const int s = resp.status;
  if (!(s / 100 == 1 || s == 204 || s == 304)) w.content_length(n);
  // Needs the version set above, which decides the Connection value written.
  w.keep_alive(keep_alive);
  return w;
}

Response ServerAnswer(int status) {
  struct Known {
    int status;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {413, "413 Request Entity Too Large\n"}, {431, "431 Request Header Fields Too Large\n"},
      {500, "500 Internal Server Error\n"},    {501, "501 Not Implemented\n"},
      {503, "503 Service Unavailable\n"},
  };
  Response r;
  for (const Known& k : kKnown) {
    if (k.status == status) {
      WritePlainText(r, status, k.text);
      return r;
    }
  }
  // A status outside the table changes to 400 itself, not just its text.
  WritePlainText(r, 400, "400 Bad Request\n");
  return r;
}

}  // namespace hux::http::internal
