// libFuzzer entry point for the HTTP request path: the bytes are what a
// client sends on a connection, parsed with the server's limits and answered
// through a router with a table shaped like the control API's. Beyond not
// crashing: every answer is one status line of a status the router or the
// server can give, a handler only ever sees a clean path with the pattern's
// literal prefix, and a wildcard never holds more than the path did.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/server.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool CleanPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view seg(p.data() + start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;
    start = end + 1;
  }
  return true;
}

const hux::http::Router& TestRouter() {
  static const hux::http::Router* r = [] {
    auto* router = new hux::http::Router;
    for (const char* p :
         {"GET /health", "GET /api/v1/services", "GET /api/v1/services/{name...}",
          "POST /api/v1/services/{name...}", "GET /api/v1/internal/services/{name...}",
          "POST /api/v1/internal/set-env", "/any"}) {
      std::string pattern = p;
      std::string prefix = pattern.substr(pattern.find('/'));
      prefix = prefix.substr(0, prefix.find('{'));
      router->Handle(p, [prefix](hux::http::Request& req, hux::http::Response& resp) {
        Check(CleanPath(req.path));
        Check(req.path.compare(0, prefix.size(), prefix) == 0);
        Check(req.wildcard_value.size() <= req.target.size());
        Check(req.body.size() <= hux::http::kMaxBodyBytes);
        resp.SetHeader("Content-Type", "application/json");
        resp.body = "{}\n";
      });
    }
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hux::http::Router& router = TestRouter();
  const std::string out = hux::http::AnswerRawRequest(
      [&](hux::http::Request& req, hux::http::Response& resp) { router.Serve(req, resp); },
      std::string_view(reinterpret_cast<const char*>(data), size));
  Check(out.compare(0, 5, "HTTP/") == 0);
  const size_t sp = out.find(' ');
  Check(sp != std::string::npos && out.size() >= sp + 4);
  const std::string code = out.substr(sp + 1, 3);
  Check(code == "200" || code == "301" || code == "400" || code == "404" || code == "405" ||
        code == "431" || code == "501");
  Check(out.find("\r\n\r\n") != std::string::npos);
  return 0;
}
