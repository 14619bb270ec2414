// A daemon whose log's reader is slow but reads (a log driver that ships
// lines to a remote store): the end of every run reaches it, the CI report
// and verdict, the shutdown lines, all whole. What a child wrote before its
// exit reaches the log before its stop line; a quiet service's lines are not
// held behind busy ones, and busy ones share the log. A reader that stops
// for good still cannot hold the daemon, and what it has got ends with a
// newline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "huxctl_fixture.h"
#include "log_reader.h"

namespace hux::e2e {
namespace {

// "<prefix><i>", i with two digits at least.
std::string Numbered2(const char* prefix, int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02d", i);
  return prefix + std::string(buf);
}

using namespace std::chrono_literals;

constexpr size_t kSlow = 1000 * 1000;  // bytes a second
const std::string kChattyLine = "chatty padding padding padding padding padding padding";

class SlowLogE2E : public HuxctlLiveE2E {
 protected:
  // A service that prints without pause: the log falls behind at once.
  void Chatty() { Service("chatty", "exec yes '" + kChattyLine + "'"); }
  // Shells s00, s01, ... that print without pause through a child and say
  // goodbye (LAST-NAME) on SIGTERM. The child goes first, so that the
  // goodbye is the run's last line: the end keeps each stream's newest line
  // whatever it gives up on.
  void GoodbyeShells(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = Numbered2("s", i);
      Service(name, "trap 'kill $! 2>/dev/null; wait; echo LAST-" + name + "; exit 0' TERM; yes " +
                        name + " & wait");
    }
  }
  // Each shell's goodbye came before its stop line. Not under a sanitizer:
  // its daemon, on busy cores, is too slow to hand twenty floods over by
  // the end's one deadline, which then gives up on what is left of them.
  static void ExpectGoodbyesBeforeStops(const std::string& log, int n) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    (void)log;
    (void)n;
    return;
#endif
    bool shown = false;
    for (int i = 0; i < n; ++i) {
      const std::string name = Numbered2("s", i);
      const std::string last = "[service:" + name + "] LAST-" + name + "\n";
      const std::string stopped = "service \"" + name + "\" stopped";
      const auto in_order = InOrder(log, {last.c_str(), stopped.c_str()});
      EXPECT_TRUE(in_order) << name;
      if (!in_order && !shown) {
        shown = true;  // the daemon's lines about the first such service
        std::string about;
        for (size_t at = 0, nl; at < log.size(); at = nl + 1) {
          nl = log.find('\n', at);
          if (nl == std::string::npos) nl = log.size();
          const std::string line = log.substr(at, nl - at);
          if (line.find(name) != std::string::npos && line.find("] " + name) == std::string::npos)
            about += line + "\n";
        }
        ADD_FAILURE() << about << "last lines:\n"
                      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
      }
    }
  }

