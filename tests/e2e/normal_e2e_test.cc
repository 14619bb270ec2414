// The built huxd as a real init: start-up with its exit codes, the main wait
// and the shutdown, exec mode, and the run as PID 1 of a PID namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "normal_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(NormalE2E, RunHooksWaitAndShutDown) {
  Hook("init.d/10-first", "echo \"first says hello\"; echo first >> '" + (dir_ / "trace") + "'");
  Hook("init.d/20-second", "echo second >> '" + (dir_ / "trace") + "'");
  Hook("pre-init-tests.d/10-never", "echo never >> '" + (dir_ / "trace") + "'");
  PidService("beta", "echo beta is up; exec sleep 30");
  PidService("alpha", "echo alpha is up; exec sleep 30");

  Daemon d(Spec());
  ASSERT_GT(d.pid(), 0);
  WaitUntilRunning(d, 2);
  ASSERT_TRUE(d.WaitLog("[service:beta] beta is up")) << d.Log();
  ASSERT_TRUE(d.WaitLog("[service:alpha] alpha is up")) << d.Log();
  EXPECT_EQ(ReadFile(dir_ / "trace"), "first\nsecond\n");

  // The pid file: our PID and a newline, mode 0600.
  const std::string pid_file = run() + "/huxd.pid";
  EXPECT_EQ(ReadFile(pid_file), std::to_string(d.pid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The services run under the daemon, alpha started first.
  const pid_t alpha = ServicePid("alpha"), beta = ServicePid("beta");
  ASSERT_GT(alpha, 0);
  ASSERT_GT(beta, 0);
  EXPECT_LT(d.Log().find("starting service \"alpha\""), d.Log().find("starting service \"beta\""));

  // SIGHUP and SIGQUIT are held and never read: they do not end the daemon.
  d.Signal(SIGHUP);
  d.Signal(SIGQUIT);
  // A second SIGTERM is absorbed.
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitLog("signals: received terminated, initiating shutdown"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();

  const std::string log = d.Log();
  for (const std::string& line : {
           std::string("INFO    huxd ") + "",
           "starting (pid=" + std::to_string(d.pid()) + ")",
           std::string("INFO    Running as root"),
           std::string("INFO    Loaded 2 services, 0 timers"),
           std::string("INFO    Hook init/10-first starting"),
           std::string("INFO    [hook:init:10-first] first says hello"),
           std::string("INFO    Hook stage init completed (2 hooks, "),
           std::string("INFO    Shutdown initiated"),
           std::string("INFO    huxd shutdown complete"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("pre-init-tests"), std::string::npos);
  // No service process is left.
  EXPECT_EQ(kill(alpha, 0) == 0 && ProcState(alpha) != 'Z', false);
  EXPECT_EQ(kill(beta, 0) == 0 && ProcState(beta) != 'Z', false);
  // Everything the run made in the runtime directory is gone.
  EXPECT_EQ(ReadFile(dir_ / "trace"), "first\nsecond\n");
  EXPECT_FALSE(Exists(pid_file));
  std::string left = RunProgram({.path = "/bin/ls", .args = {"-A", run()}}).out;
  EXPECT_EQ(left, "");
}

// A daemon that is not PID 1 (under tini, a shell, or kill from a user) is
// neither ended nor stopped by an ordinary signal: it ignores every catchable
// one but SIGTERM and SIGINT, which shut it down, and SIGCHLD. Its children
// still start with default dispositions and an empty mask.
TEST_F(NormalE2E, OrdinarySignalsNeitherEndNorStopTheDaemon) {
  const std::string probe = "awk '/^Sig(Blk|Ign):/ { print }' /proc/self/status";
  Hook("init.d/10-probe", probe);
  PidService("web", probe + "; exec sleep 30");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  // Served by the daemon: it has run since the signal, so a fatal one would
  // have ended it and a stopping one stopped it.
  auto answers = [&] {
    return RunProgram({.argv0 = "huxctl",
                       .args = {"list-services", "--live", "--config", conf(), "--run-dir", run()},
                       .env = {{"HUX_SOCKET", ""}, {"HUX_CONFIG_DIR", ""}, {"HUX_RUN_DIR", ""}},
                       .timeout = 20s});
  };
  const int signals[] = {SIGUSR1,   SIGUSR2, SIGALRM,  SIGPWR,       SIGXCPU, SIGXFSZ,
                         SIGVTALRM, SIGPROF, SIGIO,    SIGSTKFLT,    SIGSYS,  SIGTRAP,
                         SIGHUP,    SIGQUIT, SIGTSTP,  SIGTTIN,      SIGTTOU, SIGCONT,
                         SIGWINCH,  SIGURG,  SIGRTMIN, SIGRTMIN + 3, SIGRTMAX};
  for (int sig : signals) {
    ASSERT_EQ(kill(d.pid(), sig), 0) << sig;
    RunResult r = answers();
    ASSERT_EQ(r.status, 0) << "after signal " << sig << ": " << r.err << "\n" << d.Log();
    ASSERT_NE(r.out.find("web           running"), std::string::npos) << r.out;
  }
  for (const char* who : {"[hook:init:10-probe] ", "[service:web] "}) {
    for (const char* mask : {"SigBlk:", "SigIgn:"}) {
      EXPECT_TRUE(d.WaitLog(std::string(who) + mask + "\t0000000000000000\n")) << d.Log();
    }
  }
  const pid_t web = ServicePid("web");
  ASSERT_GT(web, 0);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    huxd shutdown complete")) << d.Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
  EXPECT_FALSE(kill(web, 0) == 0 && ProcState(web) != 'Z');
}

TEST_F(NormalE2E, StartUpFailures) {
  // A unit file that does not validate: 2, nothing else runs.
  Write("services.d/bad.yaml", "apiVersion: v1\nkind: Service\nmetadata:\n  name: bad\n");
  Hook("init.d/10-marker", "touch '" + (dir_ / "hook-ran") + "'");
  EXPECT_EQ(RunToEnd(), 2) << Log();
  EXPECT_TRUE(Logged("ERROR   Config error in " + conf() + "/services.d/bad.yaml: ")) << Log();
  EXPECT_FALSE(Exists(dir_ / "hook-ran"));
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
  std::remove((conf() + "/services.d/bad.yaml").c_str());

  // A failing init hook: 4, and the later hooks never run.
  Hook("init.d/20-fails", "exit 3");
  Hook("pre-exec.d/10-never", "touch '" + (dir_ / "never") + "'");
  EXPECT_EQ(RunToEnd(), 4) << Log();
  EXPECT_TRUE(Logged("ERROR   Hook 20-fails failed in stage init (exit=3)")) << Log();
  EXPECT_TRUE(Exists(dir_ / "hook-ran"));
  EXPECT_FALSE(Exists(dir_ / "never"));
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));

  // A pid file left by another run: 3, and the file stays as it was.
  const std::string pid_file = run() + "/huxd.pid";
  FILE* f = fopen(pid_file.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fputs("999999\n", f);
  fclose(f);
  std::remove((dir_ / "hook-ran").c_str());
  EXPECT_EQ(RunToEnd(), 3) << Log();
  EXPECT_TRUE(Logged("ERROR   Failed to create PID file: ")) << Log();
  EXPECT_EQ(ReadFile(pid_file), "999999\n");
  EXPECT_FALSE(Exists(dir_ / "hook-ran"));
}

TEST_F(NormalE2E, StopDuringAHookFailsTheStage) {
  Hook("init.d/10-waits", "touch '" + (dir_ / "waiting") + "'; sleep 30");
  Daemon d(Spec());
  ASSERT_TRUE(Eventually([&] { return Exists(dir_ / "waiting"); })) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 4) << d.Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
}

// The command's view of itself, printed line by line. The signal mask is read
// by the last step, exec'd in the same process: a shell waiting for a child
// blocks every signal around the wait, so its own status would show that.
const char kProbe[] =
    "echo \"pid=$$\"; "
    "(ls /proc/$$/fd) > \"$RUNDIR/../fds\"; "
    "echo \"fds=$(sort -n \"$RUNDIR/../fds\" | tr '\\n' ' ')\"; "
    "echo \"marker=$EXEC_MARKER published=${PUBLISHED:-unset}\"; "
    "if [ -e \"$RUNDIR/huxd.pid\" ]; then echo pidfile=present; else echo pidfile=gone; fi; "
    "exec awk '/^Sig(Blk|Ign):/ { print } END { exit 7 }' /proc/self/status";

TEST_F(NormalE2E, ExecMode) {
  Hook("init.d/10-publish", "echo published in init");
  // An extra descriptor the caller hands in without close-on-exec.
  int extra = open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 0);
  int want_fd = fcntl(extra, F_DUPFD_CLOEXEC, 20);
  close(extra);

  Daemon::Spec spec = Spec({"--", "sh", "-c", kProbe});
  spec.env = {{"EXEC_MARKER", "from-the-daemon"}, {"RUNDIR", run()}};
  spec.extra_fd = want_fd;
  Daemon d(spec);
  close(want_fd);
  EXPECT_EQ(d.Wait(), 7) << d.Log();

  const std::string log = d.Log();
  EXPECT_NE(log.find("INFO    Exec mode: hooks complete, executing command via exec()"),
            std::string::npos)
      << log;
  // The same process, descriptors 0 to 2 and the inherited one only, no
  // blocked or ignored signal, the daemon's own environment.
  EXPECT_NE(log.find("pid=" + std::to_string(d.pid()) + "\n"), std::string::npos) << log;
#if !defined(__SANITIZE_ADDRESS__)
  // Not under ASan: its runtime probes memory through a pipe of its own,
  // made without close-on-exec, which the exec may catch open.
  EXPECT_NE(log.find("fds=0 1 2 3 \n"), std::string::npos) << log;
#endif
  EXPECT_NE(log.find("SigBlk:\t0000000000000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SigIgn:\t0000000000000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("marker=from-the-daemon published=unset\n"), std::string::npos) << log;
  EXPECT_NE(log.find("pidfile=gone\n"), std::string::npos) << log;
  // Exec mode counts as services disabled: none is started.
  EXPECT_EQ(log.find("Shutdown initiated"), std::string::npos);
}

TEST_F(NormalE2E, ExecModeFailures) {
  EXPECT_EQ(RunToEnd({"--", "no-such-command-here"}), 1);
  EXPECT_TRUE(
      Logged("ERROR   Failed to find executable no-such-command-here: exec: "
             "\"no-such-command-here\": executable file not found in $PATH"))
      << Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));

  // A failing hook keeps the command from running.
  Hook("pre-exec.d/10-fails", "exit 1");
  EXPECT_EQ(RunToEnd({"--", "touch", dir_ / "ran"}), 4);
  EXPECT_FALSE(Exists(dir_ / "ran"));
}

// The daemon holds SIGHUP and SIGQUIT (nobody reads them in exec mode); one
// that came during the hooks must not end the process once the exec unblocks
// the signals.
TEST_F(NormalE2E, HeldSignalsDoNotEndExecMode) {
  for (const char* sig : {"HUP", "QUIT", "HUP $PPID; kill -QUIT"}) {
    Hook("pre-exec.d/10-signal", std::string("kill -") + sig + " $PPID");
    EXPECT_EQ(RunToEnd({"--", "sh", "-c", "exit 7"}), 7) << sig << "\n" << Log();
  }
}

// Started with standard descriptors closed, the daemon puts /dev/null in
// their place before it opens anything, and the command it execs inherits
// them; otherwise the signalfd or the pid file would take their numbers.
TEST_F(NormalE2E, ClosedStandardDescriptorsBecomeDevNull) {
  const std::string out = dir_ / "fds";
  // The command's descriptors 0 to 2, written through descriptor 3.
  const std::string probe = "exec 3> '" + out +
                            "'; for fd in 0 1 2; do "
                            "echo \"$fd $(readlink /proc/$$/fd/$fd)\" >&3; done";
  struct Case {
    std::string redirections, want;
  };
  const Case cases[] = {
      {"<&-", "0 /dev/null\n1 " + log() + "\n2 " + log() + "\n"},
      {"2>&-", "0 /dev/null\n1 " + log() + "\n2 /dev/null\n"},
      {"<&- >&- 2>&-", "0 /dev/null\n1 /dev/null\n2 /dev/null\n"},
  };
  for (const Case& c : cases) {
    std::remove(out.c_str());
    Daemon::Spec spec = Spec({"--", "sh", "-c", probe});
    // The daemon started by a shell that closes the descriptors first.
    spec.args.insert(spec.args.begin(), {"-c", "exec \"$0\" \"$@\" " + c.redirections, HuxdPath()});
    spec.path = "/bin/sh";
    Daemon d(spec);
    EXPECT_EQ(d.Wait(), 0) << c.redirections << "\n" << d.Log();
    EXPECT_EQ(ReadFile(out), c.want) << c.redirections;
  }
}

// A stop request that arrives while the last hook finishes: the command must
// not run. The hook signals the daemon and exits at once, so it normally ends
// before its stop comes through (then the daemon notices the request right
// before the exec and ends with 0); when the stop wins, the hook fails (4).
TEST_F(NormalE2E, StopRequestBeforeTheExec) {
  Hook("pre-exec.d/10-stop", "exec kill -TERM $PPID");
  Daemon::Spec spec = Spec({"--", "touch", dir_ / "ran"});
  spec.env = {{"HUX_DEBUG", "1"}};
  Daemon d(spec);
  int status = d.Wait();
  EXPECT_FALSE(Exists(dir_ / "ran")) << d.Log();
  EXPECT_TRUE(status == 0 || status == 4) << status << "\n" << d.Log();
  if (status == 0) {
    EXPECT_TRUE(d.Logged("DEBUG   Startup canceled before exec: context canceled")) << d.Log();
  }
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
}

// A service that ignores SIGTERM (its sleeps die, the loop goes on).
const char kStubborn[] = "trap '' TERM; echo stubborn is up; while :; do sleep 0.05; done";

Daemon::Spec Timed(Daemon::Spec spec, const std::string& timeout, const std::string& cap) {
  // The test build takes its directories from the environment only.
  spec.path = HUX_HUXD_TIMED;
  for (size_t i = 0; i + 1 < spec.args.size(); i += 2) {
    spec.env[spec.args[i] == "--config" ? "HUX_CONFIG_DIR" : "HUX_RUN_DIR"] = spec.args[i + 1];
  }
  spec.args.clear();
  spec.env["HUX_TEST_SHUTDOWN_TIMEOUT"] = timeout;
  spec.env["HUX_TEST_STOP_CAP"] = cap;
  spec.env["HUX_TEST_MONITOR_WAIT"] = "200ms";
  return spec;
}

TEST_F(NormalE2E, ServiceIgnoringSIGTERMIsKilledAtTheCap) {
  PidService("stubborn", kStubborn, "    stopTimeout: 30s\n");
  Daemon d(Timed(Spec(), "20s", "600ms"));
  ASSERT_TRUE(d.WaitLog("[service:stubborn] stubborn is up")) << d.Log();
  WaitUntilRunning(d, 1);
  const pid_t pid = ServicePid("stubborn");
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  // SIGKILL came with the cap: the shutdown ended within its time-out (0,
  // not 9), which ends long before the service's own 30 s, and not before
  // the cap.
  EXPECT_EQ(d.Wait(30s), 0) << d.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_TRUE(d.Logged("WARN    service \"stubborn\": did not exit on SIGTERM, SIGKILL sent"))
      << d.Log();
  EXPECT_FALSE(kill(pid, 0) == 0 && ProcState(pid) != 'Z');
  EXPECT_FALSE(d.Logged("did not stop within")) << d.Log();
}

TEST_F(NormalE2E, ShutdownPastItsTimeoutEndsWith9) {
  PidService("stubborn", kStubborn, "    stopTimeout: 30s\n");
  Daemon d(Timed(Spec(), "300ms", "1500ms"));
  ASSERT_TRUE(d.WaitLog("[service:stubborn] stubborn is up")) << d.Log();
  WaitUntilRunning(d, 1);
  const pid_t pid = ServicePid("stubborn");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 9) << d.Log();
  EXPECT_TRUE(d.Logged("WARN    Shutdown exceeded 300ms timeout (services required force-kill)") ||
              d.Logged("WARN    Some services did not stop within 300ms timeout"))
      << d.Log();
  // The process manager's stop still ends it.
  EXPECT_FALSE(kill(pid, 0) == 0 && ProcState(pid) != 'Z');
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
}

