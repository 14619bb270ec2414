// A daemon whose log's reader is slow but reads (a log driver that ships
// lines to a remote store): the end of every run reaches it, the CI report
// and verdict, the shutdown lines, all whole. A reader that stops for good
// still cannot hold the daemon, and what it has got ends with a newline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "log_reader.h"
#include "huxctl_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSlow = 1000 * 1000;  // bytes a second
const std::string kChattyLine = "chatty padding padding padding padding padding padding";

class SlowLogE2E : public HuxctlLiveE2E {
 protected:
  // A service that prints without pause: the log falls behind at once.
  void Chatty() { Service("chatty", "exec yes '" + kChattyLine + "'"); }

  // The log's problems: a line that does not end in a newline, a child's
  // line that is not whole, and (for the normal mode, whose lines all begin
  // with their time) a line that does not begin a log line.
  static std::string Problems(const std::string& log, bool every_line_stamped) {
    if (log.empty()) return "empty log";
    if (log.back() != '\n') return "no newline at the end: " + log.substr(log.size() - 80);
    static const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    size_t start = 0;
    while (start < log.size()) {
      const size_t nl = log.find('\n', start);
      const std::string line = log.substr(start, nl - start);
      start = nl + 1;
      const size_t at = line.find("[service:chatty] ");
      if (at != std::string::npos && line.substr(at) != "[service:chatty] " + kChattyLine) {
        return "a torn line: " + line;
      }
      if (every_line_stamped && !std::regex_search(line, head)) return "not a log line: " + line;
    }
    return "";
  }
  // The last line of the log that is the daemon's own, not a child's.
  static std::string LastDaemonLine(const std::string& log) {
    size_t end = log.size() - 1;
    while (end > 0) {
      const size_t start = log.rfind('\n', end - 1);
      const size_t from = start == std::string::npos ? 0 : start + 1;
      const std::string line = log.substr(from, end - from);
      if (line.find("[service:") == std::string::npos) return line;
      if (start == std::string::npos) break;
      end = start;
    }
    return "";
  }

  // Whether the start-up has ended: the main control API answers (the
  // socket exists earlier, while the pre-service hooks run).
  bool Started() const {
    return Eventually([&] { return Huxctl({"list-services", "--live"}).status == 0; }, 30s);
  }

  Daemon::Spec SpecFor(const LogReader& reader, bool ci) const {
    Daemon::Spec s = Spec();
    s.output_fd = reader.write_end();
    if (ci) s.env = {{"HUX_CI", "1"}, {"HUX_CI_MAX_RESTARTS", "2"}};
    return s;
  }
};

// A CI run read at 1 MB/s beside a service that prints without pause ends
// with its report, its verdict and its last line, whole; also when a
// failing service ends it with 5, with the ERROR line that says why.
TEST_F(SlowLogE2E, TheCIReportReachesASlowReader) {
  struct Case {
    bool failing;
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, 0, {"CI Summary:\n", "  Status:        PASSED\n", "CI mode: huxd shutdown complete"}},
      {true,
       5,
       {"ERROR   One or more services failed to start", "CI Summary:\n",
        "  Status:        FAILED\n", "CI mode: all services terminated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing ? "with a failing service" : "passing");
    std::system(("rm -rf '" + conf() + "/services.d'").c_str());
    Chatty();
    if (c.failing) Service("flaky", "exit 1", "    restart: always\n    restartDelay: 10ms\n");
    LogReader reader(kSlow);
    Daemon d(SpecFor(reader, true));
    reader.CloseWriteEnd();
    reader.Start();
    EXPECT_EQ(d.Wait(120s), c.code);
    const std::string log = StripColours(reader.ReadToEnd());
    EXPECT_EQ(Problems(log, false), "");
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line;
    }
  }
}

// The normal mode, read at 1 MB/s, ends on SIGTERM with its shutdown lines,
// "huxd shutdown complete" the last of the daemon's own, every line whole.
TEST_F(SlowLogE2E, TheShutdownLinesReachASlowReader) {
  Chatty();
  Service("idle", "exec sleep 300");
  LogReader reader(kSlow);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  // Started (the control API answers from the last step of the start-up
  // on), and the log is behind: the pipe is full while the reader reads.
  ASSERT_TRUE(Started());
  const int capacity = reader.Capacity();
  ASSERT_TRUE(Eventually([&] { return reader.Unread() >= capacity / 2; }, 30s));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
  EXPECT_TRUE(InOrder(log, {"Shutdown initiated", "huxd shutdown complete"}));
  EXPECT_NE(LastDaemonLine(log).find("huxd shutdown complete"), std::string::npos)
      << LastDaemonLine(log);
}

// A reader that stops for good cannot hold the daemon: SIGTERM ends it
// within the shutdown's bound and the drain's give-up, with status 0; what
// the reader gets when it reads again is whole lines, up to a newline.
TEST_F(SlowLogE2E, AReaderThatStopsForGoodGetsWholeLines) {
  Chatty();
  LogReader reader(0);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  reader.Stop();
  const int capacity = reader.Capacity();
  ASSERT_TRUE(Eventually([&] { return reader.Unread() >= capacity / 2; }, 30s));
  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0);
  // The services' stop (10 s at most) and the drain's give-up (1.5 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
}

}  // namespace
}  // namespace hux::e2e