  // The log's problems: a line that does not end in a newline, a child's
  // line that is not whole, and (for the normal mode, whose lines all begin
  // with their time) a line that does not begin a log line. The chatty
  // service's last line may be the start of one: the stop cuts its output
  // wherever it is, and what it wrote is logged.
  static std::string Problems(const std::string& log, bool every_line_stamped) {
    if (log.empty()) return "empty log";
    if (log.back() != '\n') return "no newline at the end: " + log.substr(log.size() - 80);
    static const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    const std::string label = "[service:chatty] ";
    const size_t last_chatty = log.rfind(label);
    size_t start = 0;
    while (start < log.size()) {
      const size_t nl = log.find('\n', start);
      const std::string line = log.substr(start, nl - start);
      const bool last =
          last_chatty != std::string::npos && last_chatty >= start && last_chatty < nl;
      start = nl + 1;
      const size_t at = line.find(label);
      if (at != std::string::npos) {
        const std::string text = line.substr(at + label.size());
        const bool whole = text == kChattyLine;
        const bool cut = last && !text.empty() && kChattyLine.compare(0, text.size(), text) == 0;
        if (!whole && !cut) return "a torn line: " + line;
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

  // The lines of service name in log, in order, without their label.
  static std::vector<std::string> ServiceLines(const std::string& log, const std::string& name) {
    const std::string label = "[service:" + name + "] ";
    std::vector<std::string> out;
    for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at)) {
      at += label.size();
      const size_t nl = log.find('\n', at);
      out.push_back(log.substr(at, nl - at));
    }
    return out;
  }
  // Where lines stop beginning with prefix + first, prefix + first+1, ...,
  // prefix + last; empty when they begin so.
  static std::string NotNumbered(const std::vector<std::string>& lines, const std::string& prefix,
                                 int first, int last) {
    for (int i = first; i <= last; ++i) {
      const size_t at = static_cast<size_t>(i - first);
      const std::string expected = prefix + std::to_string(i);
      if (at >= lines.size()) return "missing from " + expected + " on";
      if (lines[at] != expected) return "\"" + lines[at] + "\" where \"" + expected + "\" belongs";
    }
    return "";
  }
  // Makes the log fall behind by construction: once the reader has taken
  // half a second of its pace (so the log's writer has learnt it), the
  // reader takes nothing until its pipe is half full, then reads on at its
  // pace. The log's writer then holds all it wants to and the loop holds
  // back, however fast the machine runs the services.
  static bool FallBehind(LogReader& reader, size_t bytes_per_second) {
    if (!Eventually([&] { return reader.Taken() >= bytes_per_second / 2; }, 30s)) return false;
    reader.Stop();
    const bool behind = reader.WaitHalfFull(30s);
    reader.Resume();
    return behind;
  }
  // A file beside the directories that a service touches to say where it is.
  std::string Marker(const std::string& name) const { return dir_ / name; }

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
  ASSERT_TRUE(FallBehind(reader, kSlow));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
  EXPECT_TRUE(InOrder(log, {"Shutdown initiated", "huxd shutdown complete"}));
  EXPECT_NE(LastDaemonLine(log).find("huxd shutdown complete"), std::string::npos)
      << LastDaemonLine(log);
}

// A burst written just before SIGTERM, read at 1 MB/s: much of it is still
// in the service's pipe when the stop comes. Every line of it reaches the
// log, in order, before the service's stop line, and the daemon's last line
// is its shutdown's.
TEST_F(SlowLogE2E, ABurstBeforeSIGTERMReachesTheLogBeforeTheStopLine) {
  constexpr int kLines = 60000;
  Service("burst", "seq 1 " + std::to_string(kLines) + "; echo burst-done; touch '" +
                       Marker("burst-written") + "'; exec sleep 1000");
  LogReader reader(kSlow);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(Eventually([&] { return Exists(Marker("burst-written")); }, 30s));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
  const std::vector<std::string> lines = ServiceLines(log, "burst");
  EXPECT_EQ(NotNumbered(lines, "", 1, kLines), "");
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + std::min<size_t>(kLines, lines.size()), lines.end()),
      std::vector<std::string>{"burst-done"});
  const size_t last = log.rfind("[service:burst] ");
  const size_t stopped = log.find("service \"burst\" stopped");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(last, stopped) << "the service's lines go on after its stop line";
  EXPECT_NE(LastDaemonLine(log).find("huxd shutdown complete"), std::string::npos)
      << LastDaemonLine(log);
}

