// The log path's bounds, tried with the inputs that users and attackers
// give it: the end of a run has one deadline whatever the reader's pace,
// every count of what was given up on comes before the daemon's last line,
// and neither lines without a newline nor very long lines get past the
// log's one budget.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "huxctl_fixture.h"
#include "log_reader.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

std::string Numbered(const char* prefix, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

class LogBoundsE2E : public HuxctlLiveE2E {
 protected:
  Daemon::Spec SpecFor(const LogReader& reader) const {
    Daemon::Spec s = Spec();
    s.output_fd = reader.write_end();
    return s;
  }
  // The start-up has ended: the main control API answers.
  bool Started() const {
    return Eventually([&] { return Huxctl({"list-services", "--live"}).status == 0; }, 60s);
  }
  // The reader has taken something and its pipe is half full: the log is
  // behind.
  static bool FallsBehind(const LogReader& reader) {
    return Eventually(
        [&] { return reader.Taken() > 0 && reader.Unread() >= reader.Capacity() / 2; }, 60s);
  }

  // The lines of log that are the daemon's own (not a child's).
  static std::vector<std::string> DaemonLines(const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      if (nl == std::string::npos) nl = log.size();
      std::string line = log.substr(at, nl - at);
      if (line.find("[service:") == std::string::npos) out.push_back(std::move(line));
      at = nl + 1;
    }
    return out;
  }
  // The daemon's last line is its shutdown's, and every count of lines
  // given up on or dropped comes before it.
  static void ExpectLastLineLast(const std::string& log) {
    const std::vector<std::string> lines = DaemonLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("huxd shutdown complete"), std::string::npos) << lines.back();
    const size_t last = log.rfind("huxd shutdown complete");
    for (const char* count : {"log: gave up on ", "log: dropped "}) {
      const size_t at = log.rfind(count);
      if (at != std::string::npos) EXPECT_LT(at, last) << log.substr(at, 200);
    }
  }
};

// 64 services that print without pause, read at 5 KB/s: once the services
// have stopped, the log's end has one deadline (5 s), the writer's drain
// included, and what the reader has not got by then is given up on and
// counted, ahead of the daemon's last line.
TEST_F(LogBoundsE2E, TheEndHasOneDeadlineWhateverTheReadersPace) {
  constexpr int kServices = 64;
  for (int i = 0; i < kServices; ++i) Service(Numbered("y", i), "exec yes y");
  LogReader reader(5 * 1000);
  Daemon d(SpecFor(reader));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(FallsBehind(reader));
  const auto sigterm = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const auto took = std::chrono::steady_clock::now() - sigterm;
  // The services end on SIGTERM at once; 5 s for the log and the reserve's
  // few KiB at the reader's pace. Before the one deadline: about 19 s.
  EXPECT_LT(took, 12s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_NE(log.find("log: gave up on "), std::string::npos);
  ExpectLastLineLast(log);
}

// A line without a newline of 1 MB on each of 256 services, read as fast
// as the reader can: each stream's line in progress holds at most its share
// of the budget and is delivered cut, with the WARN of a line over the cap,
// and the daemon stays within 64 MiB through its end (256 MiB held before).
TEST_F(LogBoundsE2E, LinesWithoutANewlineStayWithinTheBudget) {
  constexpr int kServices = 256;
  for (int i = 0; i < kServices; ++i) {
    Service(Numbered("z", i), "head -c 1000000 /dev/zero | tr '\\0' x; exec sleep 1000");
  }
  LogReader reader(0);
  Daemon d(SpecFor(reader));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  // Every service's first line has been cut, so each has held its share.
  for (int i = 0; i < kServices; ++i) {
    const std::string warn = "process service:" + Numbered("z", i) + ": stdout line exceeded ";
    ASSERT_TRUE(reader.WaitFor(warn, 60s)) << warn;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's own memory (shadow, quarantine) would count here.
  EXPECT_LE(d.MaxRssKiB(), 64 * 1024);
#endif
  ExpectLastLineLast(StripColours(reader.ReadToEnd()));
}

// 64 services that print 64 KiB lines without pause, read at 100 KB/s: the
// end keeps of each stream a few KiB, cut, and ends by its deadline.
TEST_F(LogBoundsE2E, LongLinesEndByTheDeadline) {
  constexpr int kServices = 64;
  for (int i = 0; i < kServices; ++i) {
    Service(Numbered("l", i), "while :; do head -c 65535 /dev/zero | tr '\\0' l; echo; done");
  }
  LogReader reader(100 * 1000);
  Daemon d(SpecFor(reader));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(FallsBehind(reader));
  const auto sigterm = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const auto took = std::chrono::steady_clock::now() - sigterm;
  EXPECT_LT(took, 12s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const std::string log = StripColours(reader.ReadToEnd());
  ExpectLastLineLast(log);
  // What the end keeps of a stream is cut at a few KiB.
  EXPECT_NE(log.find("stdout line exceeded 4096 bytes, truncated"), std::string::npos);
}

}  // namespace
}  // namespace hux::e2e
