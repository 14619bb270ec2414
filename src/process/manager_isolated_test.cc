// Spawning, capture, reaping and exit handling with real children. These
// cases reap with wait4(-1), so each runs as PID 1 of a PID namespace of its
// own (the orphans of a case are reparented to it).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/credential.h"
#include "process/logging_handler.h"
#include "process/manager.h"
#include "process/output_loop.h"
#include "process/reaper.h"
#include "process/test_util.h"
#include "quillet/background_writer.h"

namespace hux::process {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

// Lines an output handler received.
struct Collected {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;  // stream, line

  OutputHandler Handler() {
    return [this](const Process&, std::string_view stream, std::string_view line) {
      std::lock_guard<std::mutex> l(mu);
      lines.emplace_back(std::string(stream), std::string(line));
    };
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu);
    return lines.size();
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
};

// The number of open descriptors of this process.
int OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own
}

constexpr char kWithoutSyscallEnv[] = "HUX_TEST_WITHOUT_SYSCALL";

enum class Side { kChild, kParent, kUnavailable };

// Runs the current test again in a child process in which the system calls
// nrs fail with ENOSYS, as under a container's seccomp profile that refuses
// them. Returns kChild in that child, where the test's body then runs; in the
// test process it waits for the child and expects it to pass (kParent), or
// finds that seccomp filters cannot be installed here (kUnavailable).
Side InChildWithoutSyscalls(const std::vector<long>& nrs) {
  std::string mark;
  for (long nr : nrs) mark += (mark.empty() ? "" : ",") + std::to_string(nr);
  if (const char* v = std::getenv(kWithoutSyscallEnv); v != nullptr && mark == v) {
    for (long nr : nrs) {
      errno = 0;
      long r = syscall(nr, -1, 0, 0, 0);
      EXPECT_TRUE(r == -1 && errno == ENOSYS) << "the filter of " << nr << " is not in place";
    }
    return Side::kChild;
  }
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return Side::kUnavailable;
#endif
  // Each listed number jumps to the last instruction, the ENOSYS.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (size_t i = 0; i < nrs.size(); ++i) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nrs[i]),
                            static_cast<uint8_t>(nrs.size() - i), 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};

  // Everything the child needs is built before the fork.
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe";
    return Side::kParent;
  }
  self[len] = '\0';
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kWithoutSyscallEnv, sizeof kWithoutSyscallEnv - 1) != 0) env.push_back(*e);
  }
  env.push_back(std::string(kWithoutSyscallEnv) + "=" + mark);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self, filter.data(), nullptr};

  pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      _exit(90);
    }
    execve(self, argv, envp.data());
    _exit(91);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return Side::kParent;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 90) return Side::kUnavailable;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child run failed (its output is above), status " << status;
  return Side::kParent;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = NewManager();
    ASSERT_FALSE(mgr_->Start(log_.ctx));
  }
  void TearDown() override { mgr_->Stop(log_.ctx, 1s); }

  SpawnConfig Sh(std::string id, std::string script) {
    SpawnConfig c;
    c.ID = std::move(id);
    c.Kind = kKindService;
    c.Name = c.ID;
    c.Command = "/bin/sh";
    c.Args = {"-c", std::move(script)};
    c.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return c;
  }
  ProcessPtr Must(const SpawnConfig& c, const Context& ctx = Context()) {
    Result<ProcessPtr> p = mgr_->Spawn(ctx ? ctx : log_.ctx, c);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : nullptr;
  }

  LogCapture log_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, ExitStatusIsDecoded) {
  struct Case {
    std::string script;
    int code;
    bool signaled;
    int sig;
  };
  const Case cases[] = {
      {"exit 0", 0, false, 0},
      {"exit 3", 3, false, 0},
      {"kill -KILL $$", 0, true, SIGKILL},
      {"kill -TERM $$", 0, true, SIGTERM},
  };
  int n = 0;
  for (const Case& c : cases) {
    ProcessPtr p = Must(Sh("service:case" + std::to_string(n++), c.script));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PGID(), p->PID());
    auto [code, err] = p->Wait();
    EXPECT_EQ(code, c.code) << c.script;
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(p->WasSignaled(), c.signaled) << c.script;
    EXPECT_EQ(p->KillSignal(), c.sig) << c.script;
    EXPECT_TRUE(p->ExitCh().Fired());
  }
  EXPECT_TRUE(Eventually([&] { return mgr_->List().empty(); }));
}

TEST_F(ManagerTest, IDsAreReservedUntilTheExitIsHandled) {
  ProcessPtr p = Must(Sh("service:web", "read x"));  // waits on /dev/null: exits at once
  SpawnConfig blocker = Sh("service:db", "exec sleep 30");
  ProcessPtr db = Must(blocker);
  Result<ProcessPtr> dup = mgr_->Spawn(log_.ctx, blocker);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(Is(dup.error(), ErrSpawnFailed()));
  EXPECT_TRUE(Is(dup.error(), ErrDuplicateSpawnID()));
  EXPECT_EQ(dup.error().Text(),
            "process: spawn failed: reserve process ID: process: duplicate spawn id: service:db");
  EXPECT_EQ(mgr_->GetByID("service:db"), db);
  EXPECT_EQ(mgr_->GetByPID(db->PID()), db);
  p->Wait();
  // The exit has been handled: the ID is free again.
  ProcessPtr again = Must(Sh("service:web", "exit 0"));
  ASSERT_TRUE(again);
  again->Wait();
  EXPECT_FALSE(db->Signal(SIGKILL));
  db->Wait();
  EXPECT_EQ(mgr_->GetByID("service:db"), nullptr);
}

