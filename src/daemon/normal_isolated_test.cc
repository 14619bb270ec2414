// The normal runner in process, ended through its parent context: the events
// of a whole run, the cancellation points of the start-up and the services
// disabled mode. The process manager reaps with wait4(-1): in a PID namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/signal_hub.h"
#include "daemon/runners.h"
#include "hooks/test_fixture.h"
#include "quillet/quillet.h"

namespace hux::daemon {
namespace {

using hooks::testing::TempDir;
using namespace std::chrono_literals;

// Runs runNormalMode inside the test process against a temporary configuration and run directory,
// then checks its exit code, log text, events and leftover files. A global environment blocks the
// process signals before the first test. The fixture's SetUp writes one service and points the
// options at the directories, the log writer and the event list. Runs that must be stopped go
// through RunUntilIdleThenStop, which puts the runner on a second thread; runs that end by
// themselves are called directly.
class SignalsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { BlockProcessSignals(); }
};
// The initializer registers the environment before main, so its SetUp runs ahead of all tests, and
// threads they start later inherit the signal mask. GoogleTest owns the object and deletes it.
const auto* const kSignals = ::testing::AddGlobalTestEnvironment(new SignalsEnvironment);

class NormalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = quillet::NewStringWriter();
    ctx_ = quillet::ContextWithFormatter(Background(),
                                         std::make_shared<quillet::TextFormatter>(true, "unix"));
    // Debug level is needed because one test looks for a DEBUG line.
    ctx_ =
        quillet::ContextWithLevel(quillet::ContextWithOutput(ctx_, log_), quillet::Level::kDebug);
    dir_.Mkdir("conf");
    dir_.Mkdir("run");
    opts_.ConfigDir = dir_ / "conf";
    opts_.RunDir = dir_ / "run";
    opts_.Env = modes::EnvMap{};
    // An entry is the type, one space and the JSON data, as in "service.skipped {}"; Types and
    // Event depend on that space. The callback captures the fixture, so a run has to end before
    // the fixture goes.
    opts_.EventCallback = [this](const events::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(ev.Type + " " + ev.Data.dump());
    };
    dir_.Write("conf/services.d/a.yaml",
               "apiVersion: v1\nkind: Service\nmetadata:\n  name: a\nspec:\n  exec:\n"
               "    command: /bin/true\n",
               0644);
  }
  std::vector<std::string> Types() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const std::string& e : events_) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
  std::string Event(const std::string& type) {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& e : events_) {
      // The added space makes the whole type match: "hook.stage" does not find "hook.stage.start
      // {...}". The first match wins, and an empty string means there was none.
      if (e.rfind(type + " ", 0) == 0) return e;
    }
    return "";
  }
  bool Logged(const std::string& text) const {
    return log_->Text().find(text) != std::string::npos;
  }
  bool Exists(const std::string& rel) const { return access((dir_ / rel).c_str(), F_OK) == 0; }

  // Runs the runner on a thread; ends its parent context once the pid file
  // exists and the last hook stage is done.
  int RunUntilIdleThenStop(modes::Mode mode) {
    auto [parent, cancel] = WithCancel(ctx_);
    int code = -1;
    // The lambda holds its own copy of the context but writes code by reference, so code may be
    // read after the join and not before.
    std::jthread runner([&, parent = parent] { code = runNormalMode(parent, mode, opts_); });
    const auto end = std::chrono::steady_clock::now() + 10s;
    // After 10 s the loop gives up and the stop is sent anyway.
    while (!Logged("Hook stage pre-exec completed") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(Exists("run/huxd.pid"));
    // A stop during the start-up can end the run without the ordered shutdown, so the runner gets
    // a moment to move on from the logged line.
    std::this_thread::sleep_for(50ms);
    cancel();
    runner.join();
    return code;
  }

  TempDir dir_;
  std::shared_ptr<quillet::StringWriter> log_;
  Context ctx_;
  Options opts_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(NormalRunTest, WholeRunEvents) {
  dir_.Script("conf/init.d/10-ok", "exit 0");
  EXPECT_EQ(RunUntilIdleThenStop(modes::Mode::kNormal), 0) << log_->Text();
  EXPECT_EQ(Types(),
            (std::vector<std::string>{"system.startup", "system.config.loaded", "hook.stage.start",
                                      "hook.start", "hook.complete", "hook.stage.complete",
                                      "system.shutdown.initiated", "system.shutdown.complete"}));
  EXPECT_EQ(Event("system.startup"),
            "system.startup {\"pid\":" + std::to_string(getpid()) + ",\"ci_mode\":false}");
  EXPECT_EQ(Event("system.shutdown.initiated"),
            R"(system.shutdown.initiated {"signal":"context_canceled","services_stopped":0})");
  // The duration differs from run to run, so the text is compared up to its value; rfind from
  // position 0 yields 0 when the prefix matches.
  EXPECT_EQ(Event("system.shutdown.complete")
                .rfind(R"(system.shutdown.complete {"services_stopped":0,"duration_ms":)", 0),
            0u);
  EXPECT_TRUE(Logged("INFO    Shutdown initiated\n"));
  EXPECT_TRUE(Logged("INFO    huxd shutdown complete\n"));
  EXPECT_FALSE(Logged("WARN")) << log_->Text();
  EXPECT_FALSE(Exists("run/huxd.pid"));
}

TEST_F(NormalRunTest, ServicesDisabled) {
  EXPECT_EQ(RunUntilIdleThenStop(modes::Mode::kDisableServices), 0) << log_->Text();
  EXPECT_TRUE(
      Logged("INFO    HUX_DISABLE_SERVICES set, skipping service startup (services "
             "registered but not started)\n"));
  EXPECT_EQ(Event("service.skipped"), "service.skipped {}");
}

TEST_F(NormalRunTest, StopBeforeTheLoadEndsCleanlyAfterIt) {
  // The hook would create the file "ran", so its absence below shows that no hook ran.
  dir_.Script("conf/init.d/10-marker", "touch '" + (dir_ / "ran") + "'");
  auto [parent, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_EQ(runNormalMode(parent, modes::Mode::kNormal, opts_), 0);
  // The configuration is still loaded, then the run ends before the hooks.
  EXPECT_TRUE(Logged("INFO    Loaded 1 services, 0 timers\n")) << log_->Text();
  EXPECT_TRUE(Logged("DEBUG   Startup canceled after configuration load: context canceled\n"));
  EXPECT_FALSE(Exists("ran"));
  EXPECT_FALSE(Exists("run/huxd.pid"));
  // No shutdown events follow, as the run ends before the ordered shutdown.
  EXPECT_EQ(Types(), (std::vector<std::string>{"system.startup", "system.config.loaded"}));
}

TEST_F(NormalRunTest, ExecModeWithoutCommand) {
  opts_.ExecMode = true;
  EXPECT_EQ(runNormalMode(ctx_, modes::Mode::kDisableServices, opts_), 1);
  EXPECT_TRUE(Logged("ERROR   Exec mode requires command-line arguments\n")) << log_->Text();
  EXPECT_FALSE(Exists("run/huxd.pid"));
}

TEST_F(NormalRunTest, UnusableRuntimeDirectory) {
  // This directory is never created, so the PID file cannot be written. The empty event list below
  // shows that this fails ahead of system.startup.
  opts_.RunDir = dir_ / "missing";
  EXPECT_EQ(runNormalMode(ctx_, modes::Mode::kNormal, opts_), 3);
  EXPECT_TRUE(Logged("ERROR   Failed to create PID file: ")) << log_->Text();
  EXPECT_TRUE(Types().empty());
}

}  // namespace
}  // namespace hux::daemon
