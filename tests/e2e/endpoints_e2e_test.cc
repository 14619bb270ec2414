// The daemon's endpoints end to end, spoken to as real clients would: the
// hook set-env API and the control API through curl, the hook notify socket
// with datagrams that hooks and the test send, the health endpoint through
// curl, a supervisor socket of the test's own, logger(1)
// on the syslog socket, a timer that fires, and the exit code of a health
// socket that another process holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>

#include "normal_fixture.h"

namespace hux::e2e {
namespace {

using namespace std::chrono_literals;

class EndpointsE2E : public NormalE2E {
 protected:
  Daemon::Spec Spec() const {
    Daemon::Spec s = NormalE2E::Spec();
    s.env["DGRAM_SEND"] = HUX_DGRAM_SEND;
    return s;
  }
  std::string notify_socket() const { return run() + "/huxd-notify.sock"; }
  std::string health_socket() const { return run() + "/huxd-health.sock"; }

  // GET /health: the body, then the status code.
  RunResult GetHealth() const {
    return RunProgram({.path = "/usr/bin/curl",
                       .args = {"-sS", "--unix-socket", health_socket(), "-w", "%{http_code}",
                                "http://localhost/health"}});
  }
  // The log datagram a hook sends; token is shell text.
  static std::string LogDatagram(const std::string& level, const std::string& message,
                                 const std::string& token) {
    return "{\\\"type\\\":\\\"log\\\",\\\"level\\\":\\\"" + level + "\\\",\\\"message\\\":\\\"" +
           message + "\\\",\\\"token\\\":\\\"" + token + "\\\"}";
  }
  static int SendDatagram(const std::string& path, const std::string& text) {
    return RunProgram({.path = HUX_DGRAM_SEND, .args = {path, text}}).status;
  }
  // GET path on the control socket through curl: the body.
  RunResult GetAPI(const std::string& path) const {
    return RunProgram(
        {.path = "/usr/bin/curl",
         .args = {"-sS", "--unix-socket", run() + "/huxd.sock", "http://localhost" + path}});
  }
};

bool HaveCurl() { return access("/usr/bin/curl", X_OK) == 0; }

// The daemon's supervisor, as far as readiness goes: a datagram socket the
// daemon finds through NOTIFY_SOCKET.
class Supervisor {
 public:
  explicit Supervisor(std::string path) : path_(std::move(path)) {
    fd_ = BoundSocket(SOCK_DGRAM, path_);
  }
  ~Supervisor() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }
  // The next datagram, or empty when none comes within bound.
  std::string Next(std::chrono::milliseconds bound = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return "";
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(EndpointsE2E, HookLogLinesAndTheHealthEndpoint) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  // The hook keeps its token, which is revoked once it has ended.
  Hook("init.d/10-setup", "echo \"$HUX_TOKEN\" > '" + (dir_ / "token") +
                              "'; \"$DGRAM_SEND\" \"$HUX_NOTIFY_SOCKET\" \"" +
                              LogDatagram("notice", "hello from setup", "$HUX_TOKEN") + "\"");
  Service("web", "exec sleep 30");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  EXPECT_TRUE(d.WaitLog("NOTICE  [hook:init:10-setup] hello from setup\n")) << d.Log();
  EXPECT_TRUE(d.Logged("DEBUG   Notify socket created at " + notify_socket())) << d.Log();

  // Datagrams of the test's own: without a token, and with the ended hook's.
  const std::string token = ReadFile(dir_ / "token").substr(0, 43);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(SendDatagram(notify_socket(), R"({"type":"log","level":"info","message":"anon"})"), 0);
  EXPECT_EQ(SendDatagram(notify_socket(), R"({"type":"log","level":"info","message":"late",)"
                                          R"("token":")" +
                                              token + R"("})"),
            0);
  EXPECT_TRUE(d.WaitLog("WARN    Rejected log message with missing HUX_TOKEN\n")) << d.Log();
  EXPECT_TRUE(d.WaitLog("WARN    Rejected log message with invalid HUX_TOKEN\n")) << d.Log();
  EXPECT_FALSE(d.Logged("anon") || d.Logged("late")) << d.Log();

