// The daemon's log on the descriptors a container's standard error may be,
// besides a pipe: a Unix stream socket (a log driver that takes the stream)
// and a terminal (a person at a console), each read slowly. The end of a CI
// run beside a service that prints without pause, its verdict and its exit
// code, reach the reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "normal_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

// The two ends of the daemon's output: the one it writes to, and the test's.
struct Ends {
  int daemon = -1, reader = -1;
};

Ends StreamSocket() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

// The pty's terminal end for the daemon, raw, so that its bytes reach the
// reader (the master) as written.
Ends Terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  const int term = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (term < 0 || tcgetattr(term, &t) != 0) return {};
  cfmakeraw(&t);
  if (tcsetattr(term, TCSANOW, &t) != 0) return {};
  return {term, master};
}

// Reads 8 KiB every 50 ms until every writer is gone (end of file, or EIO
// from a pty's master, whose reads return at most 4 KiB): a log reader that
// ships the stream slowly.
std::string ReadSlowlyToTheEnd(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    for (size_t tick = 0; tick < sizeof buf;) {
      // Bounded, so that a daemon that never ends fails the test instead.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 120000) != 1) return got;
      const ssize_t n = read(fd, buf, sizeof buf - tick);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
      tick += static_cast<size_t>(n);
    }
    // The reader's pace, not a wait for an event.
    std::this_thread::sleep_for(50ms);
  }
}

class LogDescriptorsE2E : public NormalE2E, public ::testing::WithParamInterface<Ends (*)()> {};

// A CI run beside `yes`, read at 160 KB/s through a socket or a terminal:
// the end follows the reader to the report's verdict and the run's last
// line, and the run ends with its exit code. What of the children's output
// the end's bound gives up on is counted before the run's last line, never
// instead of it.
TEST_P(LogDescriptorsE2E, TheCIVerdictReachesASlowReader) {
  Service("chatty", "exec yes 'chatty padding padding padding padding padding padding'");
  const Ends ends = GetParam()();
  ASSERT_GE(ends.daemon, 0);
  ASSERT_GE(ends.reader, 0);
  Daemon::Spec spec = Spec();
  spec.output_fd = ends.daemon;
  spec.env = {{"HUX_CI", "1"}};
  Daemon d(spec);
  close(ends.daemon);
  const std::string log = StripColours(ReadSlowlyToTheEnd(ends.reader));
  close(ends.reader);
  EXPECT_EQ(d.Wait(30s), 0);
  EXPECT_TRUE(InOrder(
      log, {"CI Summary:\n", "  Status:        PASSED\n", "CI mode: huxd shutdown complete"}))
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  // The end's give-ups (the output loop's count per stream, the writer's
  // count) all come before the last line.
  const size_t last = log.rfind("CI mode: huxd shutdown complete");
  const size_t gave_up = log.rfind("log: gave up on ");
  if (gave_up != std::string::npos) {
    EXPECT_LT(gave_up, last) << log.substr(gave_up, 300);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, LogDescriptorsE2E, ::testing::Values(StreamSocket, Terminal),
                         [](const ::testing::TestParamInfo<Ends (*)()>& info) {
                           return info.param == StreamSocket ? "UnixStreamSocket" : "Terminal";
                         });

}  // namespace
}  // namespace hux::e2e
