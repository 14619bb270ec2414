// The log path's bounds, tried with the inputs that users and attackers
// give it: the end of a run has one deadline whatever the reader's pace,
// every count of what was given up on comes before the daemon's last line,
// and neither lines without a newline nor very long lines get past the
// log's one budget.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "huxctl_fixture.h"
#include "log_reader.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

// How often text stands in log.
uint64_t Occurrences(const std::string& log, const std::string& text) {
  uint64_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string Numbered(const char* prefix, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

class LogBoundsE2E : public HuxctlLiveE2E {
 protected:
  // The daemon, with reader as the one reader of its log from now on (at
  // its pace; not at all while it is stopped). The test holds it after the
  // reader: it ends first, so that the reader sees the log's end.
  std::unique_ptr<Daemon> StartDaemon(LogReader& reader) const {
    Daemon::Spec s = Spec();
    s.output_fd = reader.write_end();
    auto d = std::make_unique<Daemon>(s);
    reader.CloseWriteEnd();
    reader.Start();
    return d;
  }
  // SIGTERM to d (and then, once it is sent, then()): the daemon exits
  // cleanly by the end's one deadline. The services end on SIGTERM at once;
  // 5 s for the log and the reserve's few KiB at the reader's pace. Before
  // the one deadline, the slowest reader's end took about 19 s.
  static void ExpectEndsByTheDeadline(
      Daemon& d, const std::function<void()>& then = [] {}) {
    const auto sigterm = std::chrono::steady_clock::now();
    d.Signal(SIGTERM);
    then();
    EXPECT_EQ(d.Wait(120s), 0);
    const auto took = std::chrono::steady_clock::now() - sigterm;
    EXPECT_LT(took, 12s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }
  // A file beside the directories, for a service to say where it is.
  std::string Marker(const std::string& name) const { return dir_ / name; }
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
      if (at != std::string::npos) {
        EXPECT_LT(at, last) << log.substr(at, 200);
      }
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
  const std::unique_ptr<Daemon> d = StartDaemon(reader);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(FallsBehind(reader));
  ExpectEndsByTheDeadline(*d);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_NE(log.find("log: gave up on "), std::string::npos);
  ExpectLastLineLast(log);
}

// A line without a newline of 1 MB on each of 256 services, read as fast
// as the reader can: each stream's line in progress holds at most its share
// of the budget and is delivered cut, with the WARN of a line over the cap,
// and the daemon stays within 64 MiB through its end (256 MiB held before).
TEST_F(LogBoundsE2E, LinesWithoutANewlineStayWithinTheBudget) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr int kServices = 256;
#else
  // A sanitizer's daemon reads 256 MB too slowly for the test's time; its
  // memory is not checked there, and 32 streams still share the budget.
  constexpr int kServices = 32;
#endif
  for (int i = 0; i < kServices; ++i) {
    Service(Numbered("z", i), "head -c 1000000 /dev/zero | tr '\\0' x; exec sleep 1000");
  }
  LogReader reader(0);
  const std::unique_ptr<Daemon> d = StartDaemon(reader);
  ASSERT_TRUE(Started());
  // Every service's first line has been cut, so each has held its share.
  for (int i = 0; i < kServices; ++i) {
    const std::string warn = "process service:" + Numbered("z", i) + ": stdout line exceeded ";
    ASSERT_TRUE(reader.WaitFor(warn, 60s)) << warn;
  }
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(120s), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's own memory (shadow, quarantine) would count here.
  EXPECT_LE(d->MaxRssKiB(), 64 * 1024);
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
  // The reader takes nothing until the stop, so the log is behind by then
  // however slowly a busy machine lets the daemon write; from the stop on it
  // reads at 100 KB/s.
  LogReader reader(100 * 1000);
  reader.Stop();
  const std::unique_ptr<Daemon> d = StartDaemon(reader);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(Eventually([&] { return reader.Unread() >= reader.Capacity() / 2; }, 60s));
  ExpectEndsByTheDeadline(*d, [&] { reader.Resume(); });
  const std::string log = StripColours(reader.ReadToEnd());
  ExpectLastLineLast(log);
  // What the end keeps of a stream is cut at a few KiB.
  EXPECT_NE(log.find("stdout line exceeded 4096 bytes, truncated"), std::string::npos);
}

// 20 services whose runs print 50 lines and exit, restarted every 100 ms,
// beside 3 services that print without pause, the log read at 100 KB/s only
// from the stop on: every line a run wrote is logged or counted (but for
// the runs that the stop cuts), the end counts what it gives up on in one
// line per stream whatever the number of runs, and the daemon ends by its
// deadline.
TEST_F(LogBoundsE2E, ARestartStormIsLoggedOrCountedInOneLinePerStream) {
  constexpr int kStorm = 20, kLines = 50;
  for (int i = 0; i < kStorm; ++i) {
    const std::string name = Numbered("r", i);
    Service(name,
            "echo r >> '" + Marker("runs-" + name) + "'; seq -f '" + name + "-%g' 1 " +
                std::to_string(kLines),
            "    restart: always\n    restartDelay: 100ms\n    restartDelayMax: 100ms\n");
  }
  for (int i = 0; i < 3; ++i) Service(Numbered("y", i), "exec yes y");
  // The reader takes nothing until the end: the runs wait in the pipes and
  // in the loop, and the end gives up on most of them.
  LogReader reader(100 * 1000);
  reader.Stop();
  const std::unique_ptr<Daemon> d = StartDaemon(reader);
  // Ten runs of the last service: the storm is on.
  const std::string last_runs = Marker("runs-" + Numbered("r", kStorm - 1));
  ASSERT_TRUE(Eventually([&] { return ReadFile(last_runs).size() >= 20; }, 60s));
  ExpectEndsByTheDeadline(*d, [&] { reader.Resume(); });
  const std::string log = StripColours(reader.ReadToEnd());
  ExpectLastLineLast(log);
  uint64_t written = 0, logged = 0, counted = 0;
  for (int i = 0; i < kStorm; ++i) {
    const std::string name = Numbered("r", i);
    const std::string runs = ReadFile(Marker("runs-" + name));
    written += static_cast<uint64_t>(std::count(runs.begin(), runs.end(), '\n')) * kLines;
    const std::string label = "[service:" + name + "] " + name + "-";
    logged += Occurrences(log, label);
    EXPECT_LE(Occurrences(log, " service:" + name + " stdout at the end"), 1u) << name;
    // A run given up on wholly is folded into that count, its stopped line
    // with it: a stopped line follows a line of its run, but for the run
    // that the stop cut before its first line.
    const std::string stopped = "service \"" + name + "\" stopped";
    int bare_stops = 0;
    for (size_t at = log.find(stopped), after = 0; at != std::string::npos;
         after = at, at = log.find(stopped, at + 1)) {
      const size_t line = log.find(label, after);
      if (line == std::string::npos || line > at) ++bare_stops;
    }
    EXPECT_LE(bare_stops, 1) << name;
  }
  // Every count of lines given up on or dropped, whoever's.
  for (const char* count : {"log: gave up on ", "log: dropped "}) {
    for (size_t at = log.find(count); at != std::string::npos; at = log.find(count, at + 1)) {
      counted += std::stoull(log.substr(at + std::strlen(count)));
    }
  }
  EXPECT_GE(logged + counted + kStorm * kLines, written)
      << logged << " logged, " << counted << " counted of " << written;
}

// The daemon's CPU time so far, in clock ticks (user and system).
long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state (field 3) ... utime (14) and stime (15).
  std::vector<std::string> fields;
  for (size_t at = paren + 2; at < stat.size();) {
    const size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

// A service that writes 20 lines of 80 bytes every 10 ms and says LASTWORD
// on SIGTERM, while the log's reader has stopped reading: its stop is not
// held by the log (its pipes are read whatever the log's room), so it
// answers within 2 s without SIGKILL, and once the reader reads again
// LASTWORD is there, before the stopped line.
TEST_F(LogBoundsE2E, AStalledReaderHoldsNoStop) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  // The app touches its marker after each write that went through.
  const std::string marker = Marker("wrote");
  Write("app.py",
        "import os, signal, sys, time\n"
        "def term(*a):\n"
        "    sys.stdout.write('LASTWORD\\n'); sys.stdout.flush(); sys.exit(0)\n"
        "signal.signal(signal.SIGTERM, term)\n"
        "line = 'x' * 79 + '\\n'\n"
        "while True:\n"
        "    sys.stdout.write(line * 20); sys.stdout.flush(); time.sleep(0.01)\n"
        "    open('" +
            marker + "', 'w').close()\n",
        0644);
  Service("py", "exec /usr/bin/python3 -u '" + conf() + "/app.py'");
  LogReader reader(0);
  reader.Stop();  // from the start: the writer holds only its floor
  const std::unique_ptr<Daemon> d = StartDaemon(reader);
  ASSERT_TRUE(Started());
  // The app is held in a write: the log's writer, the loop and the pipe
  // are full.
  ASSERT_TRUE(Eventually(
      [&] {
        struct stat st;
        return stat(marker.c_str(), &st) == 0 && time(nullptr) - st.st_mtime >= 2;
      },
      60s));
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Huxctl({"stop", "py"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service py stopped\n");
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  reader.Resume();
  ASSERT_TRUE(reader.WaitFor("service \"py\" stopped", 60s));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_EQ(log.find("SIGKILL"), std::string::npos);
  EXPECT_TRUE(InOrder(log, {"[service:py] LASTWORD\n", "service \"py\" stopped"}));
  ExpectLastLineLast(log);
}

// A service that leaves a child writing without pause in a session of its
// own, stopped with huxctl stop, read at 100 KB/s: the stop's mark ends once
// the run's group has ended and its output has been read, and then the
// child's lines are under the log's back-pressure again: in the 10 s after
// the stop the daemon uses at most 5 % of a core and gives up on no line.
// The child's lines follow the run's stop line, under the service's name.
TEST_F(LogBoundsE2E, TheStopsMarkEndsWithItsGroup) {
  const std::string pid_file = Marker("orphan.pid");
  Service("esc",
          "setsid sh -c 'echo $$ > " + pid_file + "; exec yes orphan-line' & exec sleep 1000");
  LogReader reader(100 * 1000);
  const std::unique_ptr<Daemon> d = StartDaemon(reader);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(Eventually([&] { return ReadFile(pid_file).size() > 1; }, 30s));
  const pid_t orphan = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
  // The orphan is ours to end, whatever the test finds.
  struct Kill {
    pid_t pid;
    ~Kill() { kill(pid, SIGKILL); }
  } kill_orphan{orphan};
  ASSERT_TRUE(FallsBehind(reader));
  RunResult r = Huxctl({"stop", "esc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service esc stopped\n");
  const size_t after_stop = reader.Taken();
  // Ten seconds of the daemon's CPU time, from a second after the stop.
  ASSERT_FALSE(reader.WaitFor("no such line", 1s));
  const long ticks_before = CpuTicks(d->pid());
  const auto window_start = std::chrono::steady_clock::now();
  ASSERT_FALSE(reader.WaitFor("no such line", 10s));
  const long ticks = CpuTicks(d->pid()) - ticks_before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  const double share =
      static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  EXPECT_LE(share, 0.05) << ticks << " ticks in " << seconds << " s";
  const std::string since = StripColours(reader.Text().substr(after_stop));
  EXPECT_EQ(since.find("log: gave up on "), std::string::npos);
  kill(orphan, SIGKILL);
  // The rest of the log, at once: the run's lines, its stop line, and the
  // orphan's lines after them.
  reader.Unpace();
  ASSERT_TRUE(reader.WaitFor("service \"esc\" stopped", 60s));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(120s), 0);
  const std::string log = StripColours(reader.ReadToEnd());
  EXPECT_TRUE(InOrder(log, {"service \"esc\" stopped", "[service:esc] orphan-line"}));
}

}  // namespace
}  // namespace hux::e2e