  // No healthcheck hooks: healthy from the first check on.
  RunResult r = GetHealth();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"healthy\"}\n200");
  EXPECT_FALSE(d.Logged("Initial healthcheck did not pass")) << d.Log();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  const std::string log = d.Log();
  const size_t health = log.find("INFO    Stopping health monitor\n");
  const size_t timers = log.find("INFO    Stopping timer scheduler\n");
  const size_t done = log.find("INFO    huxd shutdown complete\n");
  ASSERT_NE(health, std::string::npos) << log;
  ASSERT_NE(timers, std::string::npos) << log;
  EXPECT_LT(health, timers);
  EXPECT_LT(timers, done);
  // Both sockets are gone with the daemon.
  EXPECT_EQ(RunProgram({.path = "/bin/ls", .args = {"-A", run()}}).out, "");
}

TEST_F(EndpointsE2E, ReadinessAndStoppingReachTheSupervisor) {
  Supervisor sup(dir_ / "supervisor.sock");
  ASSERT_TRUE(sup.ok());
  Service("web", "exec sleep 30");
  Daemon::Spec spec = Spec();
  spec.env["NOTIFY_SOCKET"] = sup.path();
  Daemon d(spec);
  EXPECT_EQ(sup.Next(), "READY=1\n") << d.Log();
  WaitUntilRunning(d, 1);
  EXPECT_TRUE(d.Logged("INFO    Systemd sd-notify enabled (NOTIFY_SOCKET=" + sup.path() + ")\n"))
      << d.Log();
  EXPECT_TRUE(d.WaitLog("DEBUG   Sent READY=1 to systemd via NOTIFY_SOCKET\n")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(sup.Next(), "STOPPING=1\n") << d.Log();
  EXPECT_EQ(d.Wait(), 0) << d.Log();

  // Nothing bound at the named path: a warning, and the daemon runs on.
  Daemon::Spec lost = Spec();
  lost.env["NOTIFY_SOCKET"] = dir_ / "nobody.sock";
  lost.log = dir_ / "huxd-2.log";
  Daemon d2(lost);
  ASSERT_TRUE(d2.WaitLog("DEBUG   Startup complete, waiting for a stop request")) << d2.Log();
  EXPECT_TRUE(
      d2.Logged("WARN    Failed to connect to sd-notify NOTIFY_SOCKET: sd_notify send "
                "failed: " +
                (dir_ / "nobody.sock") + ": "))
      << d2.Log();
  d2.Signal(SIGTERM);
  EXPECT_EQ(d2.Wait(), 0) << d2.Log();
}

// The first check fails: the daemon keeps running, the health endpoint says
// so, and the supervisor hears nothing before the shutdown.
TEST_F(EndpointsE2E, AFailingFirstCheckLeavesTheDaemonRunningUnready) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Supervisor sup(dir_ / "supervisor.sock");
  ASSERT_TRUE(sup.ok());
  Hook("healthcheck.d/10-never", "echo not yet; exit 1");
  Daemon::Spec spec = Spec();
  spec.env["NOTIFY_SOCKET"] = sup.path();
  Daemon d(spec);
  ASSERT_TRUE(d.WaitLog("WARN    Initial healthcheck did not pass: <nil>\n")) << d.Log();
  ASSERT_TRUE(d.WaitLog("DEBUG   Startup complete, waiting for a stop request")) << d.Log();
  RunResult r = GetHealth();
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "503") << r.out;
  d.Signal(SIGTERM);
  EXPECT_EQ(sup.Next(), "STOPPING=1\n") << d.Log();
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

