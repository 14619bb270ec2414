#include "http/router.h"

#include <gtest/gtest.h>

namespace hux::http {
namespace {

using namespace std::chrono_literals;

// A table like the control API's: each handler answers its own name and the
// wildcard's value.
Router TestRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Request& req, Response& resp) {
      resp.body = name + "|" + req.wildcard_value + "|" + req.method;
    };
  };
  // The health route never blocks, as the health endpoint's.
  EXPECT_FALSE(r.HandleInline("GET /health", named("GET /health")));
  for (const char* p :
       {"GET /api/v1/services", "GET /api/v1/services/{name...}", "POST /api/v1/services/{name...}",
        "GET /api/v1/internal/services/{name...}", "POST /api/v1/system/shutdown", "/any",
        "GET /a/b", "GET /a/{rest...}", "/m/{x...}", "DELETE /m/{x...}"}) {
    EXPECT_FALSE(r.Handle(p, named(p))) << p;
  }
  return r;
}

struct Case {
  std::string method, target;
  int status;
  std::string body;    // for answers of a handler
  std::string header;  // "Name: value" expected on the answer, if any
};

TEST(RouterTest, Table) {
  const Router r = TestRouter();
  const Case cases[] = {
      {"GET", "/health", 200, "GET /health||GET", ""},
      {"HEAD", "/health", 200, "GET /health||HEAD", ""},
      {"GET", "/health/", 404, "404 page not found\n", ""},
      {"GET", "/nowhere", 404, "404 page not found\n", "Content-Type: text/plain; charset=utf-8"},
      // The trailing-slash form counts: POST of /api/v1/services/ would be served.
      {"PUT", "/api/v1/services", 405, "Method Not Allowed\n", "Allow: GET, HEAD, POST"},
      {"GET", "/api/v1/system/shutdown", 405, "Method Not Allowed\n", "Allow: POST"},
      {"PUT", "/api/v1/services/web", 405, "Method Not Allowed\n", "Allow: GET, HEAD, POST"},
      {"GET", "/api/v1/services/web/start", 200, "GET /api/v1/services/{name...}|web/start|GET",
       ""},
      {"POST", "/api/v1/services/web", 200, "POST /api/v1/services/{name...}|web|POST", ""},
      {"GET", "/api/v1/services/", 200, "GET /api/v1/services/{name...}||GET", ""},
      {"GET", "/api/v1/services/we%2Fb", 200, "GET /api/v1/services/{name...}|we/b|GET", ""},
      {"GET", "/api/v1/services?x=1", 200, "GET /api/v1/services||GET", ""},
      // Redirects to the trailing-slash form and to clean paths.
      {"GET", "/api/v1/internal/services", 301, "", "Location: /api/v1/internal/services/"},
      {"GET", "/api/v1/internal/services?a=b", 301, "", "Location: /api/v1/internal/services/?a=b"},
      {"POST", "/api/v1/internal/services", 405, "", "Allow: GET, HEAD"},
      {"GET", "/api//v1/./services", 301, "", "Location: /api/v1/services"},
      {"GET", "/api/v1/services/a/../b", 301, "", "Location: /api/v1/services/b"},
      {"GET", "/api/v1/services/%2e%2e/x", 301, "", "Location: /api/v1/x"},
      {"GET", "/api/v1/services/a/..", 301, "", "Location: /api/v1/services"},
      {"GET", "/..", 301, "", "Location: /"},
      // Precedence: literal over wildcard; method over none.
      {"GET", "/a/b", 200, "GET /a/b||GET", ""},
      {"GET", "/a/c", 200, "GET /a/{rest...}|c|GET", ""},
      {"DELETE", "/m/1", 200, "DELETE /m/{x...}|1|DELETE", ""},
      {"PATCH", "/m/1", 200, "/m/{x...}|1|PATCH", ""},
      {"BREW", "/any", 200, "/any||BREW", ""},
      // Targets that are no path.
      {"GET", "*", 400, "400 Bad Request\n", ""},
      {"GET", "/bad%zz", 400, "400 Bad Request\n", ""},
      {"GET", "/bad%4", 400, "400 Bad Request\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    Response resp;
    r.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body);
    }
    if (!c.header.empty()) {
      const size_t colon = c.header.find(": ");
      EXPECT_EQ(resp.Header(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    // ServeInline gives the same answer where no handler that may block is
    // needed (the inline route, the router's own answers), and leaves the
    // rest untouched for Serve.
    const bool by_handler = resp.body.find('|') != std::string::npos;
    const bool want_inline = !by_handler || resp.body.starts_with("GET /health|");
    Request again;
    again.method = c.method;
    again.target = c.target;
    Response inl;
    EXPECT_EQ(r.ServeInline(again, inl), want_inline);
    if (want_inline) {
      EXPECT_EQ(inl.status, resp.status);
      EXPECT_EQ(inl.body, resp.body);
      EXPECT_EQ(inl.headers, resp.headers);
    } else {
      EXPECT_EQ(inl.status, 200);
      EXPECT_TRUE(inl.body.empty() && inl.headers.empty());
      EXPECT_TRUE(again.path.empty() && again.wildcard_name.empty());
    }
  }
}

TEST(RouterTest, BadPatterns) {
  Router r;
  auto h = [](Request&, Response&) {};
  EXPECT_FALSE(r.Handle("GET /x/{name...}", h));
  EXPECT_TRUE(r.Handle("GET /x/{name...}", h)) << "a second registration";
  for (const char* p : {"", "GET", "GET x", "GET /a/{n...}/b", "GET /a/{n}", "GET /a//b", " /a"}) {
    EXPECT_TRUE(r.Handle(p, h)) << p;
  }
}

TEST(RouterTest, RequestDeadlineCountsFromArrivalAndBoundsTheHandlerOnly) {
  auto [outer, cancel] = WithCancel(Background());
  Context seen;
  Request req;
  req.ctx = outer;
  // It waited 10 s for a handler thread: 20 s are left.
  req.received = std::chrono::steady_clock::now() - 10s;
  RunWithRequestDeadline(req, 30s, [&] { seen = req.ctx; });
  ASSERT_TRUE(seen.Deadline().has_value());
  EXPECT_EQ(*seen.Deadline(), req.received + 30s);
  EXPECT_TRUE(seen.Ended()) << "cancelled when the handler returns";
  EXPECT_FALSE(outer.Ended());
  EXPECT_FALSE(req.ctx.Deadline().has_value());
  cancel();
}

}  // namespace
}  // namespace hux::http
