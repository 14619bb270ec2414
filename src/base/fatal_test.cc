// The fatal exit, in a child process each: the line, the clean-ups and the
// exit code for an allocation failure and for an exception nothing caught.
#include "base/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace hux {
namespace {

struct Outcome {
  int code = -1;  // -1: not an exit
  std::string err;
};

void UnlinkPath(void* arg) { unlink(static_cast<const char*>(arg)); }

// Runs body in a forked child with the fatal handlers installed (exit code
// 7) and a clean-up that removes marker; its standard error is kept.
Outcome RunChild(const std::string& marker, const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    InstallFatalHandlers(7);
    AddFatalCleanup(UnlinkPath, const_cast<char*>(marker.c_str()));
    body();
    _exit(0);
  }
  close(fds[1]);
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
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
      {[] { throw std::bad_alloc(); },
       "out of memory (uncaught std::bad_alloc); exiting with code 7"},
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
// must not remove what belongs to its parent, such as the pid file.
TEST_F(FatalTest, AForkedChildRunsNoCleanup) {
  Outcome o = RunChild(marker_, [] {
    const pid_t child = fork();
    if (child == 0) FatalExit("child");
    int status = 0;
    waitpid(child, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  });
  EXPECT_EQ(o.code, 7);
  EXPECT_NE(o.err.find("FATAL  \x1b[0m child; exiting with code 7\n"), std::string::npos) << o.err;
  EXPECT_FALSE(MarkerGone());
}

}  // namespace
}  // namespace hux
