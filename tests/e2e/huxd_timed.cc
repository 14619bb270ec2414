// huxd for end-to-end tests of the ordered shutdown: the daemon command's
// options, with the shutdown's time-out, the cap on each service's stop
// time-out and the least wait for the supervision tasks taken from the
// environment (HUX_TEST_SHUTDOWN_TIMEOUT, HUX_TEST_STOP_CAP,
// HUX_TEST_MONITOR_WAIT, each as duration text), so that those tests take
// fractions of the real durations. Positional arguments work as for huxd;
// the directories come from HUX_CONFIG_DIR and HUX_RUN_DIR, and the latter
// must be set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/signal_hub.h"
#include "cmd/huxd.h"
#include "daemon/huxd.h"

namespace {

hux::Duration FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return hux::Duration::zero();
  hux::Result<hux::Duration> d = hux::ParseDuration(v);
  return d.ok() ? *d : hux::Duration::zero();
}

}  // namespace

int main(int argc, char** argv) {
  hux::BlockProcessSignals();
  hux::IgnoreUnhandledSignals();
  // A test daemon never touches the real runtime directory.
  const char* run_dir = std::getenv("HUX_RUN_DIR");
  if (run_dir == nullptr || *run_dir == '\0') {
    std::fputs("huxd_timed: HUX_RUN_DIR must be set\n", stderr);
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  hux::daemon::Options o = hux::cmd::huxdOptions(std::move(args));
  o.ShutdownTimeout = FromEnv("HUX_TEST_SHUTDOWN_TIMEOUT");
  o.ServiceStopCap = FromEnv("HUX_TEST_STOP_CAP");
  o.MonitorWaitMin = FromEnv("HUX_TEST_MONITOR_WAIT");
  int code = hux::daemon::Run(hux::Background(), o);
  std::fflush(nullptr);
  _exit(code & 0xff);
}