TEST_F(ManagerTest, SpawnErrors) {
  struct Case {
    SpawnConfig cfg;
    const Error& sentinel;
    std::string text;
  };
  SpawnConfig empty = Sh("", "exit 0");
  SpawnConfig missing = Sh("hook:init:missing", "");
  missing.Command = "no-such-command-anywhere";
  missing.Args = {};
  SpawnConfig nul_arg = Sh("x", std::string("echo a\0b", 8));
  SpawnConfig nul_env = Sh("x", "exit 0");
  nul_env.Env->push_back(std::string("A=\0B", 4));
  SpawnConfig nul_dir = Sh("x", "exit 0");
  nul_dir.WorkingDir = std::string("/tmp\0/etc", 9);
  SpawnConfig nul_cmd = Sh("x", "exit 0");
  nul_cmd.Command = std::string("/bin/sh\0-x", 10);
  SpawnConfig bad_user = Sh("x", "exit 0");
  bad_user.User = "no-such-user-here";
  SpawnConfig bad_dir = Sh("x", "exit 0");
  bad_dir.WorkingDir = "/nonexistent-dir";
  Case cases[] = {
      {empty, ErrInvalidSpawnConfig(),
       "process: spawn failed: validate config: process: invalid spawn config: id is empty"},
      {missing, ErrSpawnFailed(),
       "process: spawn failed: start command: exec: \"no-such-command-anywhere\": executable "
       "file not found in $PATH"},
      {nul_arg, ErrInvalidSpawnConfig(),
       "process: spawn failed: validate config: process: invalid spawn config: argument 2 "
       "contains a NUL byte"},
      {nul_env, ErrInvalidSpawnConfig(),
       "process: spawn failed: validate config: process: invalid spawn config: environment "
       "entry 1 contains a NUL byte"},
      {nul_dir, ErrInvalidSpawnConfig(),
       "process: spawn failed: validate config: process: invalid spawn config: working "
       "directory contains a NUL byte"},
      {nul_cmd, ErrInvalidSpawnConfig(),
       "process: spawn failed: validate config: process: invalid spawn config: command "
       "contains a NUL byte"},
      {bad_user, ErrInvalidUserSpecification(),
       "process: spawn failed: resolve credential: resolve user \"no-such-user-here\": invalid "
       "user specification: \"no-such-user-here\""},
      {bad_dir, ErrSpawnFailed(),
       "process: spawn failed: start command: chdir /nonexistent-dir: no such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    Result<ProcessPtr> r = mgr_->Spawn(log_.ctx, c.cfg);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(Is(r.error(), ErrSpawnFailed())) << r.error().Text();
    EXPECT_TRUE(Is(r.error(), c.sentinel)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.text);
  }
  Result<ProcessPtr> nil_ctx = mgr_->Spawn(Context(), Sh("x", "exit 0"));
  EXPECT_TRUE(Is(nil_ctx.error(), ErrInvalidSpawnContext())) << nil_ctx.error().Text();
  // A failed start leaves no reservation and no child behind.
  ProcessPtr ok = Must(Sh("hook:init:missing", "exit 0"));
  ASSERT_TRUE(ok);
  ok->Wait();
  EXPECT_TRUE(mgr_->List().empty());

  auto fresh = NewManager();
  Result<ProcessPtr> early = fresh->Spawn(log_.ctx, Sh("x", "exit 0"));
  EXPECT_TRUE(Is(early.error(), ErrManagerNotStarted()));
  EXPECT_EQ(early.error().Text(),
            "process: spawn failed: reserve process ID: process: manager not started");
}

TEST_F(ManagerTest, ChildEnvironmentDirectoryAndCredential) {
  Collected out;
  SpawnConfig c = Sh("service:env",
                     "echo \"A=$A B=$B\"; pwd; id -u; id -g; id -G; "
                     "for fd in 0 1 2 3 4 5 6 7 8 9; do test -e /proc/$$/fd/$fd && echo fd$fd; "
                     "done; readlink /proc/$$/fd/0; "
                     // The mask of a process that waits for no child: the
                     // shell may block every signal around such a wait.
                     "exec grep -E 'SigBlk|SigIgn' /proc/self/status");
  c.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "A=first", "B=b", "A=last"};
  c.WorkingDir = "/tmp";
  c.User = "nobody";
  c.CaptureOutput = true;
  c.OutputHandler = out.Handler();
  ProcessPtr p = Must(c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().first, 0);
  EXPECT_EQ(p->Cmd().Args, (std::vector<std::string>{"/bin/sh", "-c", c.Args[1]}));
  EXPECT_EQ(p->Cmd().Env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "B=b", "A=last"}));
  ASSERT_TRUE(Eventually([&] { return out.Size() >= 11; }));
  std::vector<std::string> got;
  for (auto& [stream, line] : out.Get()) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"A=last B=b", "/tmp", "65534", "65534", "65534", "fd0",
                                           "fd1", "fd2", "/dev/null", "SigBlk:\t0000000000000000",
                                           "SigIgn:\t0000000000000000"}));
}

