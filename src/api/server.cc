/*
 * Builds the control API's route tables and runs the HTTP server that answers them on a Unix
 * socket. The factory functions fill router_ and then apply the options; both belong before Start,
 * because requests read the routes and the deadline without a lock. Start makes the socket inside
 * a held directory, hands it to a new HTTP server and sets running_ last, so a failed start can be
 * tried again. A request passes from the HTTP server through router_ to a handler method run under
 * the deadline. Stop shuts the server down under the same lock and removes the socket file.
 */
#include "api/server.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/respond.h"
#include "base/dirs.h"
#include "base/paths.h"
#include "http/listener.h"
#include "quillet/logger.h"

namespace hux::api {

using namespace std::chrono_literals;

// The function-local static is built once, on the first call, so callers share one object and a
// comparison by identity holds even after the error has been wrapped with %w.
const Error& ErrServerAlreadyRunning() {
  static const Error e = NewError("server already running");
  return e;
}

const Error& ErrSocketNotUnix() {
  static const Error e = NewError("API socket path is not a Unix socket");
  return e;
}

namespace {

const http::StaleSocketTexts& StaleTexts() {
  static const http::StaleSocketTexts t{"inspect socket path",    ErrSocketNotUnix(),
                                        "remove stale socket",    "probe existing API socket",
                                        "close API socket probe", ErrServerAlreadyRunning()};
  return t;
}

// Removes path; a missing file is no failure.
Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SysError(Format("remove %s", path), errno);
  }
  return {};
}

}  // namespace

Option WithChmod(ChmodFunc chmod) {
  // The setter is copied into the server, not moved, so the same Option can be applied to more
  // than one server.
  return [chmod = std::move(chmod)](Server& s) { s.SetChmod(chmod); };
}

Option WithRequestTimeout(Duration d) {
  return [d](Server& s) { s.SetRequestTimeout(d); };
}

int getPeerPID(const http::Request& req) { return http::PeerPID(req.ctx); }

// With prefix "/api/v1/services", the path "/api/v1/services/web/stop" gives "web" and "stop", and
// both ".../web" and ".../web/" give "web" with an empty action. ".../a/b/c" is refused because
// the action "b/c" still holds a slash. A path without the prefix is split as it stands.
std::tuple<std::string, std::string, bool> extractServiceName(std::string_view path,
                                                              std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  const size_t first = path.find('/');
  if (first == std::string_view::npos) return {std::string(path), "", true};
  std::string_view action = path.substr(first + 1);
  if (action.find('/') != std::string_view::npos) return {"", "", false};
  return {std::string(path.substr(0, first)), std::string(action), true};
}

Server::Server(std::string socket_path, std::shared_ptr<StateProvider> provider)
    : socket_path_(std::move(socket_path)),
      provider_(std::move(provider)),
      request_timeout_(kRequestTimeout) {}

Server::~Server() {
  {
    // The HTTP server goes first, since its handler captures this and uses router_. The lock is
    // dropped before the tasks are joined: a task waiting for server_mu_ could otherwise never
    // end. The join itself runs under tasks_mu_, so a task must not take that one.
    std::unique_lock<std::shared_mutex> l(server_mu_);
    http_server_.reset();  // a hard stop
  }
  std::lock_guard<std::mutex> l(tasks_mu_);
  tasks_.clear();  // joins
}

std::unique_ptr<Server> NewServer(std::string socket_path, std::shared_ptr<StateProvider> provider,
                                  std::vector<Option> options) {
  std::unique_ptr<Server> s(new Server(std::move(socket_path), std::move(provider)));
  s->registerRoutes();
  for (const Option& o : options) o(*s);
  return s;
}

std::unique_ptr<Server> NewHookServer(std::string socket_path,
                                      std::shared_ptr<StateProvider> provider,
                                      std::vector<Option> options) {
  std::unique_ptr<Server> s(new Server(std::move(socket_path), std::move(provider)));
  s->registerHookRoutes();
  for (const Option& o : options) o(*s);
  return s;
}

void Server::route(std::string_view pattern, Method handler) {
  // The tables are fixed, so a refused pattern is a programming error. The
  // deadline is read per request: options may change it after the tables
  // are built.
  Error e = router_.Handle(pattern, [this, handler](http::Request& req, http::Response& resp) {
    http::RunWithRequestDeadline(req, request_timeout_, [&] { (this->*handler)(req, resp); });
  });
  if (e) quillet::FromContext(Background()).Panicf("api route table: %v", e);
}

void Server::registerRoutes() {
  route("GET /health", &Server::handleHealth);
  route("GET /api/v1/services", &Server::handleServices);
  // {name...} takes the rest of the path, slashes included, so POST /api/v1/services/web/stop
  // arrives here too. GET and POST share one handler, which has to tell them apart itself.
  route("GET /api/v1/services/{name...}", &Server::handleServiceByName);
  route("POST /api/v1/services/{name...}", &Server::handleServiceByName);
  route("GET /api/v1/timers", &Server::handleTimers);
  route("GET /api/v1/timers/{name...}", &Server::handleTimerByName);
  route("POST /api/v1/timers/{name...}", &Server::handleTimerByName);
  route("GET /api/v1/processes", &Server::handleListProcesses);
  route("GET /api/v1/processes/{name...}", &Server::handleShowProcess);
  route("POST /api/v1/system/shutdown", &Server::handleShutdown);
  route("POST /api/v1/health/check", &Server::handleTriggerHealthcheck);
  route("GET /api/v1/internal/state", &Server::handleInternalState);
  route("GET /api/v1/internal/services/{name...}", &Server::handleInternalServiceState);
  route("GET /api/v1/internal/timers/{name...}", &Server::handleInternalTimerState);
  route("GET /api/v1/internal/hooks/state", &Server::handleInternalHooksState);
  route("POST /api/v1/internal/set-env", &Server::handleSetEnv);
}

