// A daemon whose log's reader never reads, beside a service that restarts at
// once: its runs write into its one pipe, which fills; nothing the log waits
// for holds the daemon. The CI run ends by itself with its verdict; a start,
// stop or restart through the API and a triggered health check answer at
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

// An answer, not the request's deadline (30 s) or the log's drain (never):
// a third of the deadline, room for a busy machine and a sanitizer's build.
constexpr auto kAnswer = 10s;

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

// Normal mode: the log is never read, and its pipe and the restarting
// service's pipe are full; a restart, a stop, a start of the service and a
// triggered health check whose hook prints still answer, every time, with
// what was done; the service starts at once.
TEST_F(LogWaitE2E, StartsRestartsAndHealthChecksAnswerAtOnce) {
  Services();
  Daemon d(UnreadSpec());
  reader_.CloseWriteEnd();
  ASSERT_TRUE(Eventually([&] { return Huxctl({"list-services", "--live"}).status == 0; }, 30s));

  bool in_time = false;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    RunResult r = Timed({"restart", "flaky"}, &in_time);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Service flaky restarted\n");
    r = Timed({"stop", "flaky"}, &in_time);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Service flaky stopped\n");
    // A stop during the restart's delay leaves the state of the last exit.
    const std::string status = FlakyStatus();
    EXPECT_TRUE(status == "stopped" || status == "failed") << status;
    r = Timed({"start", "flaky"}, &in_time);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Service flaky started\n");
  }

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0);
}

// A triggered health check whose hook prints answers with its verdict every
// time, beside a chatty service, with a log that is never read.
TEST_F(LogWaitE2E, ATriggeredHealthCheckAnswersEveryTime) {
  Service("chatty", "exec yes 'chatty padding padding padding padding padding'");
  Hook("healthcheck.d/10-says", "echo health hook says hello");
  Daemon d(UnreadSpec());
  reader_.CloseWriteEnd();
  ASSERT_TRUE(Eventually([&] { return Huxctl({"list-services", "--live"}).status == 0; }, 30s));
  bool in_time = false;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    RunResult r = Timed({"trigger-healthcheck"}, &in_time);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex(R"(\[OK\] Healthcheck triggered \(\d+ hooks\)\n)")))
        << r.out;
  }
  RunResult h = Huxctl({"health"});
  EXPECT_EQ(h.status, 0) << h.out << h.err;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0);
}

}  // namespace
}  // namespace hux::e2e