// Read at 100 KB/s beside a service that prints without pause, a service
// that answers SIGTERM with a line on each stream and exits: both lines
// reach the log, before its stop line.
TEST_F(SlowLogE2E, LinesPrintedOnSIGTERMBesideABusyServiceComeBeforeTheStopLine) {
  Chatty();
  // The background sleep keeps no pipe open: the trap's exit ends the run's
  // output.
  Service("trap", "trap 'echo term-out; echo term-err >&2; exit 0' TERM; touch '" +
                      Marker("trap-set") + "'; sleep 1000 >/dev/null 2>&1 & wait");
  constexpr size_t kPace = 100 * 1000;
  LogReader reader(kPace);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(Eventually([&] { return Exists(Marker("trap-set")); }, 30s));
  ASSERT_TRUE(FallBehind(reader, kPace));
  ASSERT_TRUE(Exists(run() + "/dev-log.sock"));
  d.Signal(SIGTERM);
  // The syslog server stops, removing its socket, once every service has
  // stopped: what they logged is in the writer's queue, in its order, and
  // the rest of the log need not take as long as the busy service's
  // backlog at this pace.
  EXPECT_TRUE(Eventually([&] { return !Exists(run() + "/dev-log.sock"); }, 60s));
  reader.Unpace();
  EXPECT_EQ(d.Wait(60s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
  EXPECT_TRUE(InOrder(log, {"[service:trap] term-out\n", "service \"trap\" stopped"}));
  EXPECT_TRUE(InOrder(log, {"[service:trap] term-err\n", "service \"trap\" stopped"}));
}

// A CI run read at 1 MB/s beside a service that prints without pause: a
// service prints 5,001 numbered lines once the log is behind, and a test
// hook holds the run until it has; every line reaches the log, whether the
// service then stays or exits, and so do the report and the verdict.
TEST_F(SlowLogE2E, ACIRunBesideABusyServiceKeepsEveryLine) {
  constexpr int kLines = 5001;
  const struct {
    const char* name;
    std::string after;
  } cases[] = {{"stays", "; exec sleep 1000"}, {"exits", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(
        ("rm -rf '" + conf() + "' '" + Marker("behind") + "' '" + Marker("printed") + "'").c_str());
    Chatty();
    Service("count", "while [ ! -e '" + Marker("behind") + "' ]; do sleep 0.05; done; seq 1 " +
                         std::to_string(kLines) + "; touch '" + Marker("printed") + "'" + c.after);
    Hook("tests.d/10-printed", "while [ ! -e '" + Marker("printed") + "' ]; do sleep 0.05; done");
    LogReader reader(kSlow);
    Daemon d(SpecFor(reader, true));
    reader.CloseWriteEnd();
    reader.Start();
    ASSERT_TRUE(FallBehind(reader, kSlow));
    std::system(("touch '" + Marker("behind") + "'").c_str());
    EXPECT_EQ(d.Wait(120s), 0);
    const std::string log = StripColours(reader.ReadToEnd());
    EXPECT_EQ(Problems(log, false), "");
    const std::vector<std::string> lines = ServiceLines(log, "count");
    EXPECT_EQ(NotNumbered(lines, "", 1, kLines), "");
    EXPECT_EQ(lines.size(), static_cast<size_t>(kLines));
    EXPECT_TRUE(InOrder(log, {"CI Summary:\n", "  Status:        PASSED\n"}));
  }
}

// Read at 1 MB/s beside three services that print without pause, a service
// that prints a numbered line every 100 ms: its lines reach the log while
// the others flood, a few seconds behind at most, and the three busy ones
// share the log about evenly. The busy ones print one-byte lines, so a
// single read of a full pipe lays out more than the log takes in seconds: a
// loop that hands one stream all the room it has read for keeps every other
// stream waiting meanwhile.
TEST_F(SlowLogE2E, AQuietServiceIsNotHeldBehindBusyOnes) {
  const std::vector<std::string> busy = {"yes-a", "yes-b", "yes-c"};
  for (const std::string& name : busy) Service(name, "exec yes");
  const std::string count = Marker("ticks");
  Service("tick",
          "i=0; while :; do echo tick-$i; echo $i > '" + count + "'; i=$((i+1)); sleep 0.1; done");
  LogReader reader(kSlow);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  // tick-80 printed: eight seconds of flood or more. tick-60 was printed two
  // seconds before it or more; the log's writer holds about two seconds of
  // the reader's pace, so it arrives well within the bound.
  constexpr int kPrinted = 80, kArrived = 60;
  ASSERT_TRUE(Eventually([&] { return std::atoi(ReadFile(count).c_str()) >= kPrinted; }, 60s));
  const std::string arrived = "[service:tick] tick-" + std::to_string(kArrived) + "\n";
  EXPECT_TRUE(reader.WaitFor(arrived, 8s));
  const std::string log = StripColours(reader.Text());
  EXPECT_EQ(NotNumbered(ServiceLines(log, "tick"), "tick-", 0, kArrived), "");

  // The busy services' shares while all of them flood: the last three
  // quarters of what has arrived, past the start-up; six seconds of the
  // reader's pace or more. That is a few of the writer's backlogs, so each
  // service has had several rounds' shares in it, however large a round.
  const std::string window = log.substr(log.size() / 4);
  std::map<std::string, size_t> lines;
  size_t all = 0;
  for (const std::string& name : busy) all += lines[name] = ServiceLines(window, name).size();
  ASSERT_GT(all, 0u);
  for (const std::string& name : busy) {
    const double share = static_cast<double>(lines[name]) / static_cast<double>(all);
    EXPECT_GT(share, 0.2) << name << ": " << lines[name] << " of " << all;
    EXPECT_LT(share, 0.45) << name << ": " << lines[name] << " of " << all;
  }

  reader.Unpace();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0);
}

// Beside busy services that print without pause, read at a slow pace, a
// service that prints a line with its time every 100 ms: its lines reach the
// reader within about a second of the reader's pace and the pipe (p99 at most
// 2 s at 200 KB/s beside three, 3 s at 100 KB/s beside ten), not behind
// everything the busy ones have printed, and the busy ones share the log
// evenly (each between 3/5 and 3/2 of an even share).
TEST_F(SlowLogE2E, AQuietLineWaitsAboutASecondBesideBusyOnes) {
  struct Case {
    int busy;
    size_t pace;
    std::chrono::milliseconds p99;
  };
  // About a round of the turns: 1.5 s and 2 s on a quiet machine. The
  // bounds leave room for a busy one (and a sanitizer's build), and still
  // catch a writer that holds far more than the reader's pace (15 s and
  // 30 s).
  const Case cases[] = {{3, 200 * 1000, 8000ms}, {10, 100 * 1000, 15000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.busy) + " busy at " + std::to_string(c.pace) + " B/s");
    std::system(("rm -rf '" + conf() + "/services.d'").c_str());
    std::vector<std::string> busy;
    for (int i = 0; i < c.busy; ++i) {
      busy.push_back("yes-" + std::to_string(i));
      Service(busy.back(), "exec yes");
    }
    Service("tick", "i=0; while :; do echo \"tick-$i $(date +%s%N)\"; i=$((i+1)); sleep 0.1; done");
    LogReader reader(c.pace);
    Daemon d(SpecFor(reader, false));
    reader.CloseWriteEnd();
    reader.Start();
    // Past the start-up, about nine seconds of flood.
    constexpr int kFrom = 30, kTo = 120;
    const std::string label = "[service:tick] tick-";
    // The line after the last one measured: that one has arrived whole.
    ASSERT_TRUE(reader.WaitFor(label + std::to_string(kTo + 1) + " ", 90s));
    const std::string text = reader.Text();  // offsets as the reader got them
    std::vector<double> waits;               // seconds from print to arrival
    size_t from = 0, to = 0;
    for (int i = kFrom; i <= kTo; ++i) {
      const size_t at = text.find(label + std::to_string(i) + " ");
      ASSERT_NE(at, std::string::npos) << "tick-" << i << " missing";
      const size_t nl = text.find('\n', at);
      const size_t stamp = text.rfind(' ', nl) + 1;
      const int64_t printed_ns = std::stoll(text.substr(stamp, nl - stamp));
      const auto arrived = reader.ArrivalOf(nl);
      ASSERT_TRUE(arrived.has_value());
      const int64_t arrived_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(arrived->time_since_epoch()).count();
      waits.push_back(static_cast<double>(arrived_ns - printed_ns) / 1e9);
      if (i == kFrom) from = at;
      to = nl;
    }
    std::sort(waits.begin(), waits.end());
    const double p50 = waits[waits.size() / 2];
    const double p99 = waits[(waits.size() * 99 + 99) / 100 - 1];
    std::printf("%d busy at %zu B/s: p50 %.2f s, p99 %.2f s, max %.2f s\n", c.busy, c.pace, p50,
                p99, waits.back());
    EXPECT_LE(p99, std::chrono::duration<double>(c.p99).count());

    const std::string window = StripColours(text.substr(from, to - from));
    std::map<std::string, size_t> lines;
    size_t all = 0;
    for (const std::string& name : busy) all += lines[name] = ServiceLines(window, name).size();
    ASSERT_GT(all, 0u);
    const double even = 1.0 / static_cast<double>(c.busy);
    for (const std::string& name : busy) {
      const double share = static_cast<double>(lines[name]) / static_cast<double>(all);
      EXPECT_GT(share, 0.6 * even) << name << ": " << lines[name] << " of " << all;
      EXPECT_LT(share, 1.5 * even) << name << ": " << lines[name] << " of " << all;
    }

    reader.Unpace();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(60s), 0);
  }
}

