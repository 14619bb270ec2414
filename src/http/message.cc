/*
 * Looks up headers and query parameters and fills in plain-text answers. Header names match in any
 * case, while query names must match exactly once decoded. Requests and responses share one header
 * search, which returns views into the stored strings, so a view must not outlive a change to the
 * headers.
 */
#include "http/message.h"

#include <strings.h>

#include <algorithm>

namespace hux::http {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp is given only one length and the views need not
  // end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Find(const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  // A caller cannot tell an absent header from one with an empty value.
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view s, std::string* out) {
  // After a failure, out holds what was decoded before the bad escape.
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: "%4" fails as 0 + 2 reaches its size, while "%41" gives 4 *
    // 16 + 1 = 65, an A.
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  std::string key, value;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without an equals sign the whole pair is the name and the value is empty, not nullopt.
    std::string k(pair.substr(0, eq));
    std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Plus signs become blanks before the escapes are undone, so %2B still yields a plus.
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    if (!PercentDecode(k, &key) || key != name) continue;
    if (!PercentDecode(v, &value)) continue;
    return value;
  }
  return std::nullopt;
}

int PeerPID(const Context& ctx) {
  const int* pid = ctx.ValueAs<int>(kPeerPIDKey);
  return pid ? *pid : 0;
}

std::string_view Request::Header(std::string_view name) const { return Find(headers, name); }

std::string_view Response::Header(std::string_view name) const { return Find(headers, name); }

void Response::SetHeader(std::string_view name, std::string value) {
  // The new header goes to the end, so a replaced one loses its place.
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void WritePlainText(Response& resp, int status, std::string text) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::move(text);
}

}  // namespace hux::http
