/*
 * Turns a request target into either one handler call or an answer written here. Registration
 * parses patterns into decoded segments in routes_; serving splits and decodes the target the same
 * way, so matching is a plain comparison of segment lists. Resolve makes the decision without
 * touching the request, and Run fills in the request once a route is chosen. Matches point into
 * routes_, so adding a route while requests are served could leave them dangling.
 */
#include "http/router.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace hux::http {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  // Skips the leading slash, which callers must have ensured: on an empty path substr would throw.
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      return segs;
    }
    segs.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The clean form of a raw path: empty and "." segments dropped, ".." taking
// the previous one away, a trailing slash kept when the path ends in one. Dots are recognised after
// decoding, so "%2e%2e" counts as "..".
std::string CleanRawPath(const std::vector<std::string>& raw, const std::vector<std::string>& dec) {
  // Points into raw, so a redirect keeps the client's escapes: "/x/../b%2Fc" becomes "/b%2Fc", not
  // "/b/c".
  std::vector<const std::string*> kept;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (dec[i].empty() || dec[i] == ".") continue;
    if (dec[i] == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(&raw[i]);
  }
  std::string out;
  for (const std::string* s : kept) out += "/" + *s;
  // Only an empty last segment keeps the slash: "/a/b/" stays as it is, while "/a/b/.." gives
  // "/a". When nothing is kept, as for "/..", the result is "/".
  if (out.empty() || raw.back().empty()) out += "/";
  return out;
}

std::string JoinRest(const std::vector<std::string>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += "/";
    out += segs[i];
  }
  return out;
}

void Redirect(Response& resp, std::string location) {
  WritePlainText(resp, 301, "Moved Permanently\n");
  resp.SetHeader("Location", std::move(location));
}

}  // namespace

Error Router::Handle(std::string_view pattern, Handler handler) {
  return Add(pattern, std::move(handler), false);
}

Error Router::HandleInline(std::string_view pattern, Handler handler) {
  return Add(pattern, std::move(handler), true);
}