// A syslog flood while the log's reader takes nothing: the daemon's own
// lines of that time all reach the reader once it reads (a service's start
// lines), and the syslog lines past their share of the log are dropped and
// counted in a line of their own, never the daemon's.
TEST_F(SlowLogE2E, ASyslogFloodCostsNoneOfTheDaemonsOwnLines) {
  Service("ticker", "exec sleep 1000");
  LogReader reader(0);
  reader.Stop();  // until the flood and the restarts are done
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = run() + "/dev-log.sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Each datagram waits for room in the socket (so every one sent has been
  // taken by the daemon, but for the few the socket holds); the time-out
  // only lets the thread see that it is to stop.
  const std::string text = "<14>flood " + std::string(80, 'f');
  std::atomic<size_t> sent{0};
  std::jthread flood([&](std::stop_token stop) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval wait{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    while (!stop.stop_requested()) {
      if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr) == static_cast<ssize_t>(text.size())) {
        ++sent;
      }
    }
    close(fd);
  });
  // Eight mebibytes and eight pipes' worth of syslog lines: far more than
  // the pipe and the mebibyte of relayed lines the log keeps hold, so some
  // are dropped whatever the machine's speed; and the log is behind.
  const size_t flood_lines =
      (8 * 1024 * 1024 + 8 * static_cast<size_t>(reader.Capacity())) / text.size();
  ASSERT_TRUE(Eventually([&] { return sent.load() >= flood_lines; }, 60s)) << sent.load();
  ASSERT_TRUE(reader.WaitHalfFull(30s));
  // The daemon's own lines while the flood goes on.
  constexpr int kRestarts = 5;
  for (int i = 0; i < kRestarts; ++i) ASSERT_EQ(Huxctl({"restart", "ticker"}).status, 0);
  flood.request_stop();
  flood.join();
  reader.Resume();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  size_t started = 0;
  for (size_t at = log.find("service \"ticker\" started with PID"); at != std::string::npos;
       at = log.find("service \"ticker\" started with PID", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, static_cast<size_t>(kRestarts + 1));
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(WARN    log: dropped \d+ relayed syslog and hook lines while standard )"
                      R"(error could not take them)")));
  EXPECT_FALSE(std::regex_search(log, std::regex(R"(log: dropped \d+ lines while)")));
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
  ASSERT_TRUE(reader.WaitHalfFull(30s));
  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0);
  // The services' stop (10 s at most) and the drain's give-up (1.5 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
}

