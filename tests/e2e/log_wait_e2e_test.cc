// A daemon whose log's reader never reads, beside a service that restarts at
// once: once the output of its earlier runs waits for the log, its next start
// waits too, and nothing the log waits for holds the daemon. The CI run ends
// by itself with its verdict; a stop or restart through the API answers at
// once, with what really happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "huxctl_fixture.h"
#include "log_reader.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

// An answer, not the request's deadline (30 s) or the log's drain (never).
constexpr auto kAnswer = 3s;

class LogWaitE2E : public HuxctlLiveE2E {
 protected:
  void Services() {
    Service("chatty", "exec yes 'chatty padding padding padding padding padding'");
    Service("flaky", "echo flaky run; exit 1", "    restart: always\n    restartDelay: 10ms\n");
  }
  // The daemon's standard output and error go into reader_'s pipe, which
  // nobody reads.
  Daemon::Spec UnreadSpec() {
    Daemon::Spec s = Spec();
    s.output_fd = reader_.write_end();
    return s;
  }
  // huxctl, and whether it answered within kAnswer.
  RunResult Timed(std::vector<std::string> args, bool* in_time) const {
    const auto begin = std::chrono::steady_clock::now();
    RunResult r = Huxctl(std::move(args));
    *in_time = std::chrono::steady_clock::now() - begin < kAnswer;
    return r;
  }
  std::string FlakyStatus() const {
    std::smatch m;
    const std::string out = Huxctl({"list-services", "--live"}).out;
    static const std::regex row(R"((^|\n)flaky +([a-z]+))");
    return std::regex_search(out, m, row) ? m[2].str() : "(none) " + out;
  }

  LogReader reader_{0};
};

// CI mode: the failing service cannot reach its restart limit while its
// restarts wait for the log. The stability wait ends at its bound with the
// service as its last exit left it, "failed": the run ends with 5, and the
// teardown ends the restart's wait.
TEST_F(LogWaitE2E, ACIRunWhoseLogIsNeverReadEndsWithItsVerdict) {
  Services();
  Daemon::Spec s = UnreadSpec();
  s.env = {{"HUX_CI", "1"}, {"HUX_CI_MAX_RESTARTS", "10"}};
  Daemon d(s);
  reader_.CloseWriteEnd();
  EXPECT_EQ(d.Wait(60s), 5);
}

// Normal mode: a restart of the service whose start waits answers at once
// that its start waits (the stop half is done); the service then shows
// "starting". A stop answers at once, and the service shows "stopped".
TEST_F(LogWaitE2E, StopAndRestartOfAServiceWhoseStartWaitsAnswerAtOnce) {
  Services();
  Daemon d(UnreadSpec());
  reader_.CloseWriteEnd();
  ASSERT_TRUE(Eventually([&] { return Huxctl({"list-services", "--live"}).status == 0; }, 30s));

  // Until four runs' output waits for the log, a restart is done at once.
  RunResult r;
  bool in_time = false;
  for (int i = 0; i < 20; ++i) {
    r = Timed({"restart", "flaky"}, &in_time);
    EXPECT_TRUE(in_time) << i;
    if (r.status != 0) break;
    EXPECT_EQ(r.out, "[OK] Service flaky restarted\n");
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[ERROR] service restart: API error: Service start waiting: restart service flaky "
            "(start): start service \"flaky\": the start waits until the output of earlier runs "
            "has reached the log; the service starts then\n");
  EXPECT_EQ(FlakyStatus(), "starting");

  r = Timed({"stop", "flaky"}, &in_time);
  EXPECT_TRUE(in_time);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service flaky stopped\n");
  EXPECT_EQ(FlakyStatus(), "stopped");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0);
}

}  // namespace
}  // namespace hux::e2e