void Server::registerHookRoutes() { route("POST /api/v1/internal/set-env", &Server::handleSetEnv); }

void Server::RegisterCITRoutes() {
  route("GET /api/v1/internal/tests/summary", &Server::handleTestSummary);
  route("POST /api/v1/internal/test", &Server::handleSubmitTest);
}

bool Server::Running() const {
  // Waits while a Start or Stop is under way, so a slow graceful shutdown also delays this answer.
  std::shared_lock<std::shared_mutex> l(server_mu_);
  return running_;
}

Result<UniqueFd> Server::createSocketListener(const Context& ctx, const HeldDir& dir) {
  // The steps work on the bare name within dir, as "huxd.sock" in run/sub, so they stay in the
  // directory that was opened even if the path leading to it changes meanwhile.
  const std::string name = BasePath(socket_path_);
  if (Error e = http::RemoveStaleSocket(ctx, dir, name, StaleTexts())) {
    return Errorf("remove stale API socket: %w", e);
  }
  // The socket gets mode 600 before bind, so the file never exists with a
  // wider mode; the permission setter below only makes sure of it.
  Result<UniqueFd> fd = http::ListenUnix(dir, name, 0600);
  if (!fd) return Errorf("failed to create Unix socket: %w", fd.error());
  // A replaced setter gets the full path; the default one works by name in the held directory.
  Error e = chmod_ ? chmod_(socket_path_, 0600) : dir.Chmod(name, 0600);
  if (e) return cleanupSocketListener(std::move(*fd), dir, e);
  return fd;
}

Error Server::cleanupSocketListener(UniqueFd listener, const HeldDir& dir, const Error& cause) {
  Error cleanup;
  // Release gives up ownership first, so the descriptor is closed once and the result of close can
  // be reported.
  if (close(listener.Release()) != 0) {
    cleanup = Errorf("close API socket listener: %w", SysError("close", errno));
  }
  if (Error e = dir.Remove(BasePath(socket_path_)); e && !IsErrno(e, ENOENT)) {
    cleanup = JoinedErrors(cleanup, Errorf("remove API socket: %w", e));
  }
  return Errorf("failed to set socket permissions: %w", JoinedErrors(cause, cleanup));
}

Error Server::Start(const Context& ctx) {
  std::unique_lock<std::shared_mutex> l(server_mu_);
  if (running_) return ErrServerAlreadyRunning();
  // The socket's directory is held while the socket is made: one whose
  // names others could change is refused.
  Result<HeldDir> dir = HeldDir::Open(DirPath(socket_path_), /*make=*/true, 0755);
  if (!dir.ok()) return Errorf("failed to create socket directory: %w", dir.error());
  Result<UniqueFd> listener = createSocketListener(ctx, *dir);
  if (!listener) return listener.error();

  // Serving outlives the caller's ctx: its values, such as the log output, are kept, but its
  // cancellation must not reach later requests.
  const Context log_ctx = WithoutCancel(ctx);
  http::ServerConfig cfg;
  cfg.handler = [this](http::Request& req, http::Response& resp) { router_.Serve(req, resp); };
  cfg.read_timeout = 30s;
  cfg.read_header_timeout = 10s;
  cfg.write_timeout = 30s;
  cfg.idle_timeout = 60s;
  cfg.capture_peer_identity = true;
  cfg.log_ctx = log_ctx;
  // A request still unanswered at its deadline gets the answer its handler
  // would give once the request's context has ended.
  cfg.request_timeout = request_timeout_;
  // The deadline is copied at Start, so the time named in the log is the one the HTTP server was
  // given.
  cfg.timeout_answer = [log_ctx, d = request_timeout_](const std::string& method,
                                                       const std::string& target) {
    http::Response resp;
    writeInternalError(resp, log_ctx,
                       Format("request %s %q not answered within %v", method, target, d),
                       ErrDeadlineExceeded());
    return resp;
  };
  cfg.on_serve_error = [log_ctx](const Error& err) {
    quillet::FromContext(log_ctx).WithError(err).Errorf("HTTP server error");
  };
  Result<std::unique_ptr<http::Server>> made = http::Server::New(std::move(cfg));
  if (!made.ok()) {
    // Returning closes the listener, but closing a Unix socket leaves its file behind, so the file
    // is removed by name.
    RemoveFile(socket_path_);
    return Errorf("failed to serve API socket: %w", made.error());
  }
  std::unique_ptr<http::Server> srv = std::move(*made);
  if (Error e = srv->Serve(std::move(*listener))) {
    srv.reset();
    (void)dir->Remove(BasePath(socket_path_));
    return Errorf("failed to serve API socket: %w", e);
  }
  http_server_ = std::move(srv);
  running_ = true;
  return {};
}

Error Server::Stop(const Context& ctx) {
  std::unique_lock<std::shared_mutex> l(server_mu_);
  if (!running_) return {};
  // An early return here or below leaves http_server_ and running_ untouched, so the server still
  // counts as running and Stop can be called again.
  if (Error e = http_server_->Shutdown(ctx)) return Errorf("failed to shutdown HTTP server: %w", e);
  // A ctx that ended during a successful shutdown still counts as a failure, and the socket file
  // stays until a later Stop.
  if (Error e = ctx.Err()) return Errorf("shutdown HTTP server context: %w", e);
  if (Error e = RemoveFile(socket_path_)) return Errorf("failed to remove socket file: %w", e);
  http_server_.reset();
  running_ = false;
  return {};
}

}  // namespace hux::api