TEST_F(ManagerTest, AbsentEnvironmentInheritsTheDaemons) {
  Collected out;
  SpawnConfig c = Sh("service:inherit", "echo \"isolated=$HUX_TEST_ISOLATED\"");
  c.Env.reset();
  c.CaptureOutput = true;
  c.OutputHandler = out.Handler();
  ProcessPtr p = Must(c);
  p->Wait();
  ASSERT_TRUE(Eventually([&] { return out.Size() == 1; }));
  EXPECT_EQ(out.Get()[0].second, "isolated=1");
}

TEST_F(ManagerTest, CaptureStreamsAndTheDefaultHandler) {
  Collected out;
  SpawnConfig c = Sh("service:cap", "echo one; echo two >&2; printf 'crlf\\r\\n'; printf tail");
  c.CaptureOutput = true;
  c.OutputHandler = out.Handler();
  ProcessPtr p = Must(c);
  p->Wait();
  ASSERT_TRUE(Eventually([&] { return out.Size() == 4; }));
  auto lines = out.Get();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::pair<std::string, std::string>>{
                {"stderr", "two"}, {"stdout", "crlf\r"}, {"stdout", "one"}, {"stdout", "tail"}}));

  // Without a handler of its own a line is logged under the child's ID.
  SpawnConfig h = Sh("hook:init:10-setup", "echo hello; echo oops >&2");
  h.Kind = kKindHook;
  h.CaptureOutput = true;
  ProcessPtr hp = Must(h);
  hp->Wait();
  ASSERT_TRUE(Eventually([&] { return log_.Has("[hook:init:10-setup] oops"); }));
  EXPECT_TRUE(log_.Has("[hook:init:10-setup] hello"));
  EXPECT_TRUE(log_.Has("WARN"));
}

