// HTTPServer: the health endpoint. GET /health on a Unix stream socket of its
// own answers the monitor's status as {"status": ..., "reason": ...} with 200
// for "healthy" or "starting" and 503 otherwise, so that a caller can test
// the code without reading the body. The socket has mode 600: only the
// daemon's user may ask.
//
// Start and Stop are serialised; a stopped endpoint never listens again.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "health/monitor.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace hux::health {

// Fixed errors, recognised by identity.
const Error& ErrRemoveExistingSocket();  // "failed to remove existing socket"
const Error& ErrCreateHealthListener();  // "failed to create health listener"
const Error& ErrHealthSocketNotUnix();   // "health socket path is not a Unix socket"
const Error& ErrHealthSocketRunning();   // "health socket already running"
const Error& ErrHealthShutdownFailed();  // "health HTTP shutdown failed"
const Error& ErrHealthServeFailed();     // "health HTTP serve failed"

class HTTPServer {
 public:
  // monitor may be absent: every request is then answered 503.
  HTTPServer(std::shared_ptr<Monitor> monitor, std::string socket_path);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Makes the socket and serves on threads of the HTTP layer. Does nothing
  // when already listening or stopped. ctx bounds the probe of an existing
  // socket and gives the logging settings of serving errors.
  Error Start(const Context& ctx);
  // Graceful stop bounded by ctx, then removal of the socket file (even when
  // ctx has ended). Does nothing when not listening.
  Error Stop(const Context& ctx);

  // The request handler, for the router and tests.
  void HandleHealth(http::Request& req, http::Response& resp) const;

 private:
  const std::shared_ptr<Monitor> monitor_;
  const std::string socket_path_;
  http::Router router_;

  std::mutex lifecycle_mu_;
  // Guarded by lifecycle_mu_.
  std::unique_ptr<http::Server> server_;
  bool listening_ = false;
  bool stopped_ = false;
};

std::unique_ptr<HTTPServer> NewHTTPServer(std::shared_ptr<Monitor> monitor,
                                          std::string socket_path);

}  // namespace hux::health
