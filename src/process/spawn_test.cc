#include "process/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "process/fd_limit.h"
#include "support/temp_dir.h"

namespace hux::process {
namespace {

// Runs spec with its standard output captured; returns the output and sets
// *status to the wait status.
std::string RunCaptured(ChildSpec spec, int* status) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  spec.stdin_fd = devnull.Get();
  spec.stdout_fd = w.Get();
  if (spec.stderr_fd < 0) spec.stderr_fd = w.Get();
  Result<pid_t> pid = StartChild(spec);
  EXPECT_TRUE(pid.ok()) << pid.error().Text();
  w.Reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(r.Get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (pid.ok()) {
    EXPECT_EQ(waitpid(*pid, status, 0), *pid);
  }
  return out;
}

std::string StatusField(const std::string& status, const std::string& name) {
  size_t p = status.find("\n" + name + ":");
  if (p == std::string::npos) return "?";
  p += name.size() + 2;
  size_t e = status.find('\n', p);
  std::string v = status.substr(p, e - p);
  while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// The text of /proc/<pid>/status.
std::string ReadStatus(pid_t pid) {
  UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[4096];
  ssize_t n;
  while (fd.Valid() && (n = read(fd.Get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(StartChildTest, ChildGetsCleanSignalsGroupAndCredential) {
  // Give the parent what a child must not inherit: supplementary groups, a
  // blocked signal, ignored and caught signals.
  gid_t groups[] = {4, 27};
  ASSERT_EQ(setgroups(2, groups), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGHUP, [](int) {});

  ChildSpec spec;
  spec.path = "/bin/cat";
  spec.argv = {"cat", "/proc/self/status"};
  spec.cred = Credential{65534, 65534};
  int status = 0;
  std::string out = RunCaptured(spec, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(StatusField(out, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(StatusField(out, "Groups"), "");
  EXPECT_EQ(StatusField(out, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(StatusField(out, "Gid"), "65534\t65534\t65534\t65534");

  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  setgroups(0, nullptr);
}

TEST(StartChildTest, NonDefaultDispositionsFromStatusText) {
  const std::string head = "Name:\thuxd\nSigQ:\t0/63\nSigPnd:\t0000000000000000\n";
  struct Case {
    std::string status;
    uint64_t want;
  };
  const uint64_t all = ~uint64_t{0};
  const Case cases[] = {
      // SIGPIPE ignored, SIGHUP and signal 64 caught.
      {head + "SigIgn:\t0000000000001000\nSigCgt:\t8000000000000001\nCapInh:\t0\n",
       (1ull << (SIGPIPE - 1)) | 1ull | (1ull << 63)},
      {head + "SigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n", 0},
      // A name inside another line's value is no line of its own.
      {"Name:\tSigIgn:\nSigIgn:\t0000000000000004\nSigCgt:\t0000000000000000\n", 4},
      // Missing, empty, non-hex, too long or unterminated: reset everything.
      {head + "SigCgt:\t0000000000000000\n", all},
      {head + "SigIgn:\t\nSigCgt:\t0000000000000000\n", all},
      {head + "SigIgn:\t00000000000010zz\nSigCgt:\t0000000000000000\n", all},
      {head + "SigIgn:\t00000000000000001\nSigCgt:\t0000000000000000\n", all},
      {head + "SigIgn:\t0000000000000000\nSigCgt:\t00000000", all},
      {"", all},
  };
  for (const Case& c : cases) EXPECT_EQ(NonDefaultDispositions(c.status), c.want) << c.status;
}

TEST(StartChildTest, DescriptorsGroupDirAndEnvironment) {
  // A descriptor without close-on-exec must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(dup2(leak, 50), 50);
  close(leak);

  ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c",
               "test -e /proc/$$/fd/50 && echo leak50; test -e /proc/$$/fd/3 && echo leak3; "
               "readlink /proc/$$/fd/0; pwd; echo \"$A:$B\"; "
               "set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo \"pgid=$3 me=$$\""};
  spec.envp = {"A=1", "B=2"};
  spec.dir = "/tmp";
  int status = 0;
  std::string out = RunCaptured(spec, &status);
  close(50);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.find("leak"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/null\n/tmp\n1:2\n"), std::string::npos) << out;
  size_t p = out.find("pgid=");
  ASSERT_NE(p, std::string::npos);
  int pgid = 0, me = 0;
  ASSERT_EQ(sscanf(out.c_str() + p, "pgid=%d me=%d", &pgid, &me), 2);
  EXPECT_EQ(pgid, me);  // the child leads a new group
}

TEST(StartChildTest, LowSourceDescriptorsAreNotOverwritten) {
  // The daemon may run with 0-2 closed, so /dev/null or a pipe can land on
  // them; placing one must not clobber another.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]);
  int saved0 = dup(0);
  ASSERT_EQ(dup3(p[1], 0, O_CLOEXEC), 0);  // the child's stdout source is fd 0
  close(p[1]);
  UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "echo out; readlink /proc/$$/fd/0"};
  spec.envp = {};
  spec.stdin_fd = devnull.Get();
  spec.stdout_fd = 0;
  spec.stderr_fd = 0;
  Result<pid_t> pid = StartChild(spec);
  dup2(saved0, 0);
  close(saved0);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(r.Get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(*pid, &status, 0);
  EXPECT_EQ(out, "out\n/dev/null\n");
}

TEST(StartChildTest, ChildTableHoldsNoCopyOfTheDaemonsDescriptors) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "children are forked under ThreadSanitizer";
#endif
  // As the manager does at its start, before the daemon holds many.
  ReserveStartSlots();
  constexpr int kMany = 3000;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kMany + 100) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kMany + 100);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<UniqueFd> many;
  for (int i = 0; i < kMany; ++i) {
    many.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!many.back().Valid()) GTEST_SKIP() << "cannot open " << kMany << " descriptors";
  }
  ChildSpec spec;
  spec.path = "/bin/sleep";
  spec.argv = {"sleep", "30"};
  Result<pid_t> pid = StartChild(spec);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // The table size the child runs with: a copy of ours would have room for
  // every one of them (and cost a reference and a close of each).
  std::string status = ReadStatus(*pid);
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  const std::string size = StatusField(status, "FDSize");
  EXPECT_LT(std::stoi(size), kMany) << size;
}

TEST(StartChildTest, FailuresAreReportedAndCollected) {
  struct Case {
    ChildSpec spec;
    int err;
    std::string text;
  };
  ChildSpec missing;
  missing.path = "/nonexistent/prog";
  missing.argv = {"prog"};
  ChildSpec baddir;
  baddir.path = "/bin/true";
  baddir.argv = {"true"};
  baddir.dir = "/nonexistent-dir";
  ChildSpec notexec;
  notexec.path = "/etc/passwd";
  notexec.argv = {"passwd"};
  Case cases[] = {
      {missing, ENOENT, "fork/exec /nonexistent/prog: no such file or directory"},
      {baddir, ENOENT, "chdir /nonexistent-dir: no such file or directory"},
      {notexec, EACCES, "fork/exec /etc/passwd: permission denied"},
  };
  for (const Case& c : cases) {
    Result<pid_t> pid = StartChild(c.spec);
    ASSERT_FALSE(pid.ok());
    EXPECT_TRUE(IsErrno(pid.error(), c.err)) << pid.error().Text();
    EXPECT_EQ(pid.error().Text(), c.text);
  }
  // Every failed child has been collected already.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartChildTest, InheritedDescriptorsOnlyWhenAsked) {
  // One the daemon inherited (no close-on-exec) and one it opened itself.
  int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(dup2(inherited, 50), 50);
  close(inherited);
  UniqueFd own(fcntl(50, F_DUPFD_CLOEXEC, 51));
  ASSERT_EQ(own.Get(), 51);
  for (bool inherit : {false, true}) {
    ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "for fd in 50 51; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; :"};
    spec.inherit_descriptors = inherit;
    int status = 0;
    EXPECT_EQ(RunCaptured(spec, &status), inherit ? "50\n" : "") << inherit;
  }
  close(50);
}

// The process's descriptor limit set for a case, and put back with the
// record of the raise forgotten afterwards.
class FdLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    ForgetFdLimitForTesting();
  }
  void TearDown() override {
    setrlimit(RLIMIT_NOFILE, &saved_);
    ForgetFdLimitForTesting();
  }
  static rlim_t Soft() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
  }
  rlimit saved_{};
};

TEST_F(FdLimitTest, ChildrenGetTheLimitTheDaemonWasStartedWith) {
  const rlim_t hard = saved_.rlim_max;
  if (hard <= 256) GTEST_SKIP() << "hard descriptor limit " << hard;
  struct Case {
    rlim_t soft;  // the daemon's at its start
    std::optional<Credential> cred;
  };
  const Case cases[] = {
      {256, std::nullopt},
      {256, Credential{65534, 65534}},  // lowered after the credential change
      {hard, std::nullopt},             // at the hard limit: nothing raised or restored
  };
  for (const Case& c : cases) {
    const rlimit start = {c.soft, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
    RaiseFdLimit();
    EXPECT_EQ(Soft(), hard);
    EXPECT_EQ(ChildFdLimit().has_value(), c.soft < hard);
    ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "echo $(ulimit -Sn) $(ulimit -Hn)"};
    spec.cred = c.cred;
    int status = 0;
    EXPECT_EQ(RunCaptured(spec, &status),
              std::to_string(c.soft) + " " + std::to_string(hard) + "\n")
        << c.soft;
    EXPECT_EQ(Soft(), hard);  // the daemon keeps its own
    ForgetFdLimitForTesting();
  }
}

TEST_F(FdLimitTest, ExecRestoresAndAFailedExecRaisesAgain) {
  const rlim_t hard = saved_.rlim_max;
  if (hard <= 256) GTEST_SKIP() << "hard descriptor limit " << hard;
  EXPECT_FALSE(RestoreFdLimit());  // nothing raised yet
  const rlimit start = {256, hard};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
  RaiseFdLimit();
  ASSERT_EQ(Soft(), hard);
  ASSERT_TRUE(RestoreFdLimit());
  EXPECT_EQ(Soft(), 256u);
  RaiseFdLimit();
  EXPECT_EQ(Soft(), hard);
  // The raise again keeps the record of the start.
  ASSERT_TRUE(ChildFdLimit().has_value());
  EXPECT_EQ(ChildFdLimit()->rlim_cur, 256u);
  EXPECT_EQ(ChildFdLimit()->rlim_max, hard);
}

TEST(LookPathTest, SearchesAbsoluteEntriesOnly) {
  hux::testing::TempDir dir("lookpath");
  dir.Write("a/tool", "#!/bin/sh\n", 0644);  // not executable
  const std::string tool = dir.Write("b/tool", "#!/bin/sh\n", 0755);
  dir.Write("rel/only-here", "#!/bin/sh\n", 0755);
  dir.Write("only-in-cwd", "#!/bin/sh\n", 0755);
  dir.Mkdir("a/dir-tool");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  // The first executable match; the non-executable one is passed over, and a
  // trailing separator on an entry is fine.
  EXPECT_EQ(*LookPath("tool", dir / "a:" + dir / "b"), tool);
  EXPECT_EQ(*LookPath("tool", dir / "b/"), tool);
  EXPECT_EQ(*LookPath("sh", "/nonexistent:/bin"), "/bin/sh");
  // A name with "/" is taken as it is; the start reports what is wrong.
  EXPECT_EQ(*LookPath("./only-in-cwd", ""), "./only-in-cwd");
  EXPECT_EQ(*LookPath("/no/such/thing", ""), "/no/such/thing");
  // Empty entries (the working directory) and relative ones are skipped, to
  // a later absolute one.
  EXPECT_EQ(*LookPath("tool", ".::rel:" + dir / "b"), tool);
  struct Case {
    std::string name, list;
  };
  const Case misses[] = {
      {"only-in-cwd", ":" + dir / "a"},
      {"only-in-cwd", dir / "a::"},
      {"only-in-cwd", "."},
      {"only-here", "rel"},
      {"only-here", "./rel:" + dir / "a"},
      {"dir-tool", dir / "a"},  // a directory is not a program
      {"tool", ""},
      {"", dir / "b"},
  };
  for (const Case& c : misses) {
    Result<std::string> r = LookPath(c.name, c.list);
    ASSERT_FALSE(r.ok()) << c.name << " in " << c.list;
    EXPECT_EQ(r.error().Text(), "exec: \"" + c.name + "\": executable file not found in $PATH");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(DedupEnvTest, LastEntryWins) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "B=", "C"}),
            (std::vector<std::string>{"A=3", "B=", "C"}));
  EXPECT_EQ(DedupEnv({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace hux::process