Error Router::Add(std::string_view pattern, Handler handler, bool never_blocks) {
  Route r;
  r.never_blocks = never_blocks;
  std::string_view path = pattern;
  if (const size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    if (r.method.empty()) return Errorf("bad route pattern %q: empty method", pattern);
  }
  if (path.empty() || path[0] != '/')
    return Errorf("bad route pattern %q: path must begin with /", pattern);
  std::vector<std::string> segs = SplitPath(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    const bool last = i + 1 == segs.size();
    // Braces and dots take five characters, so "{name...}" with its 9 yields the 4 of "name".
    // "{...}" has no name and is refused by the brace check below.
    if (s.size() > 5 && s.front() == '{' && s.ends_with("...}")) {
      if (!last) return Errorf("bad route pattern %q: wildcard must be last", pattern);
      r.wildcard = s.substr(1, s.size() - 5);
      r.has_wildcard = true;
      // Only the literal prefix stays: "/a/{n...}" stores {"a"}. The pop destroys the string s
      // refers to, so the loop must end here.
      segs.pop_back();
      break;
    }
    if (s.find_first_of("{}") != std::string::npos) {
      return Errorf("bad route pattern %q: unsupported wildcard", pattern);
    }
    // Lets through "/" alone, whose single segment is empty; "/a/" is refused.
    if (s.empty() && !(last && segs.size() == 1)) {
      return Errorf("bad route pattern %q: empty segment", pattern);
    }
    std::string dec;
    if (!PercentDecode(s, &dec)) return Errorf("bad route pattern %q: bad escape", pattern);
    segs[i] = dec;
  }
  r.segments = std::move(segs);
  for (const Route& o : routes_) {
    // Wildcard names do not count, so "/a/{x...}" and "/a/{y...}" clash. Find relies on this
    // check: two routes that match the same request never rank equal.
    if (o.method == r.method && o.segments == r.segments && o.has_wildcard == r.has_wildcard) {
      return Errorf("route pattern %q is already registered", pattern);
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return {};
}

bool Router::PathMatches(const Route& r, const std::vector<std::string>& segs) {
  if (r.has_wildcard) {
    // The literal prefix, then at least one (possibly empty) segment.
    if (segs.size() <= r.segments.size()) return false;
  } else if (segs.size() != r.segments.size()) {
    return false;
  }
  // Needs the length checks above, as std::equal reads as many elements of segs as the route has
  // segments.
  return std::equal(r.segments.begin(), r.segments.end(), segs.begin());
}

bool Router::MethodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

Router::Match Router::Find(std::string_view method, const std::vector<std::string>& segs,
                           const std::vector<std::string>& raw) const {
  Match best;
  // Starts below every route's rank; fields compare left to right. For GET "/a/b", "GET /a/b"
  // ranks {1, 2, 2} and beats "GET /a/{rest...}" at {0, 1, 2}.
  std::tuple<int, size_t, int> best_rank{-1, 0, 0};
  for (const Route& r : routes_) {
    if (!PathMatches(r, segs) || !MethodMatches(r, method)) continue;
    const int method_rank = r.method.empty() ? 0 : (r.method == method ? 2 : 1);
    const std::tuple<int, size_t, int> rank{r.has_wildcard ? 0 : 1, r.segments.size(), method_rank};
    if (rank > best_rank) {
      best_rank = rank;
      best.route = &r;
    }
  }
  if (best.route && best.route->has_wildcard) {
    std::string value;
    // raw must run parallel to segs, since the prefix length indexes both. The result is ignored
    // because Resolve has already decoded these segments without error.
    PercentDecode(JoinRest(raw, best.route->segments.size()), &value);
    best.value = std::move(value);
  }
  return best;
}

void Router::Serve(Request& req, Response& resp) const {
  Resolved to = Resolve(req, resp);
  if (to.route) Run(to, req, resp);
}

bool Router::ServeInline(Request& req, Response& resp) const {
  // resp is written only for the router's own answers.
  Resolved to = Resolve(req, resp);
  if (!to.route) return true;
  if (!to.route->never_blocks) return false;
  Run(to, req, resp);
  return true;
}

void Router::Run(Resolved& to, Request& req, Response& resp) {
  req.path = std::move(to.path);
  // Copied, not moved like its neighbours, because the route is shared by all requests.
  req.wildcard_name = to.route->wildcard;
  req.wildcard_value = std::move(to.wildcard_value);
  to.route->handler(req, resp);
}

Router::Resolved Router::Resolve(const Request& req, Response& resp) const {
  std::string_view target = req.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query;
  if (raw_path.size() < target.size()) query = target.substr(raw_path.size());  // with '?'
  if (raw_path.empty() || raw_path[0] != '/') {
    WritePlainText(resp, 400, "400 Bad Request\n");
    return {};
  }
  const std::vector<std::string> raw = SplitPath(raw_path);
  std::vector<std::string> dec(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!PercentDecode(raw[i], &dec[i])) {
      WritePlainText(resp, 400, "400 Bad Request\n");
      return {};
    }
  }
  const std::string clean = CleanRawPath(raw, dec);
  const std::vector<std::string> clean_raw = SplitPath(clean);
  std::vector<std::string> clean_dec(clean_raw.size());
  for (size_t i = 0; i < clean_raw.size(); ++i) PercentDecode(clean_raw[i], &clean_dec[i]);

  // Looked up before the clean-path redirect, so that one redirect can both clean the path and add
  // the slash.
  Match m = Find(req.method, clean_dec, clean_raw);
  // The trailing-slash form, when only it matches a wildcard pattern with
  // nothing for the wildcard.
  const bool exact = m.route && (!m.route->has_wildcard || m.value.empty());
  if (!exact && !clean.ends_with('/')) {
    std::vector<std::string> slash_raw = clean_raw, slash_dec = clean_dec;
    slash_raw.emplace_back();
    slash_dec.emplace_back();
    Match s = Find(req.method, slash_dec, slash_raw);
    // With "/{r...}" and "/a/{n...}", "/a" first matches the former with value "a"; "/a/" then
    // matches the latter with an empty value, so the client is redirected. With "/{r...}" alone
    // the value would be "a/", and "/a" is served.
    if (s.route && s.route->has_wildcard && s.value.empty() &&
        s.route->segments.size() + 1 == slash_dec.size()) {
      Redirect(resp, clean + "/" + std::string(query));
      return {};
    }
  }
  // Compares the undecoded text, so "/a%20b" counts as clean. Coming before the route check, this
  // redirects an unclean path even when nothing matches it.
  if (clean != raw_path) {
    Redirect(resp, clean + std::string(query));
    return {};
  }
  if (!m.route) {
    // The methods of the patterns that match the path, or its trailing-slash
    // form, which a request of the right method would be redirected to.
    std::vector<std::string> slash_dec = clean_dec;
    slash_dec.emplace_back();
    const bool try_slash = !clean.ends_with('/');
    std::set<std::string> allowed;
    for (const Route& r : routes_) {
      // A pattern without a method that fits either form has already led to a match or a redirect,
      // so none is missed here.
      if (r.method.empty()) continue;
      if (!PathMatches(r, clean_dec) && !(try_slash && PathMatches(r, slash_dec))) continue;
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
    }
    if (allowed.empty()) {
      WritePlainText(resp, 404, "404 page not found\n");
      return {};
    }
    std::string allow;
    for (const std::string& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
    WritePlainText(resp, 405, "Method Not Allowed\n");
    resp.SetHeader("Allow", std::move(allow));
    return {};
  }
  Resolved to;
  to.route = m.route;
  // Built from decoded segments, so the handler sees "/a b" for "/a%20b", and "/a%2Fb" looks the
  // same to it as "/a/b".
  for (const std::string& s : clean_dec) to.path += "/" + s;
  to.wildcard_value = std::move(m.value);
  return to;
}

}  // namespace hux::http
