// gtest main for tests that reap any child (wait4(-1)) or signal process
// groups. Each test process re-executes itself as PID 1 of a fresh PID
// namespace (unshare --pid --fork --mount-proc), so a stray group signal or a
// reap of a foreign child can never touch the test runner. Where namespaces
// are not available the cases skip. Before any case runs, the process takes
// the daemon's signal discipline (BlockProcessSignals), so that every thread
// a case starts inherits it, as in the daemon.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/signal_hub.h"

namespace {

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

bool UnshareWorks() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "true", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // InitGoogleTest consumes the gtest flags, so ask before it runs.
  const bool listing = ListingOnly(argc, argv);
  const char* inside = std::getenv("HUX_TEST_ISOLATED");
  if (!listing && (inside == nullptr || std::strcmp(inside, "1") != 0)) {
    if (UnshareWorks()) {
      setenv("HUX_TEST_ISOLATED", "1", 1);
      std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--pid"),
                                 const_cast<char*>("--fork"), const_cast<char*>("--mount-proc")};
      std::string self = "/proc/self/exe";
      char buf[4096];
      ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n > 0) self.assign(buf, static_cast<size_t>(n));
      args.push_back(self.data());
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execvp("unshare", args.data());
      return 1;
    }
    setenv("HUX_TEST_ISOLATED", "0", 1);
  }
  hux::BlockProcessSignals();
  testing::InitGoogleTest(&argc, argv);
  const char* now = std::getenv("HUX_TEST_ISOLATED");
  if (!listing && (now == nullptr || std::strcmp(now, "1") != 0)) {
    GTEST_FLAG_SET(filter, "-*");
    std::fprintf(stderr, "PID namespaces are not available here: skipping isolated tests\n");
  }
  return RUN_ALL_TESTS();
}