TEST_F(ManagerTest, UncapturedOutputGoesToDevNull) {
  char tmpl[] = "/tmp/devnull-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/fds";
  ProcessPtr p =
      Must(Sh("service:quiet", "x=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" > " + file));
  p->Wait();
  std::ifstream in(file);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, "/dev/null");
  EXPECT_EQ(b, "/dev/null");
  unlink(file.c_str());
  rmdir(tmpl);
}

// Lines the handler received, checked to be line0, line1, ... with none
// missing in between.
struct Numbered {
  std::atomic<int> next{0};
  std::atomic<bool> gap{false};
  void See(std::string_view line) {
    if (line != "line" + std::to_string(next.load())) gap.store(true);
    next.fetch_add(1);
  }
};

// The state a handler uses is shared with it: a handler call may still run
// after a test's body has ended, until the manager is gone.
TEST_F(ManagerTest, AStuckHandlerHoldsNoExitAndLosesNothing) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto got = std::make_shared<Numbered>();
  char dir[] = "/tmp/stuck-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string stuck = std::string(dir) + "/stuck";
  // The rest of the lines come once the handler is stuck on the first: the
  // loop has read nothing else.
  SpawnConfig c = Sh("service:noisy", Format("echo line0; while [ ! -e %s ]; do sleep 0.01; done; "
                                             "i=1; while [ $i -lt 1000 ]; do echo line$i; "
                                             "i=$((i+1)); done",
                                             stuck));
  c.CaptureOutput = true;
  c.OutputHandler = [release, got, stuck](const Process&, std::string_view, std::string_view line) {
    if (got->next.load() == 0) {
      UniqueFd f(open(stuck.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    while (!release->load()) std::this_thread::sleep_for(1ms);
    got->See(line);
  };
  ProcessPtr p = Must(c);
  // The handler makes no progress, and the exit is handled all the same:
  // the rest of the output waits in the pipe, and once the handler goes on
  // all of it arrives, in order.
  p->Wait();
  release->store(true);
  ASSERT_TRUE(Eventually([&] { return got->next.load() == 1000; })) << got->next.load();
  EXPECT_FALSE(got->gap.load());
  EXPECT_FALSE(log_.Has("dropping"));
  unlink(stuck.c_str());
  rmdir(dir);
}

// The entries of a directory of /proc (descriptors, threads).
int EntriesOf(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// While the log's reader does not read, the runs of a service that restarts
// at once start at once: they write into the service's one pair of pipes,
// which the exits leave as they are. Once the log is read, every run's lines
// arrive in order, each run's stop line right after them and before the
// next run's first line.
TEST_F(ManagerTest, RestartsUnderAStalledLogStartAtOnceInOrderInTheServicesPipe) {
  testing::StalledLog stalled;
  const std::shared_ptr<quillet::BackgroundWriter>& bw = stalled.writer;
  const quillet::Entry lines = quillet::FromContext(quillet::ContextWithOutput(log_.ctx, bw));
  constexpr int kRuns = 5;
  // 2000 lines a run: the five runs (44 KB) fit in the pipe's 64 KiB, far
  // more than the log takes.
  SpawnConfig c = Sh("service:x", "seq 1 2000");
  c.CaptureOutput = true;
  c.OutputHandler = MakeLoggingOutputHandler(lines, "[service:x] ");
  const int before = EntriesOf("/proc/self/fd");
  for (int i = 0; i < kRuns; ++i) {
    ProcessPtr p = Must(c);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait().first, 0);
    mgr_->AfterOutput(p, [lines, i] { lines.Infof("run %d stopped", i); });
  }
  // The service's pair, and a descriptor or two of the log's writer.
  EXPECT_LE(EntriesOf("/proc/self/fd"), before + 6);

  std::string text;
  const std::string last = Format("run %d stopped", kRuns - 1);
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while (text.find(last) == std::string::npos &&
           (n = read(stalled.r.Get(), buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  });
  reader.join();
  size_t at = 0;
  for (int i = 0; i < kRuns; ++i) {
    for (int n = 1; n <= 2000; ++n) {
      at = text.find(Format("[service:x] %d\n", n), at);
      ASSERT_NE(at, std::string::npos) << "run " << i << " line " << n;
    }
    at = text.find(Format("run %d stopped", i), at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_FALSE(log_.Has("dropping"));
}

// The threads of the process while n children print at once: one output
// loop reads them all, so the count is the same for 1, 20 and 100.
TEST_F(ManagerTest, ChildrenPrintingAtOnceAreReadByTheSameThreads) {
  auto threads = [] { return EntriesOf("/proc/self/task"); };
  constexpr int kLines = 5000;
  char tmpl[] = "/tmp/chatty-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The manager's SIGCHLD task gets its thread with the first exit: one
  // child ends first, so that every round counts the same tasks.
  ASSERT_EQ(Must(Sh("warm-up", "exit 0"))->Wait().first, 0);
  std::vector<int> most;
  for (int n : {1, 20, 100}) {
    // The children start printing together, once all of them run: each
    // waits for a line of its own from a FIFO.
    const std::string gate = Format("%s/gate-%d", tmpl, n);
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    UniqueFd gate_fd(open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate_fd.Valid());
    auto lines = std::make_shared<std::atomic<long>>(0);
    std::vector<ProcessPtr> procs;
    for (int i = 0; i < n; ++i) {
      SpawnConfig c = Sh(Format("service:chatty-%d-%d", n, i),
                         Format("read x < %s; exec seq %d", gate, kLines));
      c.CaptureOutput = true;
      c.OutputHandler = [lines](const Process&, std::string_view, std::string_view) { ++*lines; };
      procs.push_back(Must(c));
    }
    const std::string go(static_cast<size_t>(n), '\n');
    ASSERT_EQ(write(gate_fd.Get(), go.data(), go.size()), static_cast<ssize_t>(go.size()));
    int seen = 0;
    auto end = std::chrono::steady_clock::now() + 120s;
    do {
      seen = std::max(seen, threads());
      std::this_thread::sleep_for(1ms);
    } while (lines->load() < static_cast<long>(n) * kLines &&
             std::chrono::steady_clock::now() < end);
    for (const ProcessPtr& p : procs) p->Wait();
    EXPECT_EQ(lines->load(), static_cast<long>(n) * kLines) << n;
    most.push_back(seen);
    unlink(gate.c_str());
  }
  rmdir(tmpl);
  EXPECT_EQ(most[1], most[0]);
  EXPECT_EQ(most[2], most[0]);
}

TEST_F(ManagerTest, SlowHandlerLosesNothing) {
  auto got = std::make_shared<Numbered>();
  // Far more than the queue and the pipe hold: the child is held back by its
  // pipe while the handler, slow but never stuck, catches up.
  SpawnConfig c =
      Sh("service:burst",
         "i=0; while [ $i -lt 3000 ]; do printf 'line%d %0100d\\n' $i 0; i=$((i+1)); done");
  c.CaptureOutput = true;
  c.OutputHandler = [got](const Process&, std::string_view, std::string_view line) {
    if (got->next.load() % 100 == 0) std::this_thread::sleep_for(2ms);
    got->See(line.substr(0, line.find(' ')));
  };
  ProcessPtr p = Must(c);
  p->Wait();
  ASSERT_TRUE(Eventually([&] { return got->next.load() == 3000; }, 30s)) << got->next.load();
  EXPECT_FALSE(got->gap.load());
  EXPECT_FALSE(log_.Has("dropping"));
}

// A child blocked writing to its full pipe (its handler is slow, so the
// loop keeps the pipe full) still ends when it is killed or stopped, and what
// its handler got is a prefix of its output.
TEST(ManagerBlockedChildTest, ChildBlockedOnFullPipeIsKilledOrStopped) {
  // Opens the child's standard output (the capture pipe) for reading and
  // tells whether it is full, without taking anything from it.
  auto pipe_full = [](pid_t pid) {
    UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_CLOEXEC));
    int n = 0;
    return fd.Valid() && ioctl(fd.Get(), FIONREAD, &n) == 0 && n >= 60 * 1024;
  };
  struct Case {
    const char* how;
    int signal;  // the signal that ends the child
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"stopped", SIGTERM}}) {
    SCOPED_TRACE(c.how);
    LogCapture log;
    std::shared_ptr<Manager> mgr = NewManager();
    ASSERT_FALSE(mgr->Start(log.ctx));
    auto got = std::make_shared<Numbered>();
    SpawnConfig cfg;
    cfg.ID = std::string("service:") + c.how;
    cfg.Command = "/bin/sh";
    cfg.Args = {"-c", "i=0; while :; do echo line$i; i=$((i+1)); done"};
    cfg.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    cfg.CaptureOutput = true;
    cfg.OutputHandler = [got](const Process&, std::string_view, std::string_view line) {
      std::this_thread::sleep_for(1ms);
      got->See(line);
    };
    Result<ProcessPtr> p = mgr->Spawn(log.ctx, cfg);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_TRUE(Eventually([&] { return pipe_full((*p)->PID()); }, 30s));
    if (c.signal == SIGKILL) {
      EXPECT_FALSE((*p)->Signal(SIGKILL));
      (*p)->Wait();
    }
    // The manager's stop sends SIGTERM; the blocked child ends by it in time.
    EXPECT_FALSE(mgr->Stop(log.ctx, 10s));
    EXPECT_TRUE((*p)->WasSignaled());
    EXPECT_EQ((*p)->KillSignal(), c.signal);
    EXPECT_FALSE(log.Has("survived grace timeout"));
    EXPECT_GT(got->next.load(), 0);
    EXPECT_FALSE(got->gap.load());
  }
}

TEST_F(ManagerTest, LineCapAtAndAboveTheLimit) {
  Collected out;
  // A line of exactly 1 MiB, one of 1 MiB + 1, one more over-long, then a short one.
  SpawnConfig c = Sh("service:long",
                     "head -c 1048576 /dev/zero | tr '\\0' a; echo; "
                     "head -c 1048577 /dev/zero | tr '\\0' b; echo; "
                     "head -c 1048577 /dev/zero | tr '\\0' c; echo; echo short");
  c.CaptureOutput = true;
  c.OutputHandler = out.Handler();
  ProcessPtr p = Must(c);
  p->Wait();
  ASSERT_TRUE(Eventually([&] { return out.Size() == 4; }, 20s));
  auto lines = out.Get();
  EXPECT_EQ(lines[0].second, std::string(kMaxLineBytes, 'a'));
  EXPECT_EQ(lines[1].second, std::string(kMaxLineBytes, 'b'));
  EXPECT_EQ(lines[2].second, std::string(kMaxLineBytes, 'c'));
  EXPECT_EQ(lines[3].second, "short");
  EXPECT_EQ(log_.Count("process service:long: stdout line exceeded 1048576 bytes, truncated"), 1);
}

// A child that outlives its run holds the service's pipe: the exit is
// handled at once all the same, and what the child writes later still
// reaches the service's handler.
TEST_F(ManagerTest, AChildThatOutlivesItsRunWritesOnIntoTheServicesPipe) {
  Collected out;
  char dir[] = "/tmp/hux-outlive-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SpawnConfig c =
      Sh("service:bg", "(read x < " + fifo + "; echo late; exec sleep 30) & echo started");
  c.CaptureOutput = true;
  c.OutputHandler = out.Handler();
  ProcessPtr p = Must(c);
  ASSERT_TRUE(p->ExitCh().WaitFor(30s));
  ASSERT_TRUE(Eventually([&] { return out.Size() == 1; }));
  {
    UniqueFd go(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(go.Valid());
    ASSERT_EQ(write(go.Get(), "\n", 1), 1);
  }
  ASSERT_TRUE(Eventually([&] { return out.Size() == 2; }));
  EXPECT_EQ(out.Get()[1].second, "late");
  EXPECT_FALSE(log_.Has("did not drain"));
  unlink(fifo.c_str());
  rmdir(dir);
  // The leader is gone but its group is not: the record is retired.
  EXPECT_EQ(mgr_->GetByPID(p->PID()), nullptr);
  EXPECT_TRUE(mgr_->IsRetired(p->PID()));
  EXPECT_TRUE(mgr_->List().empty());
  // The subshell has printed "late"; the settle below lists the group's one
  // member by name once it has become sleep.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<GroupMember> members = ListProcessGroupMembers(log_.ctx, p->PGID());
    return members.size() == 1 && members[0].Comm == "sleep";
  }));

  // Settling kills the background child and releases the record.
  mgr_->KillProcessGroupAndSettle(log_.ctx, p, "restart");
  EXPECT_TRUE(ListProcessGroupMembers(log_.ctx, p->PGID()).empty());
  EXPECT_FALSE(mgr_->IsRetired(p->PID()));
  EXPECT_TRUE(log_.Has(
      Format("process: cleaning up process group %d on restart (1 member(s): pid=", p->PGID())));
  EXPECT_TRUE(log_.Has("comm=sleep"));
}