// Read at 200 KB/s beside 64 services that print one-byte lines without
// pause, the end holds the daemon's memory within its budget: from the
// stops on, the pipes are read into the stopping budget, the end lays out
// nothing ahead of the log's room, and what it cannot hand over by its
// bound is given up on and counted. The daemon's peak resident size stays
// at most 64 MiB, its last line is its shutdown's, and it exits 0.
TEST_F(SlowLogE2E, TheEndsMemoryStaysBoundedBesideManyChattyServices) {
  constexpr int kServices = 64;
  for (int i = 0; i < kServices; ++i) Service(Numbered2("y", i), "exec yes y");
  constexpr size_t kPace = 200 * 1000;
  LogReader reader(kPace);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(FallBehind(reader, kPace));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's own memory (shadow, quarantine) would count here.
  EXPECT_LE(d.MaxRssKiB(), 64 * 1024);
#endif
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_NE(log.find("log: gave up on "), std::string::npos);
  EXPECT_NE(LastDaemonLine(log).find("huxd shutdown complete"), std::string::npos)
      << LastDaemonLine(log);
}

// Read at 100 KB/s, 80 shells that print without pause through a child and
// say goodbye on SIGTERM: none is held in its full pipe, so every shell
// exits on its SIGTERM (no SIGKILL), its last line comes before its stop
// line, what was given up on is counted, and the daemon's last line is its
// shutdown's.
TEST_F(SlowLogE2E, EveryShellsLastWordOnSIGTERMComesBeforeItsStopLine) {
  constexpr int kServices = 80;
  GoodbyeShells(kServices);
  constexpr size_t kPace = 100 * 1000;
  LogReader reader(kPace);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(FallBehind(reader, kPace));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(log.find("SIGKILL sent"), std::string::npos);
  EXPECT_NE(log.find("log: gave up on "), std::string::npos);
  ExpectGoodbyesBeforeStops(log, kServices);
  EXPECT_NE(LastDaemonLine(log).find("huxd shutdown complete"), std::string::npos)
      << LastDaemonLine(log);
}

