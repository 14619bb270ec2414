#include "http/message.h"

#include <strings.h>

namespace hux::http {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Find(const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

}  // namespace

int PeerPID(const Context& ctx) {
  const int* pid = ctx.ValueAs<int>(kPeerPIDKey);
  return pid ? *pid : 0;
}

std::string_view Request::Header(std::string_view name) const { return Find(headers, name); }

std::string_view Response::Header(std::string_view name) const { return Find(headers, name); }

void Response::SetHeader(std::string_view name, std::string value) {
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