TEST_F(ManagerTest, OrphansAreReaped) {
  Collected out;
  // The child starts a grandchild in a group of its own and exits; the
  // grandchild is reparented to us and exits with 7 a little later.
  SpawnConfig c = Sh("service:parent", "setsid sh -c 'sleep 0.2; exit 7' & echo $!");
  c.CaptureOutput = true;
  c.OutputHandler = out.Handler();
  ProcessPtr p = Must(c);
  p->Wait();
  ASSERT_TRUE(Eventually([&] { return out.Size() == 1; }));
  int orphan = std::stoi(out.Get()[0].second);
  WaitResult r;
  ASSERT_TRUE(Eventually([&] { return mgr_->reaper().ReapedResult(orphan, &r); }));
  EXPECT_EQ(r.ExitCode, 7);
  EXPECT_TRUE(log_.Has(Format("reaper: reaped unmanaged process pid=%d exit=7", orphan)));
}

TEST_F(ManagerTest, ExitCallbacksRunInOrderOnADispatcher) {
  std::mutex mu;
  std::vector<std::string> calls;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{true};
  SpawnConfig c = Sh("service:cb", "exit 0");
  c.OnExit = {
      [&](const Process& p) {
        if (std::this_thread::get_id() == caller) other_thread = false;
        std::lock_guard<std::mutex> l(mu);
        calls.push_back("first " + p.ID() + (p.ExitCh().Fired() ? " after exit" : ""));
      },
      [&](const Process&) { throw std::runtime_error("boom"); },
      [&](const Process&) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back("third");
      },
  };
  ProcessPtr p = Must(c);
  p->Wait();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return calls.size() == 2;
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{"first service:cb after exit", "third"}));
  EXPECT_TRUE(other_thread.load());
  EXPECT_TRUE(log_.Has("process: exit callback panic for service:cb: boom"));
}

