// The built huxd in pass-through mode, with signals and a terminal. Runs in a
// PID namespace of its own (tests/support/isolated_main.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "process.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

TEST(HuxdPassThroughE2E, TerminationSignalsReachTheChild) {
  struct Case {
    int sig;
    int status;
    const char* said;
  };
  const Case cases[] = {{SIGTERM, 42, "got-TERM\n"},
                        {SIGINT, 43, "got-INT\n"},
                        {SIGHUP, 44, "got-HUP\n"},
                        {SIGQUIT, 45, "got-QUIT\n"}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string script =
        "for s in TERM:42 INT:43 HUP:44 QUIT:45; do "
        "trap \"echo got-${s%:*}; exit ${s#*:}\" ${s%:*}; done; "
        "sleep 20 >/dev/null 2>&1 & touch " +
        (dir / "ready") + "; wait $!; exit 99";
    RunResult r = RunProgram({.args = {"--", "sh", "-c", script},
                              .env = {{"HUX_DISABLE_ENTRYPOINT", "1"}},
                              .on_start = [&](pid_t pid) {
                                if (Eventually([&] { return Exists(dir / "ready"); })) {
                                  kill(pid, c.sig);
                                }
                              }});
    // The trap's status, not the sleep's end (99, 20 s on) nor the run's
    // bound: the signal reached the child while it slept.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << strsignal(c.sig) << " " << r.err;
    EXPECT_EQ(r.out, c.said);
  }
}

// Reads from the terminal's master side until want appears or the time is up.
bool ReadUntil(int master, const std::string& want, std::string* seen,
               std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (seen->find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return seen->find(want) != std::string::npos;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// An interactive child under a terminal: huxd hands the terminal's
// foreground to it (else the shell's read would stop it with SIGTTIN and
// huxd would wait forever) and takes it back afterwards.
TEST(HuxdPassThroughE2E, HandsTheTerminalToTheChild) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);

  // A session leader on the terminal runs huxd in its own (foreground) group
  // and then reports whether its group has the foreground again.
  std::string inner = "read x; echo \"got:$x\"";
  std::string outer = "'" + HuxdPath() + "' -- sh -c '" + inner +
                      "'; echo \"rc=$?\"; set -- $(cat /proc/$$/stat); "
                      "if [ \"$5\" = \"$8\" ]; then echo fg-back; else echo fg-lost; fi";
  std::vector<std::string> env_s = MergedEnv({{"HUX_DISABLE_ENTRYPOINT", "1"}});
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", outer.c_str(), nullptr};

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    setsid();
    int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) _exit(120);
    ioctl(fd, TIOCSCTTY, 0);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    execve("/bin/sh", const_cast<char**>(argv), envp.data());
    _exit(121);
  }
  std::string seen;
  // The shell may read before or after huxd hands over the terminal; either
  // way the line is buffered for it.
  ASSERT_EQ(write(master, "hello\n", 6), 6);
  bool done = ReadUntil(master, "fg-", &seen, 10s) && ReadUntil(master, "\n", &seen, 2s);
  if (!done) kill(-pid, SIGKILL);
  siginfo_t si;
  waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(done) << "terminal output: " << seen;
  EXPECT_NE(seen.find("got:hello"), std::string::npos) << seen;
  EXPECT_NE(seen.find("rc=0"), std::string::npos) << seen;
  EXPECT_NE(seen.find("fg-back"), std::string::npos) << seen;
}

}  // namespace
}  // namespace hux::e2e
