// health_serve SOCKET STATE: serves the health endpoint on SOCKET with a
// fixed state until its standard input ends. STATE is "starting" (no check
// run yet), "healthy" (one check run without hooks) or "stopped" (a service
// named web is stopped). Writes "ready" on standard output once serving.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/context.h"
#include "health/http.h"
#include "health/monitor.h"

namespace {

class FixedStates : public hux::health::StateChecker {
 public:
  explicit FixedStates(std::string web) : web_(std::move(web)) {}
  std::vector<hux::health::ServiceState> GetServiceStates() override { return {{"web", web_}}; }
  std::vector<hux::health::TimerState> GetTimerStates() override { return {}; }

 private:
  const std::string web_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: health_serve SOCKET starting|healthy|stopped\n");
    return 2;
  }
  const std::string state = argv[2];
  hux::health::MonitorConfig cfg;
  cfg.ConfigDir = "/nonexistent";  // no healthcheck hooks
  cfg.StateChecker = std::make_shared<FixedStates>(state == "stopped" ? "stopped" : "running");
  auto monitor = hux::health::NewMonitor(cfg);
  if (state == "healthy") monitor->RunOnce(hux::Background());
  auto server = hux::health::NewHTTPServer(monitor, argv[1]);
  if (hux::Error e = server->Start(hux::Background())) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  hux::Error e = server->Stop(hux::Background());
  if (e) std::fprintf(stderr, "%s\n", e.Text().c_str());
  return e ? 1 : 0;
}