TEST_F(EndpointsE2E, SyslogLinesCarryTheServiceName) {
  if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "logger is not installed";
  const std::string sock = run() + "/dev-log.sock";
  // logger is the service's own process, fed one line, then kept waiting.
  // It waits until the socket has its final mode, set once it passes
  // credentials.
  Write("services.d/web.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  exec:\n"
        "    command: /bin/bash\n    args: [\"-c\", \"until [ \\\"$(stat -c %a '" +
            sock + "' 2>/dev/null)\\\" = 666 ]; do sleep 0.01; done; exec logger -u '" + sock +
            "' < <(echo hello from web; exec sleep 30)\"]\n");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  EXPECT_TRUE(d.WaitLog("[syslog:web] ")) << d.Log();
  const std::string log = d.Log();
  const size_t at = log.find("[syslog:web] ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("hello from web"), std::string::npos)
      << log;
  // A sender that is no service's process; severity 4 is a warning.
  EXPECT_EQ(SendDatagram(sock, "<12>the test says hi"), 0);
  EXPECT_TRUE(d.WaitLog("WARN    [syslog:unknown] the test says hi\n")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    Syslog server stopped\n")) << d.Log();
  EXPECT_FALSE(Exists(sock));
}

// A service may log through the syslog socket from its first line on: the
// receiver listens before the first service starts. The second service is
// ready only once the first has sent its line, so the start-up is still
// busy with the services when the line is sent.
TEST_F(EndpointsE2E, SyslogListensBeforeTheServicesStart) {
  if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "logger is not installed";
  const std::string sock = run() + "/dev-log.sock";
  const std::string sent = dir_ / "sent";
  Service("a-early",
          "logger -u '" + sock + "' first-line-of-a-early; touch '" + sent + "'; exec sleep 30");
  Service("b-ready",
          "while [ ! -e '" + sent +
              "' ]; do sleep 0.01; done; '" HUX_NOTIFY_SEND "' READY=1 && exec sleep 30",
          "    notifyType: sd-notify\n");
  Daemon d(Spec());
  WaitUntilRunning(d, 2);
  EXPECT_TRUE(d.WaitLog("first-line-of-a-early\n")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_FALSE(Exists(sock));
}

// A notify service whose process ends with 1 while the daemon waits for it
// to be ready: the API shows it failed, with that exit code.
TEST_F(EndpointsE2E, AFailedStartKeepsItsExitCode) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Service("pg", "exit 1", "    notifyType: sd-notify\n");
  Daemon d(Spec());
  ASSERT_TRUE(d.WaitLog("DEBUG   Startup complete, waiting for a stop request")) << d.Log();
  EXPECT_TRUE(d.Logged("ERROR   Failed to start service pg: ")) << d.Log();
  RunResult detail = GetAPI("/api/v1/services/pg");
  EXPECT_EQ(detail.status, 0) << detail.err;
  EXPECT_NE(detail.out.find("\"status\":\"failed\""), std::string::npos) << detail.out;
  RunResult state = GetAPI("/api/v1/internal/services/pg/state");
  EXPECT_EQ(state.status, 0) << state.err;
  EXPECT_NE(state.out.find("\"status\":\"failed\""), std::string::npos) << state.out;
  EXPECT_TRUE(state.out.find("\"last_exit_code\":1,") != std::string::npos ||
              state.out.find("\"last_exit_code\":1}") != std::string::npos)
      << state.out;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

TEST_F(EndpointsE2E, ATimerFires) {
  Write("timers.d/tick.yaml",
        "apiVersion: v1\nkind: Timer\nmetadata:\n  name: tick\nspec:\n  schedule:\n"
        "    onStartupDelay: 100ms\n    randomizedDelay: 0%\n  exec:\n    command: /bin/sh\n"
        "    args: [\"-c\", \"echo tick ran; touch '" +
            (dir_ / "ticked") + "'\"]\n");
  Daemon d(Spec());
  ASSERT_TRUE(d.WaitLog("INFO    Timer scheduler started with 1 timers\n")) << d.Log();
  ASSERT_TRUE(Eventually([&] { return Exists(dir_ / "ticked"); })) << d.Log();
  EXPECT_TRUE(d.WaitLog("INFO    [timer:tick] tick ran\n")) << d.Log();
  ASSERT_TRUE(d.WaitLog("DEBUG   Startup complete, waiting for a stop request")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(d.Logged("INFO    Timer scheduler stopped\n")) << d.Log();
}

// A hook's curl publishes through the set-env API; the same call from the
// hook's grandchild is refused. The main API then answers on the same socket
// and ends the daemon on request.
TEST_F(EndpointsE2E, SetEnvFromHooksAndTheControlAPI) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  // A socket file left by a crashed daemon: nothing answers on it.
  int stale = BoundSocket(SOCK_STREAM, run() + "/huxd.sock");
  ASSERT_GE(stale, 0);
  close(stale);

  auto set_env = [&](const std::string& name, const std::string& out) {
    return "curl -sS --unix-socket \"$HUX_SOCKET\" -o '" + (dir_ / out) +
           ".body' -w '%{http_code}' -X POST -d '{\"type\":\"service\",\"name\":\"" + name +
           "\",\"value\":\"from-hook\"}' http://localhost/api/v1/internal/set-env > '" +
           (dir_ / out) + ".code'";
  };
  // The grandchild: curl under a shell that the hook starts (the last line
  // keeps the shell from replacing itself with curl).
  const std::string grand = dir_ / "grand.sh";
  FILE* f = fopen(grand.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fputs((set_env("GRAND", "grandchild") + "\ntrue\n").c_str(), f);
  fclose(f);
  Hook("init.d/10-publish", set_env("GREETING", "direct") + "\nsh '" + grand + "'");
  Write("services.d/web.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  exec:\n"
        "    command: /bin/sh\n    args: [\"-c\", \"echo greeting=$GREETING "
        "grand=${GRAND:-unset}; exec sleep 30\"]\n    envAllowHookList: [GREETING, GRAND]\n");
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  EXPECT_EQ(ReadFile(dir_ / "direct.code"), "200") << ReadFile(dir_ / "direct.body") << d.Log();
  EXPECT_EQ(ReadFile(dir_ / "grandchild.code"), "403") << d.Log();
  EXPECT_NE(ReadFile(dir_ / "grandchild.body").find("Set-env rejected"), std::string::npos)
      << ReadFile(dir_ / "grandchild.body");
  EXPECT_TRUE(d.WaitLog("[service:web] greeting=from-hook grand=unset\n")) << d.Log();

  auto api = [&](const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> args = {"-sS", "--unix-socket", run() + "/huxd.sock", "-w",
                                     "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://localhost" + path);
    return RunProgram({.path = "/usr/bin/curl", .args = args});
  };
  RunResult services = api({}, "/api/v1/services");
  EXPECT_EQ(services.status, 0) << services.err;
  EXPECT_EQ(services.out.substr(services.out.size() - 4), "\n200") << services.out;
  EXPECT_NE(services.out.find("\"web\""), std::string::npos) << services.out;
  EXPECT_NE(services.out.find("\"running\""), std::string::npos) << services.out;

  RunResult shutdown = api({"-X", "POST"}, "/api/v1/system/shutdown");
  EXPECT_EQ(shutdown.status, 0) << shutdown.err;
  EXPECT_EQ(shutdown.out.substr(shutdown.out.size() - 3), "200") << shutdown.out;
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  const std::string log = d.Log();
  for (const char* line :
       {"INFO    Shutdown initiated\n", "INFO    Stopping API servers\n",
        "INFO    Main API server stopped\n", "INFO    huxd shutdown complete\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_EQ(RunProgram({.path = "/bin/ls", .args = {"-A", run()}}).out, "");
}

// Another process answers on one of the daemon's stream sockets: the daemon
// stops what it has started and ends with 3, leaving that socket alone. The
// control socket is taken before the hooks run, the health socket only
// after the services have started.
TEST_F(EndpointsE2E, ABusySocketEndsWith3) {
  struct Case {
    std::string socket;
    std::string error;
    bool services_started;
    std::string log;
  };
  const Case cases[] = {
      {health_socket(), "ERROR   Failed to start health HTTP server: ", true, "health.log"},
      {run() + "/huxd.sock",
       "ERROR   Failed to start hook set-env API: start hook set-env API: ", false, "api.log"},
  };
  Service("web", "exec sleep 30");
  Hook("init.d/10-marker", "touch '" + (dir_ / "hook-ran") + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    std::remove((dir_ / "hook-ran").c_str());
    int fd = BoundSocket(SOCK_STREAM, c.socket);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 4), 0);
    Daemon::Spec spec = Spec();
    spec.log = dir_ / c.log;
    Daemon d(spec);
    EXPECT_EQ(d.Wait(), 3) << d.Log();
    close(fd);
    EXPECT_TRUE(d.Logged(c.error)) << d.Log();
    EXPECT_EQ(Exists(dir_ / "hook-ran"), c.services_started);
    // The service is gone (it may be stopped before it could write its PID).
    const std::string log = d.Log();
    const std::string started = "service \"web\" started with PID ";
    const size_t at = log.find(started);
    EXPECT_EQ(at != std::string::npos, c.services_started) << log;
    if (at != std::string::npos) {
      const pid_t web = static_cast<pid_t>(std::atoi(log.c_str() + at + started.size()));
      ASSERT_GT(web, 0);
      EXPECT_FALSE(kill(web, 0) == 0 && ProcState(web) != 'Z');
    }
    EXPECT_TRUE(Exists(c.socket));
    std::remove(c.socket.c_str());
    // Nothing of the daemon's is left in the runtime directory.
    EXPECT_EQ(RunProgram({.path = "/bin/ls", .args = {"-A", run()}}).out, "");
  }
}

}  // namespace
}  // namespace hux::e2e