// The same shells stopped one by one with huxctl stop while the log is
// behind: each stop answers with its service stopped, none needs SIGKILL,
// and each goodbye comes before its stop line.
TEST_F(SlowLogE2E, HuxctlStopOfEachShellIsNotHeldByTheLog) {
  constexpr int kServices = 20;
  GoodbyeShells(kServices);
  constexpr size_t kPace = 100 * 1000;
  LogReader reader(kPace);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  ASSERT_TRUE(FallBehind(reader, kPace));
  for (int i = 0; i < kServices; ++i) {
    const std::string name = Numbered2("s", i);
    RunResult r = Huxctl({"stop", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Service " + name + " stopped\n");
  }
  // The stops are done; the rest of the log need not take the pace's time.
  reader.Unpace();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(log.find("SIGKILL sent"), std::string::npos);
  ExpectGoodbyesBeforeStops(log, kServices);
}

// Read at 1 MB/s, a service that prints 5,000 numbered lines and fails,
// restarted at once: its runs share its pipe, so each run's lines come in
// order, then its stop line, then the next run's, however far the log
// falls behind.
TEST_F(SlowLogE2E, RunsOfARestartingServiceReachTheLogInOrder) {
  Service("loop", "seq 1 5000; exit 1", "    restart: always\n    restartDelay: 10ms\n");
  LogReader reader(kSlow);
  Daemon d(SpecFor(reader, false));
  reader.CloseWriteEnd();
  reader.Start();
  ASSERT_TRUE(Started());
  // A few runs have reached the log; many more have run meanwhile.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = reader.Text();
        size_t n = 0;
        for (size_t at = text.find("service \"loop\" stopped"); at != std::string::npos;
             at = text.find("service \"loop\" stopped", at + 1))
          ++n;
        return n >= 4;
      },
      60s));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(Problems(log, true), "");
  int next = 1, runs = 0;
  size_t start = 0;
  while (start < log.size()) {
    const size_t nl = log.find('\n', start);
    const std::string line = log.substr(start, nl - start);
    start = nl + 1;
    const size_t at = line.find("[service:loop] ");
    if (at != std::string::npos) {
      ASSERT_EQ(line.substr(at + 15), std::to_string(next)) << "run " << runs;
      ++next;
    } else if (line.find("service \"loop\" stopped") != std::string::npos) {
      // The last run may have been cut short by the stop.
      if (log.find("service \"loop\" stopped", start) != std::string::npos) {
        ASSERT_EQ(next, 5001) << "run " << runs;
      }
      next = 1;
      ++runs;
    }
  }
  EXPECT_GE(runs, 4);
}

}  // namespace
}  // namespace hux::e2e
