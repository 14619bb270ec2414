// The fatal exit, in a child process each: the line, the clean-ups and the
// exit code for an allocation failure and for an exception nothing caught;
// an end that cannot write its line; an end reached by a child.
#include "base/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hux {
namespace {

struct Outcome {
  int code = -1;  // -1: not an exit
  std::string err;
};

void UnlinkPath(void* arg) { unlink(static_cast<const char*>(arg)); }

// Forks a child with stderr on stderr_fd, the fatal handlers installed
// (exit code 7) and a clean-up that removes marker, which runs body.
pid_t ForkChild(const std::string& marker, int stderr_fd, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(stderr_fd, STDERR_FILENO);
    InstallFatalHandlers(7);
    AddFatalCleanup(UnlinkPath, const_cast<char*>(marker.c_str()));
    body();
    _exit(0);
  }
  return pid;
}

// The child's exit code once it has exited, within a bound that only a
// fatal end that waits (the fault under test) would reach; then the child
// is killed and the result is empty. -1: it did not exit normally.
std::optional<int> WaitForExit(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  EXPECT_GE(pidfd, 0);
  struct pollfd pfd = {pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, static_cast<int>(bound.count() * 1000));
  } while (ready < 0 && errno == EINTR);
  close(pidfd);
  if (ready != 1) kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (ready != 1) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body as ForkChild does; its standard error is kept.
Outcome RunChild(const std::string& marker, const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ForkChild(marker, fds[1], body);
  close(fds[1]);
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  out.code = WaitForExit(pid).value_or(-2);
  return out;
}

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hux-fatal-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    marker_ = tmpl;
  }
  void TearDown() override { unlink(marker_.c_str()); }
  bool MarkerGone() const { return access(marker_.c_str(), F_OK) != 0; }

  std::string marker_;
};

TEST_F(FatalTest, AllocationFailureEndsWithTheLineAndTheCode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation itself";
#else
  Outcome o = RunChild(marker_, [] {
    // Through a pointer the compiler cannot see through, so that it keeps
    // the allocation.
    void* (*volatile allocate)(size_t) = &::operator new;
    (void)allocate(SIZE_MAX / 4);
  });
  EXPECT_EQ(o.code, 7) << o.err;
  EXPECT_NE(o.err.find("] \x1b[31mFATAL  \x1b[0m out of memory (allocation failed); exiting with "
                       "code 7\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(MarkerGone());
#endif
}

TEST_F(FatalTest, UncaughtExceptionsOfAThread) {
  struct Case {
    std::function<void()> throws;
    std::string line;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "uncaught exception: std::bad_alloc; exiting with code 7"},
      {[] { throw std::runtime_error("boom"); }, "uncaught exception: boom; exiting with code 7"},
      {[] { throw 3; }, "uncaught exception of an unknown type; exiting with code 7"},
  };
  for (const Case& c : cases) {
    SetUp();
    Outcome o = RunChild(marker_, [&] { std::thread(c.throws).join(); });
    EXPECT_EQ(o.code, 7) << o.err;
    EXPECT_NE(o.err.find("FATAL  \x1b[0m " + c.line + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(MarkerGone()) << c.line;
  }
}

TEST_F(FatalTest, RemovedCleanupDoesNotRun) {
  Outcome o = RunChild(marker_, [] {
    RemoveFatalCleanup(0);
    FatalExit("stop");
  });
  EXPECT_EQ(o.code, 7);
  EXPECT_NE(o.err.find("FATAL  \x1b[0m stop; exiting with code 7\n"), std::string::npos) << o.err;
  EXPECT_FALSE(MarkerGone());
}

// A child forked from the process (between fork and exec) that ends so
// exits at once with the code: it must not remove what belongs to its
// parent, such as the pid file, nor write the parent's last line.
TEST_F(FatalTest, AForkedChildExitsAtOnceTouchingNothing) {
  Outcome o = RunChild(marker_, [] {
    const pid_t child = fork();
    if (child == 0) FatalExit("child");
    int status = 0;
    waitpid(child, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  });
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(o.err.find("FATAL"), std::string::npos) << o.err;
  EXPECT_FALSE(MarkerGone());
}

// A child sharing the parent's memory (as spawns are made) that reaches the
// fatal end leaves the parent's state alone: the parent's own fatal end
// still writes its line, runs its clean-ups and exits, rather than take
// itself for a second thread and wait for ever.
TEST_F(FatalTest, AChildSharingTheMemoryLeavesTheParentsEndAlone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a child that shares the memory";
#else
  Outcome o = RunChild(marker_, [] {
    static char stack[64 * 1024];
    const pid_t child = clone([](void*) -> int { FatalExit("shared child"); }, stack + sizeof stack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 7) {
      _exit(99);
    }
    FatalExit("parent");
  });
  EXPECT_EQ(o.code, 7) << o.err;
  EXPECT_EQ(o.err.find("shared child"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("FATAL  \x1b[0m parent; exiting with code 7\n"), std::string::npos) << o.err;
  EXPECT_TRUE(MarkerGone());
#endif
}

// Standard error whose reader never reads and is full: the line is given up
// on (it would block), the clean-ups run and the process exits. The
// descriptor is left blocking, as another holder of it may need it so.
TEST_F(FatalTest, AFullStandardErrorDropsTheLineAndTheEndGoesOn) {
  struct Case {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"stream socket", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int fds[2];
    ASSERT_EQ(
        c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC),
        0);
    const int reader = fds[0], writer = fds[1];
    // Filled to the last byte while non-blocking, then made blocking again.
    const int flags = fcntl(writer, F_GETFL);
    ASSERT_EQ(fcntl(writer, F_SETFL, flags | O_NONBLOCK), 0);
    std::vector<char> filler(4096, '.');
    for (size_t chunk = filler.size(); chunk > 0;) {
      if (write(writer, filler.data(), chunk) < 0) chunk /= 2;
    }
    ASSERT_EQ(fcntl(writer, F_SETFL, flags), 0);
    const pid_t pid = ForkChild(marker_, writer, [] { FatalExit("nobody reads"); });
    close(writer);
    EXPECT_EQ(WaitForExit(pid), std::optional<int>(7));
    EXPECT_TRUE(MarkerGone());
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(reader);
    EXPECT_EQ(got.find("FATAL"), std::string::npos);
  }
}

// The time stamp is the local time, made without a zone lookup.
TEST_F(FatalTest, TheLineCarriesTheLocalTime) {
  const time_t before = time(nullptr);
  Outcome o = RunChild(marker_, [] { FatalExit("when"); });
  const time_t after = time(nullptr);
  ASSERT_EQ(o.code, 7);
  struct tm tm = {};
  ASSERT_NE(strptime(o.err.c_str(), "[%Y-%m-%d %H:%M:%S] ", &tm), nullptr) << o.err;
  tm.tm_isdst = -1;
  const time_t stamp = mktime(&tm);
  EXPECT_GE(stamp, before) << o.err;
  EXPECT_LE(stamp, after) << o.err;
}

}  // namespace
}  // namespace hux