TEST_F(ManagerTest, ExitCallbacksAreNeverDroppedWhenTheQueueIsFull) {
  // Both dispatchers are held by the first two exits; 100 more fill the
  // queue; the callbacks of the ones after that run late instead of never.
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  constexpr int kChildren = 104;
  std::vector<ProcessPtr> procs;
  for (int i = 0; i < kChildren; ++i) {
    SpawnConfig c = Sh("timer:t:run-" + std::to_string(i), "exit 0");
    c.Command = "/bin/true";
    c.Args = {};
    c.OnExit = {[&, i](const Process&) {
      if (i < 2) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
      }
      ran.fetch_add(1);
    }};
    ProcessPtr p = Must(c);
    ASSERT_TRUE(p);
    p->Wait();
    procs.push_back(p);
  }
  EXPECT_GE(log_.Count("process: dispatch queue full, running exit callbacks for pid="), 1);
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return ran.load() == kChildren; }, 10s)) << ran.load();
}

TEST_F(ManagerTest, CancelModes) {
  struct Case {
    CancelMode mode;
    bool killed;
    int sig;
  };
  const Case cases[] = {{CancelNone, false, 0},
                        {CancelTerm, true, SIGTERM},
                        {CancelKill, true, SIGKILL},
                        {static_cast<CancelMode>(7), true, SIGTERM}};
  int n = 0;
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithCancel(log_.ctx);
    SpawnConfig cfg = Sh("timer:t:run-" + std::to_string(n++), "exec sleep 30");
    cfg.CancelMode = c.mode;
    ProcessPtr p = Must(cfg, ctx);
    ASSERT_TRUE(p);
    cancel();
    bool exited = p->ExitCh().WaitFor(c.killed ? 5s : 300ms);
    EXPECT_EQ(exited, c.killed) << c.mode;
    if (!exited) {
      EXPECT_FALSE(p->Signal(SIGKILL));
      p->Wait();
      continue;
    }
    EXPECT_TRUE(p->WasSignaled());
    EXPECT_EQ(p->KillSignal(), c.sig) << c.mode;
  }
  // A tied child is not started under a context that has ended already.
  auto [ended, cancel] = WithCancel(log_.ctx);
  cancel();
  SpawnConfig tied = Sh("hook:init:late", "exit 0");
  tied.CancelMode = CancelKill;
  Result<ProcessPtr> r = mgr_->Spawn(ended, tied);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "process: spawn failed: start command: context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  SpawnConfig untied = Sh("service:free", "exit 0");
  ProcessPtr free = Must(untied, ended);
  ASSERT_TRUE(free);
  free->Wait();
}

TEST(ManagerWithoutPidfdTest, TimeOutsStillSignalTheGroup) {
  Side side = InChildWithoutSyscalls({SYS_pidfd_open});
  if (side == Side::kUnavailable) GTEST_SKIP() << "seccomp filters are not available here";
  if (side == Side::kParent) return;
  LogCapture log;
  auto mgr = NewManager();
  ASSERT_FALSE(mgr->Start(log.ctx));
  const std::pair<CancelMode, int> cases[] = {{CancelTerm, SIGTERM}, {CancelKill, SIGKILL}};
  for (auto [mode, sig] : cases) {
    auto [ctx, cancel] = WithTimeout(log.ctx, 300ms);
    SpawnConfig c;
    c.ID = "timer:t:run-" + std::to_string(mode);
    c.Command = "/bin/sleep";
    c.Args = {"30"};
    c.Env = std::vector<std::string>{};
    c.CancelMode = mode;
    Result<ProcessPtr> p = mgr->Spawn(ctx, c);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_TRUE((*p)->ExitCh().WaitFor(10s)) << "mode " << mode;
    EXPECT_EQ((*p)->KillSignal(), sig);
    cancel();
  }
  EXPECT_EQ(log.Count("; group signals will be suppressed: "), 2);
  EXPECT_FALSE(mgr->Stop(log.ctx, 1s));
}

