// A daemon whose log's reader stops reading (a stalled log driver, a paused
// pipeline): it still restarts, answers stops, and shuts down within its
// bound; once the reader reads again, every line a child printed arrives,
// in order and whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "huxctl_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kChattyLines = 50000;

class StalledLogE2E : public HuxctlLiveE2E {
 protected:
  // The daemon's standard output and error go into a pipe that nobody reads
  // until the checks are done; then, when reader_resumes, it is read to its
  // end and the daemon's log is returned.
  std::string SuperviseWithAStalledLog(bool reader_resumes) {
    Service("chatty", "i=0; while [ $i -lt " + std::to_string(kChattyLines) +
                          " ]; do echo \"chatty $i padding padding padding padding padding\"; "
                          "i=$((i+1)); done; echo chatty done; exec sleep 300");
    Service("crasher", "sleep 0.2; exit 1",
            "    restart: always\n    restartDelay: 100ms\n    restartDelayMax: 200ms\n");
    Service("idle", "exec sleep 300");

    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFdPair pipe{fds[0], fds[1]};
    // The reader, when it resumes, reads until every writer is gone: it is
    // joined after the daemon, which kills whatever is left at the end.
    std::jthread reader;
    Daemon::Spec spec = Spec();
    spec.output_fd = pipe.w;
    Daemon d(spec);
    close(pipe.w);
    pipe.w = -1;

    // Start-up is not held by the log: the API answers while the pipe is
    // full.
    const int capacity = fcntl(pipe.r, F_GETPIPE_SZ);
    EXPECT_TRUE(Eventually([&] { return Unread(pipe.r) >= capacity / 2; }, 30s))
        << "the log never filled";
    EXPECT_TRUE(Eventually([&] { return Huxctl({"list-services", "--live"}).status == 0; }, 30s));

    // Exits are recorded and answered by restarts.
    EXPECT_TRUE(Eventually([&] { return Restarts("crasher") >= 3; }, 30s))
        << Huxctl({"show-service", "crasher", "--live"}).out;
    // A stop through the API answers.
    RunResult r = Huxctl({"stop", "idle"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Service idle stopped\n");
    EXPECT_GE(Unread(pipe.r), capacity / 2) << "the log was read meanwhile";

    if (reader_resumes) {
      reader = std::jthread([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(pipe.r, buf, sizeof buf)) > 0) {
          std::lock_guard<std::mutex> l(read_mu_);
          read_.append(buf, static_cast<size_t>(n));
        }
      });
      // Once the last line has come, the daemon is told to stop; not before,
      // since the lines still in a child's pipe at the end are not read.
      EXPECT_TRUE(Eventually([&] { return ReadSoFar("chatty done"); }, 60s));
    }

    // SIGTERM ends the daemon within its bound, cleanly.
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(11s), 0);
    EXPECT_FALSE(Exists(run() + "/huxd.pid"));
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> l(read_mu_);
    return StripColours(read_);
  }

  struct UniqueFdPair {
    int r = -1, w = -1;
    ~UniqueFdPair() {
      if (r >= 0) close(r);
      if (w >= 0) close(w);
    }
  };

  static int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }
  int Restarts(const std::string& name) const {
    std::smatch m;
    const std::string out = Huxctl({"show-service", name, "--live"}).out;
    static const std::regex restarts("Restarts: +([0-9]+)");
    return std::regex_search(out, m, restarts) ? std::stoi(m[1]) : -1;
  }
  // Whether the resumed reader has read text.
  bool ReadSoFar(const std::string& text) const {
    std::lock_guard<std::mutex> l(read_mu_);
    return read_.find(text) != std::string::npos;
  }

  mutable std::mutex read_mu_;
  std::string read_;  // guarded by read_mu_: what the resumed reader read
};

TEST_F(StalledLogE2E, AReaderThatNeverReads) { SuperviseWithAStalledLog(false); }

TEST_F(StalledLogE2E, AReaderThatPausesGetsEveryChildLineInOrder) {
  const std::string log = SuperviseWithAStalledLog(true);
  // Each line of the log starts with its time stamp: none is glued to
  // another. The chatty service's lines are all there, in order.
  const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  int next = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(start, nl - start);
    start = nl + 1;
    ASSERT_TRUE(std::regex_search(line, head)) << "a line that does not start a log line: " << line;
    const size_t at = line.find("[service:chatty] chatty ");
    if (at == std::string::npos || line.find("chatty done") != std::string::npos) continue;
    ASSERT_EQ(line.substr(at), "[service:chatty] chatty " + std::to_string(next) +
                                   " padding padding padding padding padding")
        << line;
    ++next;
  }
  EXPECT_EQ(next, kChattyLines);
}

}  // namespace
}  // namespace hux::e2e
