// Server: the control API, JSON over HTTP/1.1 on a Unix stream socket, in one
// of three roles:
//   - the main API server (NewServer): the public and internal routes;
//   - the CI API server (NewServer, then RegisterCITRoutes): those plus the
//     test summary and test submission routes;
//   - the hook set-env API (NewHookServer): only the set-env route, while
//     the pre-service hooks run.
// Every handler reaches the daemon through the StateProvider alone and
// answers one JSON object with a newline; only the router's own answers (an
// unknown path, a method no pattern names, a redirect to a clean path) are
// plain text.
//
// The socket file has mode 600 from its creation on: only the daemon's user
// may talk to the daemon. Each connection's context holds the peer's PID and
// PeerIdentity (http/peer.h), taken at accept; each request's context ends
// 30 s after the request arrived, and a request still waiting or running
// then is answered 500 {"Internal server error"} (its handler's context has
// ended, as a handler would answer it). Reads (GET) have handler threads of
// their own, so blocked control operations never hold them up.
//
// Start and Stop are serialised. A stopped server may be started again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/state_provider.h"
#include "base/context.h"
#include "base/dirs.h"
#include "base/error.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace hux::api {

// Fixed errors, recognised by identity.
const Error& ErrServerAlreadyRunning();  // "server already running"
const Error& ErrSocketNotUnix();         // "API socket path is not a Unix socket"

// The permission setter: sets path's mode.
using ChmodFunc = std::function<Error(const std::string& path, mode_t mode)>;

class Server;
// Adjusts a server before it starts; applied by the constructors in order.
using Option = std::function<void(Server&)>;

// Replaces the permission setter (by default the mode is set through the
// socket directory held while the socket is made).
Option WithChmod(ChmodFunc chmod);

// Replaces the request deadline's 30 s (tests).
Option WithRequestTimeout(Duration d);

class Server {
 public:
  Server(std::string socket_path, std::shared_ptr<StateProvider> provider);
  // A hard stop of whatever still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds the CI routes; call before Start.
  void RegisterCITRoutes();

  // Probes and removes a stale socket, listens at the socket path with mode
  // 600 and serves. Returns once serving has begun. ctx bounds the probe and
  // gives the logging settings of serving errors; it does not bound serving.
  Error Start(const Context& ctx);
  // Graceful stop bounded by ctx (requests in progress may finish), then
  // removal of the socket file. Success when not running.
  Error Stop(const Context& ctx);

  bool Running() const;
  const std::string& SocketPath() const { return socket_path_; }
  void SetChmod(ChmodFunc chmod) { chmod_ = std::move(chmod); }
  void SetRequestTimeout(Duration d) { request_timeout_ = d; }

  // The router's answer to req, as a connection would get it (tests).
  void ServeHTTP(http::Request& req, http::Response& resp) const { router_.Serve(req, resp); }

 private:
  friend std::unique_ptr<Server> NewServer(std::string, std::shared_ptr<StateProvider>,
                                           std::vector<Option>);
  friend std::unique_ptr<Server> NewHookServer(std::string, std::shared_ptr<StateProvider>,
                                               std::vector<Option>);
  using Method = void (Server::*)(http::Request&, http::Response&);

  // Registers pattern with handler bound by the request deadline
  // (request_timeout_).
  void route(std::string_view pattern, Method handler);
  void registerRoutes();
  void registerHookRoutes();
  Result<UniqueFd> createSocketListener(const Context& ctx, const HeldDir& dir);
  Error cleanupSocketListener(UniqueFd listener, const HeldDir& dir, const Error& cause);

  // Public routes.
  void handleHealth(http::Request& req, http::Response& resp);
  void handleServices(http::Request& req, http::Response& resp);
  void handleServiceByName(http::Request& req, http::Response& resp);
  void handleTimers(http::Request& req, http::Response& resp);
  void handleTimerByName(http::Request& req, http::Response& resp);
  void handleListProcesses(http::Request& req, http::Response& resp);
  void handleShowProcess(http::Request& req, http::Response& resp);
  void handleShutdown(http::Request& req, http::Response& resp);
  void handleTriggerHealthcheck(http::Request& req, http::Response& resp);
  void serviceDetail(http::Request& req, http::Response& resp, const std::string& name);
  void serviceAction(http::Request& req, http::Response& resp, const std::string& name,
                     const std::string& action);
  void timerDetail(http::Request& req, http::Response& resp, const std::string& name);
  void timerTrigger(http::Request& req, http::Response& resp, const std::string& name);
  // Internal and CI routes.
  void handleInternalState(http::Request& req, http::Response& resp);
  void handleInternalServiceState(http::Request& req, http::Response& resp);
  void handleInternalTimerState(http::Request& req, http::Response& resp);
  void handleInternalHooksState(http::Request& req, http::Response& resp);
  void handleSetEnv(http::Request& req, http::Response& resp);
  void handleTestSummary(http::Request& req, http::Response& resp);
  void handleSubmitTest(http::Request& req, http::Response& resp);

  const std::string socket_path_;
  const std::shared_ptr<StateProvider> provider_;
  http::Router router_;       // built before Start, then only read
  ChmodFunc chmod_;           // empty: the mode is set through the held directory
  Duration request_timeout_;  // set before Start

  // Start and Stop hold it exclusively for their whole run.
  mutable std::shared_mutex server_mu_;
  // Guarded by server_mu_.
  std::unique_ptr<http::Server> http_server_;
  bool running_ = false;

  // The shutdown route's tasks. Each is joined once done (by the next
  // shutdown request) or by the destructor.
  struct ShutdownTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<ShutdownTask> tasks_;  // guarded by tasks_mu_
};

// A server with the main route table; not running.
std::unique_ptr<Server> NewServer(std::string socket_path, std::shared_ptr<StateProvider> provider,
                                  std::vector<Option> options = {});
// A server with the set-env route alone; not running.
std::unique_ptr<Server> NewHookServer(std::string socket_path,
                                      std::shared_ptr<StateProvider> provider,
                                      std::vector<Option> options = {});

// The request deadline: the handler's context ends this long after the
// request arrived.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);

// The peer PID in req's context; 0 when there is none.
int getPeerPID(const http::Request& req);

// Splits the path after prefix (and one "/") into name and action. Not ok
// for more than two segments; an empty rest gives an empty name.
std::tuple<std::string, std::string, bool> extractServiceName(std::string_view path,
                                                              std::string_view prefix);

}  // namespace hux::api