TEST(ManagerWithoutSignalfdTest, StartFailsWithoutSigchld) {
  Side side = InChildWithoutSyscalls({SYS_signalfd4});
  if (side == Side::kUnavailable) GTEST_SKIP() << "seccomp filters are not available here";
  if (side == Side::kParent) return;
  LogCapture log;
  auto mgr = NewManager();
  Error err = mgr->Start(log.ctx);
  EXPECT_TRUE(Is(err, ErrManagerStartFailed()));
  EXPECT_EQ(err.Text(), "process: manager start failed: subscribe SIGCHLD: signal hub unavailable");
  SpawnConfig c;
  c.ID = "service:x";
  c.Command = "/bin/true";
  EXPECT_TRUE(Is(mgr->Spawn(log.ctx, c).error(), ErrManagerNotStarted()));
}

TEST_F(ManagerTest, RetiredRecordsAreReleasedOnceTheirGroupIsEmpty) {
  // Runs that leave a short-lived background child, as a periodic timer or a
  // restarting service does. Their callers still hold the records.
  const int base = OpenFds();
  std::vector<ProcessPtr> runs;
  for (int i = 0; i < 20; ++i) {
    SpawnConfig c = Sh("timer:t:run-" + std::to_string(i), "sleep 0.2 >/dev/null 2>&1 & exit 0");
    c.CaptureOutput = true;
    c.OutputOwner = "timer:t";
    ProcessPtr p = Must(c);
    ASSERT_TRUE(p);
    runs.push_back(p);
    ASSERT_TRUE(p->ExitCh().WaitFor(10s));
  }
  for (const ProcessPtr& p : runs) {
    ASSERT_TRUE(Eventually([&] { return !ProcessGroupHasMembers(p->PGID()); }, 10s));
  }
  EXPECT_TRUE(Eventually([&] { return mgr_->RetiredCount() == 0; }, 10s)) << mgr_->RetiredCount();
  // No pidfd or eventfd is left with a record whose group is gone; the
  // timer keeps its one pair of pipes (four descriptors).
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= base + 4; }, 10s)) << OpenFds() << " > " << base;
}

TEST_F(ManagerTest, ExitHandlingLooksOnlyAtWhatHasEnded) {
  // Children that stay: neither a spawn nor another child's exit may look
  // at their exit slots, nor read /proc for them.
  std::vector<ProcessPtr> sleepers;
  for (int i = 0; i < 30; ++i) {
    sleepers.push_back(Must(Sh("service:sleep" + std::to_string(i), "exec sleep 30")));
  }
  const uint64_t checks = mgr_->ExitChecks(), reads = ProcStatReads();
  for (int i = 0; i < 5; ++i) {
    ProcessPtr p = Must(Sh("hook:init:quick" + std::to_string(i), "exit 3"));
    ASSERT_TRUE(p && p->ExitCh().WaitFor(10s));
  }
  // A leader that leaves a member behind is retired: kill(-pgid, 0) still
  // finds its group.
  ProcessPtr leaving = Must(Sh("timer:t:run-1", "sleep 30 & exit 0"));
  ASSERT_TRUE(leaving && leaving->ExitCh().WaitFor(10s));
  EXPECT_TRUE(mgr_->IsRetired(leaving->PID()));
  EXPECT_EQ(mgr_->ExitChecks() - checks, 6u);
  EXPECT_EQ(ProcStatReads() - reads, 0u);
  for (const ProcessPtr& p : sleepers) EXPECT_FALSE(p->ExitCh().Fired());
}

TEST(ProcessGroupHasMembersTest, AZombieCountsAndAnEmptyGroupIsNotLookedForInProc) {
  // No manager runs here, so nothing collects the child but this test.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  setpgid(pid, pid);  // whichever side comes first
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT), 0);
  // The group's only member is a zombie now.
  EXPECT_TRUE(ProcessGroupHasMembers(pid));
  EXPECT_EQ(GroupsWithMembers({pid}), std::set<int>{pid});
  std::vector<GroupMember> members = ListProcessGroupMembers(Context(), pid);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].State, "Z");
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  const uint64_t reads = ProcStatReads();
  EXPECT_FALSE(ProcessGroupHasMembers(pid));
  EXPECT_TRUE(GroupsWithMembers({pid}).empty());
  EXPECT_TRUE(ListProcessGroupMembers(Context(), pid).empty());
  EXPECT_EQ(ProcStatReads(), reads);
}

// A child gets descriptors 0-2 only, whatever the daemon holds (here a
// descriptor without close-on-exec), and its captured output ends with it;
// twice, so that a start after a fallback is covered too.
void ExpectOnlyTheChildsDescriptors() {
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(dup2(leak, 50), 50);
  close(leak);
  LogCapture log;
  auto mgr = NewManager();
  ASSERT_FALSE(mgr->Start(log.ctx));
  Collected out;
  for (int i = 0; i < 2; ++i) {
    SpawnConfig c;
    c.ID = "service:fds" + std::to_string(i);
    c.Command = "/bin/sh";
    c.Args = {"-c",
              "i=3; while [ $i -lt 200 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; "
              "echo end"};
    c.Env = std::vector<std::string>{};
    c.CaptureOutput = true;
    c.OutputHandler = out.Handler();
    Result<ProcessPtr> p = mgr->Spawn(log.ctx, c);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_TRUE((*p)->ExitCh().WaitFor(10s));
  }
  EXPECT_TRUE(Eventually([&] { return out.Size() == 2; })) << log.Text();
  for (const auto& [stream, line] : out.Get()) EXPECT_EQ(line, "end");
  close(50);
  EXPECT_FALSE(mgr->Stop(log.ctx, 1s));
}

