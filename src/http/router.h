// Router: a table of method-and-path patterns, each bound to a handler.
//
// A pattern is "[METHOD ]PATH". Without a method it matches every method; a
// GET pattern also matches HEAD. PATH is literal segments, optionally ending
// in one wildcard "{name...}" that takes the whole rest of the path, slashes
// included, and may be empty ("/a/{n...}" matches "/a/" and "/a/b/c", not
// "/a"). Paths are matched segment by segment after percent-decoding.
//
// Before matching, the router answers some requests itself, in plain text:
//   - 301 to the clean path when the path has empty, "." or ".." segments;
//   - 301 to PATH + "/" when only that form matches a wildcard pattern;
//   - 404 when no pattern matches the path;
//   - 405 with an Allow header when patterns match the path but none the
//     method;
//   - 400 for a target that is not a path or holds a bad percent-escape.
// When several patterns match, a literal pattern beats a wildcard one, a
// longer wildcard prefix a shorter one, and a pattern with a method one
// without.
//
// A route registered with HandleInline is one whose handler never blocks
// (it only reads state held in memory); ServeInline answers such requests,
// and those the router answers itself, so that a server may run them on its
// I/O thread and spare the hand-over to a handler thread.
//
// Handle and HandleInline are called while the table is built, before
// serving; Serve and ServeInline may then run on any number of threads at
// once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "http/message.h"

namespace hux::http {

class Router {
 public:
  // Fails for a malformed pattern or one that is already in the table.
  Error Handle(std::string_view pattern, Handler handler);
  // As Handle, for a handler that never blocks: ServeInline runs it.
  Error HandleInline(std::string_view pattern, Handler handler);

  // Answers req through the table; sets req.path and the wildcard fields
  // before a handler runs.
  void Serve(Request& req, Response& resp) const;
  // As Serve when req goes to a route registered with HandleInline or is
  // answered by the router itself; returns true then. Otherwise returns
  // false and leaves req and resp as they were, for Serve to answer later.
  // For ServerConfig::inline_handler.
  bool ServeInline(Request& req, Response& resp) const;

 private:
  struct Route {
    std::string method;                 // empty: every method
    std::vector<std::string> segments;  // literal segments, decoded
    std::string wildcard;               // name of the trailing {name...}, or empty
    bool has_wildcard = false;
    bool never_blocks = false;  // registered with HandleInline
    Handler handler;
  };
  struct Match {
    const Route* route = nullptr;
    std::string value;  // the wildcard's value
  };
  // Where a request goes: a route with the fields Serve sets on req, or
  // (route null) the router's own answer, made into resp.
  struct Resolved {
    const Route* route = nullptr;
    std::string path;
    std::string wildcard_value;
  };

  Error Add(std::string_view pattern, Handler handler, bool never_blocks);
  Resolved Resolve(const Request& req, Response& resp) const;
  // Sets req's routing fields and runs the route's handler.
  static void Run(Resolved& to, Request& req, Response& resp);

  // The best route for method and the decoded segments, with its wildcard's
  // value decoded from the raw segments.
  Match Find(std::string_view method, const std::vector<std::string>& segs,
             const std::vector<std::string>& raw) const;
  static bool PathMatches(const Route& r, const std::vector<std::string>& segs);
  static bool MethodMatches(const Route& r, std::string_view method);

  std::vector<Route> routes_;
};

// Runs f() with req.ctx replaced by a child that ends d after the request's
// arrival (req.received; the call's start for a request made by hand), the
// request deadline, and that is cancelled when f returns. A request that
// waited for a handler thread thus keeps only what is left of its time.
template <class F>
void RunWithRequestDeadline(Request& req, Duration d, F&& f) {
  const SteadyTime from =
      req.received == SteadyTime{} ? std::chrono::steady_clock::now() : req.received;
  auto [ctx, cancel] = WithDeadline(req.ctx, SaturatingAdd(from, d));
  Context outer = std::exchange(req.ctx, ctx);
  f();
  cancel();
  req.ctx = std::move(outer);
}

}  // namespace hux::http