// The ordered shutdown stops what the start-up started in reverse order,
// each stop announced: the API servers, the health monitoring, the timers,
// the services, the syslog receiver (which the start-up opens before the
// services).
TEST_F(NormalE2E, TheOrderedShutdownStopsInReverseOrder) {
  PidService("web", "exec sleep 30");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  const std::string log = d.Log();
  EXPECT_TRUE(
      InOrder(log, {"DEBUG   Syslog socket created at", "INFO    All 1 services healthy (",
                    "INFO    Shutdown initiated\n", "INFO    Stopping API servers\n",
                    "INFO    Main API server stopped\n", "INFO    Stopping health monitor\n",
                    "INFO    Health monitor stopped\n", "INFO    Stopping timer scheduler\n",
                    "INFO    Timer scheduler stopped\n", "INFO    stopping service \"web\"",
                    "INFO    Stopping syslog server\n", "INFO    Syslog server stopped\n",
                    "INFO    huxd shutdown complete\n"}))
      << log;
  EXPECT_FALSE(d.Logged("WARN")) << log;
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
}

bool UnshareWorks() {
  return RunProgram(
             {.path = "/usr/bin/unshare", .args = {"--pid", "--fork", "--mount-proc", "true"}})
             .status == 0;
}

// The daemon as PID 1 of a PID namespace: it reaps an orphan that a service
// left behind, writes "1" to its pid file and shuts down on SIGTERM.
TEST_F(NormalE2E, AsPIDOne) {
  if (!UnshareWorks()) GTEST_SKIP() << "no PID namespaces here";
  // The service's child leaves a grandchild behind, which is reparented to
  // the daemon when its parent ends; it ends when the test says so.
  const std::string go = dir_ / "orphan-go";
  Service("forker", "(sh -c 'orphan=1; while [ ! -e " + go + " ]; do sleep 0.05; done; touch " +
                        (dir_ / "orphan-done") + "' &); exec sleep 30");
  // The orphan's own command line (the service's holds the words after a
  // quote, not as an argument of their own).
  const std::string orphan_argument("\0orphan=1;", 10);
  Daemon::Spec spec = Spec();
  spec.path = "/usr/bin/unshare";
  std::vector<std::string> args = {"--pid", "--fork", "--mount-proc", HuxdPath()};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.args = args;
  Daemon d(spec);

  // huxd is unshare's one child.
  pid_t huxd = 0;
  ASSERT_TRUE(Eventually([&] {
    std::vector<pid_t> c = ChildrenOf(d.pid());
    if (c.size() == 1) huxd = c[0];
    return huxd != 0;
  }));
  ASSERT_TRUE(d.WaitLog("All 1 services healthy")) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    Running as PID 1 (init process)")) << d.Log();
  EXPECT_EQ(ReadFile(run() + "/huxd.pid"), "1\n");
  // The orphan, once its parent has gone, is the daemon's child.
  pid_t orphan = 0;
  ASSERT_TRUE(Eventually([&] {
    for (pid_t c : ChildrenOf(huxd)) {
      const std::string cmdline = ReadFile("/proc/" + std::to_string(c) + "/cmdline");
      if (cmdline.find(orphan_argument) != std::string::npos) {
        orphan = c;
      }
    }
    return orphan != 0;
  })) << d.Log();
  std::system(("touch '" + go + "'").c_str());
  ASSERT_TRUE(Eventually([&] { return Exists(dir_ / "orphan-done"); })) << d.Log();
  // The orphan has been collected: it is no child of the daemon, not even a
  // zombie.
  EXPECT_TRUE(Eventually([&] {
    const std::vector<pid_t> c = ChildrenOf(huxd);
    return std::find(c.begin(), c.end(), orphan) == c.end();
  }));

  kill(huxd, SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    huxd shutdown complete")) << d.Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
}

}  // namespace
}  // namespace hux::e2e
