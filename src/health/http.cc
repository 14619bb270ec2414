/*
 * Answers the monitor's current status over HTTP on a Unix socket and manages that socket's life.
 * The constructor routes /health to HandleHealth, which asks the monitor anew for each request.
 * Start clears a leftover socket, listens, and hands the descriptor to the server; Stop shuts the
 * server down and then removes the socket file. Both run under lifecycle_mu_ and steer by two
 * flags: listening_ means that server_ is set and serving, and stopped_ rules out another Start.
 */
#include "health/http.h"

#include <errno.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/paths.h"
#include "http/listener.h"
#include "quillet/logger.h"

namespace hux::health {

// Each function returns one Error object made on its first call, so a wrapped error can be
// recognised by identity rather than by its text.
#define HUX_FIXED_ERROR(fn, text)          \
  const Error& fn() {                      \
    static const Error e = NewError(text); \
    return e;                              \
  }
HUX_FIXED_ERROR(ErrRemoveExistingSocket, "failed to remove existing socket")
HUX_FIXED_ERROR(ErrCreateHealthListener, "failed to create health listener")
HUX_FIXED_ERROR(ErrHealthSocketNotUnix, "health socket path is not a Unix socket")
HUX_FIXED_ERROR(ErrHealthSocketRunning, "health socket already running")
HUX_FIXED_ERROR(ErrHealthShutdownFailed, "health HTTP shutdown failed")
HUX_FIXED_ERROR(ErrHealthServeFailed, "health HTTP serve failed")
#undef HUX_FIXED_ERROR

namespace {

using namespace std::chrono_literals;

const http::StaleSocketTexts& StaleTexts() {
  // Filled by position, so the order must match the fields of StaleSocketTexts. The two Error
  // entries are the objects callers compare against.
  static const http::StaleSocketTexts t{
      "inspect health socket path",   ErrHealthSocketNotUnix(),    "remove stale health socket",
      "probe existing health socket", "close health socket probe", ErrHealthSocketRunning()};
  return t;
}

// Errors one per line.
Error JoinErrors(const std::vector<Error>& errs) {
  // An empty list gives the empty Error, which tests as false. Errors a, b and c become "a\nb\nc",
  // and wrapping both sides with %w keeps each one recognisable.
  Error out;
  for (const Error& e : errs) out = out ? Errorf("%w\n%w", out, e) : e;
  return out;
}

void SetJSON(http::Response& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = std::move(body);
}

}  // namespace

// The route's lambda holds this, so the object must stay at its address; the deleted copy
// operations in the header rule out moves as well.
HTTPServer::HTTPServer(std::shared_ptr<Monitor> monitor, std::string socket_path)
    : monitor_(std::move(monitor)), socket_path_(std::move(socket_path)) {
  // Reading the status never blocks, so it is answered on the I/O thread.
  router_.HandleInline(
      "/health", [this](http::Request& req, http::Response& resp) { HandleHealth(req, resp); });
}

HTTPServer::~HTTPServer() {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  server_.reset();  // a hard stop of whatever is left
}

std::unique_ptr<HTTPServer> NewHTTPServer(std::shared_ptr<Monitor> monitor,
                                          std::string socket_path) {
  return std::make_unique<HTTPServer>(std::move(monitor), std::move(socket_path));
}

// The monitor is tested before the method, so without one even a POST gets 503 and not 405.
void HTTPServer::HandleHealth(http::Request& req, http::Response& resp) const {
  if (!monitor_) return SetJSON(resp, 503, R"({"error":"health monitor unavailable"})");
  if (req.method != "GET") {
    SetJSON(resp, 405, R"({"error":"Method not allowed"})");
    resp.SetHeader("Allow", "GET");
    return;
  }
  auto [status, reason] = monitor_->GetStatus();
  nlohmann::json body;  // members in name order
  body["status"] = status;
  if (!reason.empty()) body["reason"] = reason;
  const bool ok = status == kStatusHealthy || status == kStatusStarting;
  // The replace handler swaps invalid UTF-8 in the reason, which may carry service names, for a
  // replacement character; the default handler would throw here. The indent of -1 keeps the object
  // on one line.
  SetJSON(resp, ok ? 200 : 503,
          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

Error HTTPServer::Start(const Context& ctx) {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  // stopped_ is set only by a Stop that found the endpoint listening, so a Start that failed can
  // be tried again.
  if (listening_ || stopped_) return {};
  // The socket's directory is held while the socket is made: one whose
  // names others could change is refused.
  Result<HeldDir> dir = HeldDir::Open(DirPath(socket_path_), /*make=*/false, 0);
  if (!dir.ok()) return Errorf("%w: %s: %w", ErrCreateHealthListener(), socket_path_, dir.error());
  const std::string name = BasePath(socket_path_);
  // Binding to a path that exists fails, so a dead socket has to go first. A live socket or
  // another kind of file is left in place and ends Start with an error.
  if (Error e = http::RemoveStaleSocket(ctx, *dir, name, StaleTexts())) {
    return Errorf("%w: %s: %w", ErrRemoveExistingSocket(), socket_path_, e);
  }
  // The socket is made with mode 600 already; the chmod below only makes
  // sure of it.
  Result<UniqueFd> fd = http::ListenUnix(*dir, name, 0600);
  if (!fd) return Errorf("%w: %s: %w", ErrCreateHealthListener(), socket_path_, fd.error());
  if (Error chmod_err = dir->Chmod(name, 0600)) {
    std::vector<Error> errs{
        Errorf("%w: %s: %w", ErrCreateHealthListener(), socket_path_, chmod_err)};
    // The listener is closed before the cleanup below, whose probe would otherwise find a live
    // socket and refuse to remove it.
    if (close(fd->Release()) != 0)
      errs.push_back(Errorf("close health listener: %w", SysError("close", errno)));
    if (Error e = http::RemoveStaleSocket(WithoutCancel(ctx), *dir, name, StaleTexts())) {
      errs.push_back(Errorf("remove health socket %s: %w", socket_path_, e));
    }
    return JoinErrors(errs);
  }
  // Serving errors can come long after ctx has ended; this keeps its logging settings without its
  // end.
  const Context log_ctx = WithoutCancel(ctx);
  http::ServerConfig cfg;
  cfg.handler = [this](http::Request& req, http::Response& resp) { router_.Serve(req, resp); };
  cfg.inline_handler = [this](http::Request& req, http::Response& resp) {
    return router_.ServeInline(req, resp);
  };
  cfg.read_header_timeout = 10s;
  cfg.read_timeout = 15s;
  cfg.write_timeout = 15s;
  cfg.idle_timeout = 60s;
  cfg.log_ctx = log_ctx;
  cfg.on_serve_error = [log_ctx, path = socket_path_](const Error& err) {
    quillet::FromContext(log_ctx).Errorf("%v: %s: %v", ErrHealthServeFailed(), path, err);
  };
  Result<std::unique_ptr<http::Server>> made = http::Server::New(std::move(cfg));
  if (!made.ok()) {
    unlink(socket_path_.c_str());
    return Errorf("%w: %s: %w", ErrCreateHealthListener(), socket_path_, made.error());
  }
  server_ = std::move(*made);
  if (Error e = server_->Serve(std::move(*fd))) {
    server_.reset();
    (void)dir->Remove(name);
    return Errorf("%w: %s: %w", ErrCreateHealthListener(), socket_path_, e);
  }
  // Set last, so that listening_ implies a serving server_, which Stop dereferences without a
  // check.
  listening_ = true;
  return {};
}

Error HTTPServer::Stop(const Context& ctx) {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  if (!listening_) return {};
  // Set before the shutdown is tried, so the endpoint stays stopped for good even if that fails.
  stopped_ = true;
  std::vector<Error> errs;
  if (Error e = server_->Shutdown(ctx)) {
    errs.push_back(Errorf("shutdown health server: %w", e));
    // Health answers never block, so what is still in progress ends at once.
    server_->Close();
  }
  // The server goes before its socket file, since RemoveStaleSocket reports a socket that still
  // has a listener as running.
  server_.reset();
  listening_ = false;
  if (!socket_path_.empty()) {
    if (Error e = http::RemoveStaleSocket(WithoutCancel(ctx), socket_path_, StaleTexts())) {
      errs.push_back(Errorf("remove health socket %s: %w", socket_path_, e));
    }
  }
  if (errs.empty()) return {};
  return Errorf("%w: %w", ErrHealthShutdownFailed(), JoinErrors(errs));
}

}  // namespace hux::health
