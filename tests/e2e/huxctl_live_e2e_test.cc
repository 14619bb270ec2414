// huxctl against a running daemon: the service commands and their errors,
// the hook commands as hooks run them, a timer trigger, the health answer
// before and after a service fails, and the shutdown request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "huxctl_fixture.h"

namespace hux::e2e {
namespace {

TEST_F(HuxctlLiveE2E, ServiceCommands) {
  Service("web", "exec sleep 30");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);

  // An uptime of 12 characters or more pushes the restarts to the right.
  const std::regex running(
      "NAME          STATUS      PID     UPTIME      RESTARTS\n"
      "web           running     [0-9]+ +[0-9.]+(µs|ms|s|m[0-9.]+s) *0\n");
  RunResult r = Huxctl({"list-services", "--live"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, running)) << r.out;

  r = Huxctl({"show-service", "web", "--live", "--show-env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Name:        web\nStatus:      running\nPID:         ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Notify Type: none\n\nEnvironment (defaults):\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << r.out;

  r = Huxctl({"stop", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service web stopped\n");
  r = Huxctl({"list-services", "--live"});
  EXPECT_EQ(r.out,
            "NAME          STATUS      PID     UPTIME      RESTARTS\n"
            "web           stopped             -           0\n");

  r = Huxctl({"start", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service web started\n");
  r = Huxctl({"restart", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service web restarted\n");
  r = Huxctl({"list-services", "--live"});
  EXPECT_TRUE(std::regex_match(r.out, running)) << r.out;

  // An unknown service: the API's 404 title and the daemon's error text.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case unknown[] = {
      {{"show-service", "nope", "--live"},
       "show service: API error: Service not found: service not found: nope"},
      {{"start", "nope"},
       "service start: API error: Service not found: start service nope: service not found: "
       "nope"},
      {{"stop", "nope"},
       "service stop: API error: Service not found: stop service nope: service not found: nope"},
      {{"restart", "nope"},
       "service restart: API error: Service not found: restart service nope (stop): service not "
       "found: nope"},
  };
  for (const Case& c : unknown) {
    r = Huxctl(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "[ERROR] " + c.err + "\n");
  }

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

// One stop is one SIGTERM (and a SIGKILL after the grace): for huxctl stop,
// for both halves of huxctl restart and for the shutdown. A service that
// takes a second SIGTERM as "stop now" keeps its graceful stop.
TEST_F(HuxctlLiveE2E, EveryStopSendsOneSigterm) {
  const std::string record = dir_ / "terms";
  Service("rec", "exec '" + std::string(HUX_TERM_RECORD) + "' '" + record + "'");
  // Each run's lines by its PID: how many "ready" and how many "TERM".
  auto runs = [&] {
    std::map<std::string, std::pair<int, int>> out;
    std::istringstream in(ReadFile(record));
    std::string pid, what;
    while (in >> pid >> what) (what == "ready" ? out[pid].first : out[pid].second)++;
    return out;
  };
  auto started = [&] { return runs().size(); };
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  ASSERT_TRUE(Eventually([&] { return started() == 1; })) << d.Log();

  RunResult r = Huxctl({"stop", "rec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service rec stopped\n");
  r = Huxctl({"start", "rec"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Eventually([&] { return started() == 2; })) << d.Log();
  r = Huxctl({"restart", "rec"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Eventually([&] { return started() == 3; })) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();

  const auto all = runs();
  ASSERT_EQ(all.size(), 3u) << ReadFile(record);
  for (const auto& [pid, counts] : all) {
    EXPECT_EQ(counts.first, 1) << pid << "\n" << ReadFile(record);
    EXPECT_EQ(counts.second, 1) << "SIGTERMs to " << pid << "\n" << ReadFile(record);
  }
  EXPECT_FALSE(d.Logged("SIGKILL")) << d.Log();
}

// The usual wrapper: the shell passes SIGTERM on and ends at once, and the
// app needs 2 s to flush. It keeps the stop time-out: huxctl stop answers
// once it has flushed, and so does the shutdown; nothing is killed.
TEST_F(HuxctlLiveE2E, AWrappedAppKeepsTheStopTimeOut) {
  const std::string flushed = dir_ / "flushed";
  Write("app.py",
        "import os, signal, sys, time\n"
        "def term(*_):\n"
        "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "    time.sleep(2)\n"
        "    with open(sys.argv[1], 'a') as f:\n"
        "        f.write('flushed\\n')\n"
        // Not print: the SIGTERM may come while the first print is under way.
        "    os.write(1, b'flushed\\n')\n"
        "    sys.exit(0)\n"
        "signal.signal(signal.SIGTERM, term)\n"
        "print('app up', flush=True)\n"
        "while True:\n"
        "    time.sleep(1)\n");
  Service("wrapped",
          "trap 'kill -TERM $pid' TERM; python3 '" + conf() + "/app.py' '" + flushed +
              "' & pid=$!; wait $pid",
          "    stopTimeout: 8s\n");
  // How often a line of the wrapped service stands in the log.
  auto count = [&](const std::string& line) {
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  auto ups = [&] { return count("[service:wrapped] app up"); };
  auto flushes = [&] { return count("[service:wrapped] flushed"); };
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  ASSERT_TRUE(Eventually([&] { return ups() == 1; })) << d.Log();

  RunResult r = Huxctl({"stop", "wrapped"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Service wrapped stopped\n");
  EXPECT_EQ(ReadFile(flushed), "flushed\n") << d.Log();
  // What the app prints on its way out reaches the log under its service,
  // and the stop's line follows it: the stop is done once the group is.
  EXPECT_TRUE(Eventually([&] { return flushes() == 1; })) << d.Log();
  const std::string stopped = "service \"wrapped\" stopped (exit code: ";
  ASSERT_TRUE(d.WaitLog(stopped)) << d.Log();
  EXPECT_GT(Log().find(stopped), Log().find("[service:wrapped] flushed")) << d.Log();

  r = Huxctl({"start", "wrapped"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Eventually([&] { return ups() == 2; })) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_EQ(ReadFile(flushed), "flushed\nflushed\n") << d.Log();
  EXPECT_EQ(flushes(), 2u) << d.Log();
  EXPECT_FALSE(d.Logged("SIGKILL")) << d.Log();
  EXPECT_FALSE(d.Logged("cleaning up process group")) << d.Log();
}

// A hook publishes a value with huxctl set-env, which the service then sees;
// the same command one shell further down is refused, and so is a value too
// long for any program's environment (the service, which would get it, still
// starts). huxctl log from the hook reaches the daemon's log under the hook's
// name.
TEST_F(HuxctlLiveE2E, HookCommands) {
  const std::string ctl = "'" + huxctl() + "'";
  Hook("init.d/10-publish",
       "echo from-hook | " + ctl + " set-env service GREETING; echo direct=$?\n" +
           "sh -c \"echo from-grandchild | " + ctl + " set-env service GRAND; exit \\$?\"; " +
           "echo nested=$?\n" + "head -c 140000 /dev/zero | tr '\\0' a | " + ctl +
           " set-env service MID; echo big=$?\n" + ctl +
           " log notice hello from huxctl; echo log=$?");
  Write("services.d/web.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  exec:\n"
        "    command: /bin/sh\n    args: [\"-c\", \"echo greeting=$GREETING "
        "grand=${GRAND:-unset}; exec sleep 30\"]\n    envAllowHookList: [GREETING, GRAND, MID]\n");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  const std::string hook = "[hook:init:10-publish] ";
  EXPECT_TRUE(d.WaitLog(hook + "direct=0\n")) << d.Log();
  EXPECT_TRUE(d.WaitLog(hook + "nested=1\n")) << d.Log();
  // Standard error has a reader of its own, so its lines may come later.
  EXPECT_TRUE(d.WaitLog(hook + "[ERROR] set-env rejected: API error: ")) << d.Log();
  EXPECT_TRUE(d.WaitLog(hook + "big=1\n")) << d.Log();
  EXPECT_TRUE(d.WaitLog(hook +
                        "[ERROR] set-env rejected: API error: Invalid env value: value of MID is "
                        "140000 bytes; at most 131067 fit, since Linux passes no environment "
                        "entry (NAME=value and its NUL) longer than 131072 bytes\n"))
      << d.Log();
  EXPECT_TRUE(d.WaitLog("[service:web] greeting=from-hook grand=unset\n")) << d.Log();
  // The local line on the hook's output, and the datagram under its prefix
  // (logged by the notify socket's own task).
  EXPECT_TRUE(d.WaitLog(hook + "log=0\n")) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    " + hook + "[NOTICE] hello from huxctl\n")) << d.Log();
  EXPECT_TRUE(d.WaitLog("NOTICE  " + hook + "hello from huxctl\n")) << d.Log();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

// A timer run on request, the health answer before and after a service
// fails, and the shutdown request, which ends the daemon with 0.
TEST_F(HuxctlLiveE2E, TimerHealthAndShutdown) {
  // The timer's own schedule lies far ahead: only the trigger runs it.
  Write("timers.d/tick.yaml",
        "apiVersion: v1\nkind: Timer\nmetadata:\n  name: tick\nspec:\n  schedule:\n"
        "    onStartupDelay: 1h\n    randomizedDelay: 0%\n  exec:\n    command: /bin/sh\n"
        "    args: [\"-c\", \"echo tick ran; touch '" +
            (dir_ / "ticked") + "'\"]\n");
  // crash fails once the test writes to its FIFO.
  const std::string fifo = dir_ / "crash.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Service("crash", "read line < '" + fifo + "'; exit 1");
  Service("web", "exec sleep 30");
  Daemon d(Spec());
  WaitUntilRunning(d, 2);

  RunResult r = Huxctl({"health"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Status: healthy\n");
  EXPECT_EQ(r.err, "");

  r = Huxctl({"trigger-timer", "tick"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Timer 'tick' triggered\n");
  EXPECT_TRUE(Eventually([&] { return Exists(dir_ / "ticked"); })) << d.Log();
  EXPECT_TRUE(d.WaitLog("INFO    [timer:tick] tick ran\n")) << d.Log();

  int fd = -1;
  // Open fails with ENXIO until the service's shell has the FIFO open.
  ASSERT_TRUE(Eventually([&] {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  })) << d.Log();
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return Huxctl({"health"}).status != 0; })) << d.Log();
  r = Huxctl({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Status: unhealthy\n");
  EXPECT_EQ(r.err, "[WARNING] Reason: services not running: crash(failed)\n");

  r = Huxctl({"system-shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[INFO] Shutdown initiated\n");
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    Shutdown initiated\n")) << d.Log();
}

}  // namespace
}  // namespace hux::e2e
