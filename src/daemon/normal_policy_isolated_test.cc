// The normal runner in process, ended through its parent context: the events
// of a whole run, the cancellation points of the start-up and the services
// disabled mode. The process manager reaps with wait4(-1): in a PID namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "daemon/run_sequence.h"
#include "daemon/run_steps.h"
#include "daemon/test_support.h"
#include "hooks/test_fixture.h"
#include "quillet/quillet.h"

namespace hux::daemon {
namespace {

using hooks::testing::TempDir;
using namespace std::chrono_literals;

// Takes the normal runner through its whole sequence in the test process, with a service that
// keeps running, and checks exit codes, log lines, events and files. SetUp gives each test its own
// directories and sockets, and routes the log to log_ and the events to events_. RunUntilThenStop
// starts the runner on a second thread, polls the log until the start-up is over, cancels the
// parent context and joins. Tests of early ends call runNormalMode directly, since it returns
// without a stop from outside. One test apart from the fixture covers pending stop signals.
class NormalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = testing::TextLogContext(log_);
    dir_.Mkdir("conf");
    dir_.Mkdir("run");
    opts_.ConfigDir = dir_ / "conf";
    opts_.RunDir = dir_ / "run";
    // The sockets lie in the temporary directory, so a run does not depend on socket paths of the
    // machine.
    opts_.HealthSocketPath = dir_ / "run/huxd-health.sock";
    opts_.SyslogSocketPath = dir_ / "run/dev-log.sock";
    opts_.Env = modes::EnvMap{};
    opts_.EventCallback = events_.Callback();
    // The service sleeps for 30 s so that it is still running when the stop arrives and counts in
    // services_stopped.
    dir_.Write("conf/services.d/a.yaml",
               "apiVersion: v1\nkind: Service\nmetadata:\n  name: a\nspec:\n  exec:\n"
               "    command: /bin/sleep\n    args: [\"30\"]\n",
               0644);
  }
  // The event types in order, without the service manager's own events and
  // those that the health monitor and the syslog receiver deliver on threads
  // of their own.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const std::string& e : events_.Lines()) {
      std::string type = e.substr(0, e.find(' '));
      // The two exceptions have a fixed place in the run's sequence, so they stay in the list. The
      // other service events would make an exact comparison depend on timing.
      if (type.rfind("service.", 0) == 0 && type != "service.all.healthy" &&
          type != "service.skipped") {
        continue;
      }
      if (type.rfind("healthcheck.", 0) == 0 || type.rfind("syslog.", 0) == 0) continue;
      out.push_back(type);
    }
    return out;
  }
  // Tests compare with an empty string to show that no event of a type came.
  std::string Event(const std::string& type) const { return events_.First(type); }
  bool Logged(const std::string& text) const {
    return log_->Text().find(text) != std::string::npos;
  }
  bool Exists(const std::string& rel) const { return access((dir_ / rel).c_str(), F_OK) == 0; }

  // Runs the runner on a thread; ends its parent context once the log shows
  // ready and the runner has reached its main wait (a stop before that ends
  // the start-up early, without the ordered shutdown).
  int RunUntilThenStop(modes::Mode mode, const std::string& ready) {
    auto [parent, cancel] = WithCancel(ctx_);
    int code = -1;
    std::jthread runner([&, parent = parent] { code = runNormalMode(parent, mode, opts_); });
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Both lines are needed: "All 1 services healthy", for example, is logged while the start-up
    // still has phases to go. The 30 s bound keeps a missing line from blocking the loop for good.
    while (!(Logged(ready) && Logged(kMainWait)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    // These checks must not leave the function early: the jthread destructor joins, and without
    // the cancel below the runner would stay in its main wait.
    EXPECT_TRUE(Logged(ready)) << log_->Text();
    EXPECT_TRUE(Exists("run/huxd.pid"));
    cancel();
    runner.join();
    return code;
  }
  // This must equal the line that NormalPolicy::Operate logs, including the level padded to eight
  // columns. If the two differ, each run through RunUntilThenStop waits its full 30 s before the
  // stop.
  static constexpr const char* kMainWait = "DEBUG   Startup complete, waiting for a stop request\n";

  TempDir dir_;
  // The writer exists before SetUp runs, which hands it to the log context.
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
  Context ctx_;
  Options opts_;
  testing::EventLines events_;
};

TEST_F(NormalRunTest, WholeRunEvents) {
  dir_.Script("conf/init.d/10-ok", "exit 0");
  EXPECT_EQ(RunUntilThenStop(modes::Mode::kNormal, "All 1 services healthy"), 0) << log_->Text();
  EXPECT_EQ(Types(),
            (std::vector<std::string>{
                "system.startup", "system.config.loaded", "notify.socket.created",
                "hook.stage.start", "hook.start", "hook.complete", "hook.stage.complete",
                "service.all.healthy", "system.phase.start", "system.phase.complete",
                "system.phase.start", "system.phase.complete", "api.started",
                "system.shutdown.initiated", "notify.socket.closed", "system.shutdown.complete"}));
  const std::string sock = dir_ / "run/huxd-notify.sock";
  EXPECT_EQ(Event("notify.socket.created"), "notify.socket.created {\"path\":\"" + sock + "\"}");
  EXPECT_EQ(Event("notify.socket.closed"), "notify.socket.closed {\"path\":\"" + sock + "\"}");
  EXPECT_EQ(Event("api.started"),
            "api.started {\"socket_path\":\"" + (dir_ / "run/huxd.sock") + "\"}");
  // Two phases complete in this run and Event returns the first, so this checks the timers phase;
  // with no timers configured the count is 0.
  EXPECT_EQ(Event("system.phase.complete"),
            R"(system.phase.complete {"phase":"timers","timers_count":0})");
  EXPECT_EQ(Event("service.all.healthy")
                .rfind(R"(service.all.healthy {"services_count":1,"startup_duration_ms":)", 0),
            0u);
  EXPECT_EQ(Event("system.startup"),
            "system.startup {\"pid\":" + std::to_string(getpid()) + ",\"ci_mode\":false}");
  EXPECT_EQ(Event("system.shutdown.initiated"),
            R"(system.shutdown.initiated {"signal":"context_canceled","services_stopped":1})");
  EXPECT_EQ(Event("system.shutdown.complete")
                .rfind(R"(system.shutdown.complete {"services_stopped":1,"duration_ms":)", 0),
            0u);
  EXPECT_TRUE(Logged("INFO    Shutdown initiated\n"));
  EXPECT_TRUE(Logged("INFO    huxd shutdown complete\n"));
  EXPECT_FALSE(Logged("WARN")) << log_->Text();
  EXPECT_FALSE(Exists("run/huxd.pid"));
}

TEST_F(NormalRunTest, ServicesDisabled) {
  EXPECT_EQ(RunUntilThenStop(modes::Mode::kDisableServices, "skipping service startup"), 0)
      << log_->Text();
  EXPECT_TRUE(
      Logged("INFO    HUX_DISABLE_SERVICES set, skipping service startup (services "
             "registered but not started)\n"));
  EXPECT_EQ(Event("service.skipped"), "service.skipped {}");
  // Registered, never started.
  EXPECT_EQ(Event("service.all.healthy"), "");
  // With no service started there is nothing to stop, so the count is 0 here against 1 in the
  // whole run.
  EXPECT_EQ(Event("system.shutdown.initiated"),
            R"(system.shutdown.initiated {"signal":"context_canceled","services_stopped":0})");
}

TEST_F(NormalRunTest, ServicesStartInNameOrderPastFailures) {
  // The file name sorts first but the service in it is named c. Starting in file order would give
  // c, a, b; the checks below want a, b, c.
  dir_.Write("conf/services.d/0-first-file.yaml",
             "apiVersion: v1\nkind: Service\nmetadata:\n  name: c\nspec:\n  exec:\n"
             "    command: /bin/sleep\n    args: [\"30\"]\n",
             0644);
  // "b" cannot start; "c" still does, and not all are healthy.
  dir_.Write("conf/services.d/b.yaml",
             "apiVersion: v1\nkind: Service\nmetadata:\n  name: b\nspec:\n  exec:\n"
             "    command: /nonexistent/program\n",
             0644);
  // The wait is for c, the last to start, because the line about all services being healthy never
  // comes when b fails.
  EXPECT_EQ(RunUntilThenStop(modes::Mode::kNormal, "service \"c\" started"), 0) << log_->Text();
  const std::string text = log_->Text();
  const size_t a = text.find("starting service \"a\"");
  const size_t b = text.find("ERROR   Failed to start service b: ");
  const size_t c = text.find("starting service \"c\"");
  // A missing text gives npos, the largest size_t, and would pass as the right side of EXPECT_LT;
  // so the test stops here if one is absent.
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(Event("service.all.healthy"), "");
  EXPECT_EQ(text.find("All "), std::string::npos);
  // The count is 2 because a and c were running, while b never started.
  EXPECT_EQ(Event("system.shutdown.initiated"),
            R"(system.shutdown.initiated {"signal":"context_canceled","services_stopped":2})");
}

TEST_F(NormalRunTest, StopBeforeTheLoadEndsCleanlyAfterIt) {
  dir_.Script("conf/init.d/10-marker", "touch '" + (dir_ / "ran") + "'");
  auto [parent, cancel] = WithCancel(ctx_);
  // Canceling ahead of the call lets the runner return by itself, so no second thread is needed.
  cancel();
  EXPECT_EQ(runNormalMode(parent, modes::Mode::kNormal, opts_), 0);
  // The configuration is still loaded, then the run ends before the hooks.
  EXPECT_TRUE(Logged("INFO    Loaded 1 services, 0 timers\n")) << log_->Text();
  EXPECT_TRUE(Logged("DEBUG   Startup canceled after configuration load: context canceled\n"));
  EXPECT_FALSE(Exists("ran"));
  EXPECT_FALSE(Exists("run/huxd.pid"));
  EXPECT_EQ(Types(), (std::vector<std::string>{"system.startup", "system.config.loaded"}));
}

TEST_F(NormalRunTest, ExecModeWithoutCommand) {
  opts_.ExecMode = true;
  EXPECT_EQ(runNormalMode(ctx_, modes::Mode::kDisableServices, opts_), 1);
  EXPECT_TRUE(Logged("ERROR   Exec mode requires command-line arguments\n")) << log_->Text();
  EXPECT_FALSE(Exists("run/huxd.pid"));
}

// Exec mode takes a SIGTERM or SIGINT that the signal handler's thread has
// not read yet as the stop request it is, instead of dying of it at the exec.
TEST(ExecStopRequest, APendingTermOrIntIsTaken) {
  // Nothing may be pending at the start, or the first result in the loop would prove nothing.
  EXPECT_FALSE(TakePendingStopRequest());
  for (int sig : {SIGTERM, SIGINT}) {
    // Both signals must be blocked at this point: kill then leaves the signal pending, whereas an
    // unblocked one with the default action would end the test process.
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(TakePendingStopRequest()) << sig;
    // The second call finds nothing, which shows that the first one consumed the signal and did
    // not just look at it.
    EXPECT_FALSE(TakePendingStopRequest()) << sig;
  }
}

TEST_F(NormalRunTest, UnusableRuntimeDirectory) {
  opts_.RunDir = dir_ / "missing";
  EXPECT_EQ(runNormalMode(ctx_, modes::Mode::kNormal, opts_), 3);
  EXPECT_TRUE(Logged("ERROR   Failed to create PID file: ")) << log_->Text();
  EXPECT_TRUE(Types().empty());
}

TEST_F(NormalRunTest, NotifySocketPathTaken) {
  // A regular file occupies the path where the runner wants its notify socket.
  dir_.Write("run/huxd-notify.sock", "not a socket", 0644);
  EXPECT_EQ(runNormalMode(ctx_, modes::Mode::kNormal, opts_), 3);
  EXPECT_TRUE(
      Logged("ERROR   Failed to start notify socket: notify socket path is not a Unix "
             "socket: " +
             (dir_ / "run/huxd-notify.sock")))
      << log_->Text();
  // The runner leaves the foreign file in place, removes its own PID file and ends before the
  // first hook stage.
  EXPECT_TRUE(Exists("run/huxd-notify.sock"));
  EXPECT_FALSE(Exists("run/huxd.pid"));
  EXPECT_EQ(Event("hook.stage.start"), "");
}

}  // namespace
}  // namespace hux::daemon