TEST(SpawnDescriptorsTest, OnlyTheChildsOwn) { ExpectOnlyTheChildsDescriptors(); }

TEST(SpawnDescriptorsTest, OnlyTheChildsOwnWithoutCloseRange) {
  Side side = InChildWithoutSyscalls({SYS_close_range});
  if (side == Side::kUnavailable) GTEST_SKIP() << "seccomp filters are not available here";
  if (side == Side::kChild) ExpectOnlyTheChildsDescriptors();
}

TEST(SpawnDescriptorsTest, OnlyTheChildsOwnWithoutCloseRangeOrUnshare) {
  Side side = InChildWithoutSyscalls({SYS_close_range, SYS_unshare});
  if (side == Side::kUnavailable) GTEST_SKIP() << "seccomp filters are not available here";
  if (side == Side::kChild) ExpectOnlyTheChildsDescriptors();
}

TEST_F(ManagerTest, ListsAreSortedAndLive) {
  std::vector<ProcessPtr> procs;
  for (int i = 0; i < 3; ++i) {
    SpawnConfig c = Sh("service:s" + std::to_string(i), "exec sleep 30");
    if (i == 1) c.Kind = kKindTimer;
    procs.push_back(Must(c));
  }
  std::vector<ProcessPtr> all = mgr_->List();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0]->PID() < all[1]->PID() && all[1]->PID() < all[2]->PID());
  std::vector<ProcessPtr> timers = mgr_->ListByKind("timer");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0]->ID(), "service:s1");
  EXPECT_TRUE(mgr_->ListByKind("servic").empty());
  for (const ProcessPtr& p : procs) {
    EXPECT_FALSE(p->Signal(SIGKILL));
    p->Wait();
  }
  EXPECT_TRUE(mgr_->List().empty());
}

TEST(ReaperTest, OnePassCollectsEveryExitedChild) {
  internal::Reaper reaper;
  std::vector<pid_t> pids;
  for (int i = 0; i < 10; ++i) pids.push_back(testing::QuickChild(i));
  // All ten are zombies now; no reaping pass has run yet.
  ASSERT_TRUE(Eventually([&] {
    for (pid_t pid : pids) {
      for (const GroupMember& m : ListProcessGroupMembers(Context(), getpgrp())) {
        if (m.PID == pid && m.State != "Z") return false;
      }
    }
    return true;
  }));
  reaper.Reap(Context());
  EXPECT_EQ(reaper.ReapedCount(), 10u);
  WaitResult r;
  ASSERT_TRUE(reaper.ReapedResult(pids[3], &r));
  EXPECT_EQ(r.ExitCode, 3);
}

TEST(ReaperTest, UnmanagedRecordKeepsTheNewest100) {
  LogCapture log;
  internal::Reaper reaper;
  // Each child is collected before the next one starts, so the first is the oldest.
  auto collect = [&](pid_t pid) {
    WaitResult r;
    return Eventually([&] {
      reaper.Reap(log.ctx);
      return reaper.ReapedResult(pid, &r);
    });
  };
  pid_t first = testing::QuickChild(0);
  ASSERT_TRUE(collect(first));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(collect(testing::QuickChild(1)));
  EXPECT_EQ(reaper.ReapedCount(), 100u);
  WaitResult r;
  EXPECT_FALSE(reaper.ReapedResult(first, &r));
  EXPECT_TRUE(log.Has(Format("reaper: evicted oldest reaped entry pid=%d age=", first)));
}

TEST(SubreaperTest, SetsTheMode) {
  LogCapture log;
  EXPECT_FALSE(SetSubreaper(log.ctx));
  EXPECT_TRUE(log.Has("set child subreaper mode: huxd will reap orphaned descendants"));
  EXPECT_TRUE(log.Has("process: subreaper mode confirmed (PID=1, isPID1=true)"));
}

TEST(ListProcessGroupMembersTest, CountsZombies) {
  auto mgr = NewManager();
  LogCapture log;
  ASSERT_FALSE(mgr->Start(log.ctx));
  SpawnConfig c;
  c.ID = "service:z";
  c.Command = "/bin/sh";
  // A member that exits at once stays a zombie: sleep (its parent after the
  // exec) never waits for it.
  c.Args = {"-c", "sleep 30 & (exit 0) & exec sleep 30"};
  c.Env = std::vector<std::string>{};
  Result<ProcessPtr> p = mgr->Spawn(log.ctx, c);
  ASSERT_TRUE(p.ok());
  std::vector<GroupMember> members;
  ASSERT_TRUE(Eventually([&] {
    members = ListProcessGroupMembers(log.ctx, (*p)->PGID());
    int zombies = 0;
    for (const GroupMember& m : members) zombies += m.State == "Z";
    return members.size() == 3 && zombies == 1;
  }));
  for (const GroupMember& m : members) {
    EXPECT_TRUE(m.Comm == "sleep" || m.Comm == "sh") << m.Comm;
  }
  EXPECT_FALSE(mgr->Stop(log.ctx, 1s));
  EXPECT_TRUE(ListProcessGroupMembers(log.ctx, (*p)->PGID()).empty());
}

}  // namespace
}  // namespace hux::process
