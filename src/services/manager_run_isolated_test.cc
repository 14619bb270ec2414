// The start, supervision and stop paths against real children: sh scripts,
// and notify_send (tests/tools) playing an sd-notify service. Each case runs
// in a PID namespace of its own, since the process manager reaps and signals
// process groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/test_util.h"
#include "quillet/quillet.h"
#include "services/manager.h"
#include "services/test_support.h"
#include "support/files.h"

#ifndef HUX_NOTIFY_SEND
#define HUX_NOTIFY_SEND "notify_send"
#endif
#ifndef HUX_TERM_RECORD
#define HUX_TERM_RECORD "term_record"
#endif

namespace hux::services {

// Shortens the manager's fixed margins and fakes the daemon's user ID.
class ManagerTestPeer {
 public:
  static void SetStopMargin(Manager& m, Duration d) { m.stop_margin_ = d; }
  static void SetShutdownCap(Manager& m, Duration d) { m.shutdown_stop_cap_ = d; }
  static void SetUid(Manager& m, unsigned uid) {
    m.real_uid_ = [uid] { return uid; };
  }
  // Moves the service's wall-clock start time, as a clock step would.
  static void ShiftStartTime(Manager& m, const std::string& name, Duration d) {
    std::unique_lock<std::shared_mutex> l(m.mu_);
    m.services_.find(name)->second.info.StartTime += d;
  }
  // Runs before every spawn; set before the first start.
  static void BeforeSpawn(Manager& m, std::function<void()> f) {
    m.spawn_ = [spawn = m.spawn_, f](const Context& ctx, const process::SpawnConfig& cfg) {
      f();
      return spawn(ctx, cfg);
    };
  }
};

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kSend = HUX_NOTIFY_SEND;

class Recorder {
 public:
  events::EventCallback Callback() {
    return [this](const events::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(ev);
    };
  }
  std::vector<events::Event> Of(const std::string& type) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<events::Event> out;
    for (const auto& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& type) const { return Of(type).size(); }
  // Of one service.
  size_t Count(const std::string& type, const std::string& name) const {
    size_t n = 0;
    for (const auto& e : Of(type)) n += e.Data["name"] == name;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::Event> events_;
};

bool Eventually(const std::function<bool()>& f, Duration limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = quillet::NewStringWriter();
    std::tie(daemon_ctx_, daemon_cancel_) = WithCancel(quillet::ContextWithLevel(
        quillet::ContextWithOutput(Background(), Output()), quillet::Level::kDebug));
    pm_ = process::NewManager();
    ASSERT_FALSE(pm_->Start(daemon_ctx_));
    auto m = NewManager(daemon_ctx_, dir_.path(), nullptr, nullptr, pm_, nullptr);
    ASSERT_TRUE(m.ok());
    m_ = *m;
  }
  void TearDown() override {
    m_->StopAll(Background(), nullptr, true);
    EXPECT_TRUE(m_->WaitMonitors(10s));
    m_.reset();
    (void)pm_->Stop(Background(), 2s);
  }

  // Where the daemon's log goes.
  virtual std::shared_ptr<quillet::Writer> Output() { return log_; }

  std::shared_ptr<config::ServiceConfig> Service(const std::string& name,
                                                 const std::string& script) {
    auto c = std::make_shared<config::ServiceConfig>();
    c->Name = name;
    c->Command = "/bin/sh";
    c->Args = {"-c", script};
    c->StartTimeout = 3s;
    c->StopTimeout = 2s;
    c->RestartDelay = 20ms;
    c->RestartDelayMax = 80ms;
    return c;
  }
  void Register(const std::shared_ptr<config::ServiceConfig>& c) { m_->RegisterService(c); }
  Error Start(const std::string& name, const Context& ctx = Background()) {
    return m_->StartService(ctx, name, rec_.Callback());
  }
  Error Stop(const std::string& name, bool shutdown = false) {
    return m_->StopService(Background(), name, rec_.Callback(), shutdown);
  }
  bool WaitState(const std::string& name, State s, Duration limit = 10s) {
    return Eventually([&] { return m_->GetState(name) == s; }, limit);
  }
  bool Logged(const std::string& text) const {
    return log_->Text().find(text) != std::string::npos;
  }
  std::string ReadFile(const std::string& path) const { return hux::testing::ReadFile(path); }
  // Starts a service that ignores SIGTERM and then runs body, with a stop
  // time-out of 30 s, and waits until its script runs.
  void StartIgnoringSigterm(const std::string& name, const std::string& body) {
    const std::string ready = dir_.Join("ready-" + name);
    auto c = Service(name, "trap '' TERM; touch " + ready + "; " + body);
    c->StopTimeout = 30s;
    Register(c);
    ASSERT_FALSE(Start(name));
    ASSERT_TRUE(Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  }

  // The "service.failed" events of the supervision task, which carry the
  // last run's exit code (the start path's own have none).
  std::vector<events::Event> SupervisionFailures() const {
    std::vector<events::Event> out;
    for (const auto& e : rec_.Of("service.failed")) {
      if (e.Data.contains("exit_code")) out.push_back(e);
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<quillet::StringWriter> log_;
  Context daemon_ctx_;
  CancelFunc daemon_cancel_;
  std::shared_ptr<process::Manager> pm_;
  std::shared_ptr<Manager> m_;
  Recorder rec_;
};

TEST_F(ServiceRunTest, NoneTypeRunsAtOnceWithItsEnvironmentAndStops) {
  const std::string env_file = dir_.Join("env");
  auto c = Service("web", "env > " + env_file + "; echo hello; echo oops >&2; exec sleep 30");
  c->WatchdogTimeout = Duration(0);  // the default interval
  Register(c);

  // A service that never ran stops at once.
  EXPECT_FALSE(Stop("web"));
  ASSERT_EQ(rec_.Count("service.stopping"), 1u);
  EXPECT_EQ(rec_.Of("service.stopping")[0].Data["pid"], 0);

  ASSERT_FALSE(Start("web"));
  EXPECT_EQ(m_->GetState("web"), State::kRunning);
  auto info = m_->GetInfo("web");
  ASSERT_TRUE(info);
  EXPECT_GT(info->PID, 0);
  EXPECT_EQ(info->MainPID, info->PID);
  EXPECT_NE(info->ReadyTime, WallTime{});
  for (const char* ev : {"service.starting", "service.started", "service.ready"}) {
    EXPECT_EQ(rec_.Count(ev), 1u) << ev;
  }
  EXPECT_EQ(rec_.Of("service.started")[0].Data["notify_type"], "none");

  Error again = Start("web");
  EXPECT_TRUE(IsAlreadyRunning(again));
  EXPECT_EQ(again.Text(), "service already running: web");

  ASSERT_TRUE(Eventually([&] { return Logged("[service:web] oops"); }));
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(env_file).find("HUX_TOKEN=") != std::string::npos; }));
  const std::string env = ReadFile(env_file);
  EXPECT_NE(env.find("WATCHDOG_USEC=30000000\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
  EXPECT_EQ(env.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_TRUE(Logged("[service:web] hello"));

  EXPECT_FALSE(Stop("web"));
  EXPECT_EQ(m_->GetState("web"), State::kStopped);
  EXPECT_TRUE(m_->WaitMonitors(5s));
  EXPECT_EQ(rec_.Count("service.stopped"), 1u);
  EXPECT_EQ(rec_.Count("service.failed") + rec_.Count("service.killed"), 0u);
  EXPECT_EQ(m_->GetInfo("web")->PID, 0);
}

TEST_F(ServiceRunTest, OutputFollowsTheLogLevel) {
  struct Case {
    std::string level;
    bool out, err;
  } cases[] = {{"info", true, true}, {"warn", false, true}, {"error", false, false}};
  for (const Case& tc : cases) {
    const std::string name = "svc-" + tc.level;
    auto c = Service(name, "echo out-" + tc.level + "; echo err-" + tc.level + " >&2; touch " +
                               dir_.Join("printed-" + tc.level) + "; exec sleep 30");
    c->LogLevel = tc.level;
    Register(c);
    ASSERT_FALSE(Start(name));
  }
  // Each service has printed both lines before it is stopped, and its stop
  // line follows all that its run wrote: once that shows, a line that is
  // missing was left out, not late.
  for (const Case& tc : cases) {
    const std::string name = "svc-" + tc.level;
    ASSERT_TRUE(
        Eventually([&] { return ::access(dir_.Join("printed-" + tc.level).c_str(), F_OK) == 0; }));
    ASSERT_FALSE(Stop(name));
    ASSERT_TRUE(Eventually([&] { return Logged("service \"" + name + "\" stopped"); }));
    EXPECT_EQ(Logged("[service:" + name + "] out-" + tc.level), tc.out) << tc.level;
    EXPECT_EQ(Logged("[service:" + name + "] err-" + tc.level), tc.err) << tc.level;
  }
}

TEST_F(ServiceRunTest, RefusedStarts) {
  auto blocked = Service("blocked", "exec sleep 30");
  blocked->FileConditions = {{dir_.Join("missing"), true}};
  Register(blocked);
  Error e = Start("blocked");
  EXPECT_TRUE(IsBlocked(e));
  EXPECT_EQ(e.Text(), "service conditions not met: blocked");
  auto info = m_->GetInfo("blocked");
  EXPECT_EQ(info->State, State::kBlocked);
  EXPECT_EQ(info->PID, 0);
  EXPECT_EQ(rec_.Count("service.started"), 0u);

  EXPECT_TRUE(IsNotFound(Start("nope")));

  auto user = Service("user", "exec sleep 30");
  user->User = "nobody";
  Register(user);
  ManagerTestPeer::SetUid(*m_, 1000);
  e = Start("user");
  EXPECT_TRUE(Is(e, ErrNotRunningAsRoot()));
  EXPECT_EQ(e.Text(),
            "start service \"user\": check user/group root for service \"user\": not running as "
            "root: cannot switch user/group for service \"user\" (user=\"nobody\", group=\"\")");
  EXPECT_EQ(m_->GetState("user"), State::kFailed);
  EXPECT_EQ(rec_.Count("service.failed"), 1u);
  EXPECT_EQ(rec_.Count("service.started"), 0u);
}

TEST_F(ServiceRunTest, SdNotifyReadinessAndMessagesAfterIt) {
  // Each step after readiness waits for a file from the test, so no state is
  // missed however slowly either side runs.
  const std::string go = dir_.Join("go"), reloaded = dir_.Join("reloaded"),
                    enough = dir_.Join("enough");
  auto wait_for = [](const std::string& f) {
    return "while [ ! -e " + f + " ]; do sleep 0.02; done; ";
  };
  // Refused datagrams first (no token, a wrong token), then readiness; after
  // readiness: reloading, back to ready, watchdog pings, then a status.
  auto c =
      Service("db", kSend + " --no-token READY=1; " + kSend + " --token bogus READY=1; " + kSend +
                        " STATUS=warming MAINPID=0; sleep 0.2; " + kSend + " READY=1 STATUS=up; " +
                        wait_for(go) + kSend + " RELOADING=1; " + wait_for(reloaded) + kSend +
                        " READY=1; while [ ! -e " + enough + " ]; do " + kSend +
                        " WATCHDOG=1; sleep 0.1; done; " + kSend + " STATUS=done; exec sleep 30");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 20s;  // generous for slow sanitizer builds
  // Far above the ping interval, so that a slow spawn of the sender on a busy
  // machine does not let it expire.
  c->WatchdogTimeout = 5s;
  Register(c);
  ASSERT_FALSE(Start("db"));
  auto info = m_->GetInfo("db");
  EXPECT_EQ(info->State, State::kRunning);
  EXPECT_EQ(info->Status, "up");
  EXPECT_EQ(info->MainPID, info->PID);
  ASSERT_EQ(rec_.Count("service.ready"), 1u);

  { std::ofstream(go) << "1"; }
  ASSERT_TRUE(WaitState("db", State::kReloading));
  { std::ofstream(reloaded) << "1"; }
  ASSERT_TRUE(WaitState("db", State::kRunning));
  ASSERT_TRUE(Eventually([&] { return m_->GetNotifyState("db")->WatchdogEnabled; }, 30s));
  // Pings spanning more than a whole interval: without them re-arming the
  // watchdog it would have expired on the way.
  const WallTime first = m_->GetNotifyState("db")->LastWatchdog;
  ASSERT_TRUE(Eventually(
      [&] { return m_->GetNotifyState("db")->LastWatchdog - first > c->WatchdogTimeout; }, 60s));
  { std::ofstream(enough) << "1"; }
  ASSERT_TRUE(Eventually([&] { return m_->GetInfo("db")->Status == "done"; }, 30s));
  info = m_->GetInfo("db");
  EXPECT_EQ(info->State, State::kRunning);
  EXPECT_EQ(info->RestartCount, 0);
  EXPECT_EQ(rec_.Count("service.unhealthy"), 0u);
  EXPECT_TRUE(Logged("watchdog activated for service db"));
}

// The start time-out counts from the spawn, so the child's SIGTERM trap may
// come too late on a busy machine; the child marks that it was in place, and
// an attempt whose trap came after the SIGTERM (no mark) is made again with a
// longer time-out.
TEST_F(ServiceRunTest, StartTimeoutEndsTheAttemptWithSigtermThenSigkill) {
  bool escalated = false;
  int attempt = 0;
  for (Duration timeout : {Duration(200ms), Duration(2s), Duration(10s)}) {
    const std::string name = "slow" + std::to_string(attempt++);
    const std::string trapped = dir_.Join("trapped-" + name);
    SCOPED_TRACE(name);
    auto c = Service(name, "trap '' TERM; touch " + trapped + "; while :; do sleep 0.05; done");
    c->NotifyType = "sd-notify";
    c->StartTimeout = timeout;
    c->StopTimeout = 300ms;
    Register(c);
    Error e = Start(name);
    EXPECT_TRUE(Is(e, ErrStartTimeout()));
    EXPECT_EQ(e.Text(), Format("start service %q: wait for service %q ready: start timeout after "
                               "%v for service %q",
                               name, name, timeout, name));
    auto info = m_->GetInfo(name);
    EXPECT_EQ(info->State, State::kFailed);
    EXPECT_EQ(info->PID, 0);
    EXPECT_EQ(rec_.Count("service.failed", name), 1u);
    // No socket file is left behind, and no monitor runs.
    struct stat st;
    EXPECT_NE(::stat((dir_.path() + "/hux/notify/" + name + ".sock").c_str(), &st), 0);
    EXPECT_TRUE(m_->WaitMonitors(0s));
    if (::access(trapped.c_str(), F_OK) != 0) continue;
    escalated = true;
    EXPECT_TRUE(Logged("start-failure process did not exit on SIGTERM, SIGKILL sent"));
    break;
  }
  EXPECT_TRUE(escalated) << "the child never set its trap in time";
}

TEST_F(ServiceRunTest, WatchdogDuringStartupFailsTheStart) {
  auto c = Service("wd", kSend + " WATCHDOG=1; exec sleep 30");
  c->NotifyType = "sd-notify";
  c->WatchdogTimeout = 150ms;
  Register(c);
  Error e = Start("wd");
  EXPECT_TRUE(Is(e, ErrWatchdogStartup())) << e.Text();
  EXPECT_EQ(m_->GetState("wd"), State::kFailed);
}

TEST_F(ServiceRunTest, StopDuringReadinessLeavesStopped) {
  auto c = Service("wait", "exec sleep 30");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 10s;
  Register(c);
  Error start_err;
  std::thread starter([&] { start_err = Start("wait"); });
  ASSERT_TRUE(Eventually([&] { return m_->GetInfo("wait")->PID != 0; }));
  EXPECT_FALSE(Stop("wait"));
  starter.join();
  EXPECT_TRUE(Is(start_err, ErrStoppedWhileWaiting())) << start_err.Text();
  EXPECT_EQ(start_err.Text(),
            "start service \"wait\": wait for service \"wait\" ready: service stopped while "
            "waiting for ready \"wait\"");
  EXPECT_EQ(m_->GetState("wait"), State::kStopped);
}

// The stop and the clean-up of the start it ends share one SIGTERM.
TEST_F(ServiceRunTest, StopDuringReadinessSendsOneSigterm) {
  const std::string record = dir_.Join("terms");
  auto c = Service("wait", "exec " + std::string(HUX_TERM_RECORD) + " " + record + " 300");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 20s;
  Register(c);
  Error start_err;
  std::thread starter([&] { start_err = Start("wait"); });
  ASSERT_TRUE(Eventually([&] { return ReadFile(record).find(" ready\n") != std::string::npos; }));
  EXPECT_FALSE(Stop("wait"));
  starter.join();
  EXPECT_TRUE(Is(start_err, ErrStoppedWhileWaiting())) << start_err.Text();
  const std::string lines = ReadFile(record);
  size_t terms = 0;
  for (size_t at = lines.find(" TERM\n"); at != std::string::npos;
       at = lines.find(" TERM\n", at + 1)) {
    ++terms;
  }
  EXPECT_EQ(terms, 1u) << lines;
  EXPECT_TRUE(Logged("start-failure process exited on SIGTERM")) << log_->Text();
}

// A service may report RELOADING or STOPPING before READY: the start is still
// in progress, and a second start is refused rather than racing it.
TEST_F(ServiceRunTest, SecondStartDuringReadinessIsRefused) {
  const std::string flag = dir_.Join("go");
  auto c = Service("rl", kSend + " RELOADING=1; while [ ! -e " + flag +
                             " ]; do sleep 0.02; done; " + kSend + " READY=1; exec sleep 30");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 20s;
  Register(c);
  Error first;
  std::thread starter([&] { first = Start("rl"); });
  ASSERT_TRUE(WaitState("rl", State::kReloading));
  Error second = Start("rl");
  EXPECT_TRUE(IsAlreadyRunning(second)) << second.Text();
  EXPECT_EQ(second.Text(), "service already running: rl");
  { std::ofstream(flag) << "1"; }
  starter.join();
  ASSERT_FALSE(first) << first.Text();
  auto info = m_->GetInfo("rl");
  EXPECT_EQ(info->State, State::kRunning);
  ASSERT_GT(info->PID, 0);
  EXPECT_EQ(::kill(info->PID, 0), 0);
  EXPECT_EQ(rec_.Count("service.started"), 1u);
}

// A run that ends before READY fails its start at once, its exit in the
// error, instead of at the end of the start time-out.
TEST_F(ServiceRunTest, ExitBeforeReadyFailsTheStartAtOnce) {
  auto c = Service("crash", "exit 3");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 120s;
  Register(c);
  const auto t0 = std::chrono::steady_clock::now();
  Error e = Start("crash");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_TRUE(Is(e, ErrExitedWhileWaiting())) << e.Text();
  EXPECT_EQ(e.Text(),
            "start service \"crash\": wait for service \"crash\" ready: process exited while "
            "waiting for ready: service \"crash\": exit status 3");
  EXPECT_EQ(m_->GetState("crash"), State::kFailed);
  EXPECT_EQ(m_->GetInfo("crash")->PID, 0);
  // The record carries the code the run ended with.
  EXPECT_EQ(m_->GetInfo("crash")->ExitCode, 3);
  ASSERT_EQ(rec_.Count("service.failed"), 1u);
  EXPECT_EQ(rec_.Of("service.failed")[0].Data["error"],
            "process exited while waiting for ready: service \"crash\": exit status 3");
}

// A stop of a run that ends on the supervision task's SIGTERM: the stop's own
// kill finds the run already collected and stays quiet.
TEST_F(ServiceRunTest, StopOfARunThatEndsAtOnceLogsNoWarning) {
  auto c = Service("quick", kSend + " READY=1; exec sleep 30");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 20s;
  Register(c);
  ASSERT_FALSE(Start("quick"));
  EXPECT_FALSE(Stop("quick", true));
  EXPECT_EQ(m_->GetState("quick"), State::kStopped);
  EXPECT_TRUE(m_->WaitMonitors(5s));
  EXPECT_EQ(log_->Text().find("WARN"), std::string::npos) << log_->Text();
}

// A run that has exited but whose supervision task has not recorded it yet
// (here held in an event callback): the stop waits for that record, and
// answers once it is made, long before its own deadline.
TEST_F(ServiceRunTest, AStopAnswersOnceTheExitIsRecordedHoweverLateThatComes) {
  hux::Signal in_callback, go_on;
  std::optional<std::jthread> stopper;
  // Declared after the stopper: whatever fails, the task goes on first.
  struct GoOnAtExit {
    hux::Signal s;
    ~GoOnAtExit() { s.Fire(); }
  } go_on_at_exit{go_on};
  events::EventCallback cb = [&, rec = rec_.Callback()](const events::Event& ev) {
    rec(ev);
    if (ev.Type != "system.fdstore.ignored") return;
    in_callback.Fire();
    go_on.Wait();
  };
  const std::string go = dir_.Join("go");
  auto c = Service("late", kSend + " READY=1; while [ ! -e " + go + " ]; do sleep 0.02; done; " +
                               kSend + " FDSTORE=1; exec sleep 30");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 20s;
  c->StopTimeout = 1h;  // only the record can end this stop in time
  Register(c);
  ASSERT_FALSE(m_->StartService(Background(), "late", cb));
  const process::ProcessPtr proc = pm_->GetByPID(m_->GetInfo("late")->PID);
  ASSERT_TRUE(proc);
  { std::ofstream(go) << "1"; }
  ASSERT_TRUE(in_callback.WaitFor(30s));
  hux::Signal returned;
  Error err;
  stopper.emplace([&] {
    err = m_->StopService(Background(), "late", cb, false);
    returned.Fire();
  });
  ASSERT_TRUE(proc->ExitCh().WaitFor(30s));
  EXPECT_FALSE(returned.Fired());
  EXPECT_EQ(m_->GetState("late"), State::kRunning);
  go_on.Fire();
  EXPECT_TRUE(returned.WaitFor(30s));
  stopper.reset();
  EXPECT_FALSE(err);
  EXPECT_EQ(m_->GetState("late"), State::kStopped);
}

TEST_F(ServiceRunTest, ContextEndDuringReadiness) {
  auto c = Service("api", "exec sleep 30");
  c->NotifyType = "sd-notify";
  Register(c);
  auto [ctx, cancel] = WithTimeout(Background(), 150ms);
  Error e = Start("api", ctx);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded()));
  EXPECT_NE(e.Text().find("context cancelled: context deadline exceeded"), std::string::npos);
  EXPECT_EQ(m_->GetState("api"), State::kFailed);
  cancel();
}

TEST_F(ServiceRunTest, WatchdogExpiryWhileRunningKillsAndRestarts) {
  auto c = Service("wdr", kSend + " READY=1 WATCHDOG=1; exec sleep 30");
  c->NotifyType = "sd-notify";
  c->WatchdogTimeout = 200ms;
  c->Restart = "on-failure";
  Register(c);
  ASSERT_FALSE(Start("wdr"));
  ASSERT_TRUE(Eventually([&] { return rec_.Count("service.restarting") >= 1; }));
  auto unhealthy = rec_.Of("service.unhealthy");
  ASSERT_GE(unhealthy.size(), 1u);
  EXPECT_EQ(unhealthy[0].Phase, "healthcheck");
  EXPECT_EQ(unhealthy[0].Data["reason"], "watchdog timeout");
  EXPECT_EQ(m_->GetInfo("wdr")->Err.Text(), "killed by signal terminated");
}

TEST(BackoffTest, DoublesUpToTheCapAndResetsAfterAStableRun) {
  config::ServiceConfig cfg;
  cfg.ApplyDefaults();
  Duration cur{0};
  std::vector<Duration> got;
  for (int i = 0; i < 8; ++i) got.push_back(CalculateNextBackoff(&cur, cfg, 1s).delay);
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(got, want);
  BackoffStep reset = CalculateNextBackoff(&cur, cfg, 300s);
  EXPECT_TRUE(reset.reset);
  EXPECT_EQ(reset.delay, 1s);
  EXPECT_EQ(cur, 2s);
  EXPECT_FALSE(CalculateNextBackoff(&cur, cfg, 299s).reset);

  // The largest delays stay the largest, never wrap round.
  cfg.RestartDelay = cfg.RestartDelayMax = cfg.RestartDelayReset = Duration::max();
  cur = Duration(0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(CalculateNextBackoff(&cur, cfg, 1s).delay, Duration::max());
  EXPECT_EQ(cur, Duration::max());
}

TEST(RestartPolicyTest, Table) {
  struct Case {
    const char* policy;
    int code;
    bool signaled;
    bool restart;
  } cases[] = {
      {"never", 0, false, false},      {"never", 3, false, false},
      {"never", 0, true, false},       {"always", 0, false, true},
      {"always", 3, false, true},      {"always", 0, true, true},
      {"on-failure", 0, false, false}, {"on-failure", 3, false, true},
      {"on-failure", 0, true, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ShouldRestart(tc.policy, tc.code, tc.signaled), tc.restart)
        << tc.policy << " " << tc.code << " " << tc.signaled;
  }
}

// Each policy against a clean exit, a failure and a signal, through real runs.
TEST_F(ServiceRunTest, PolicyTimesExit) {
  struct Case {
    std::string policy, script;
    State state;
    bool restart;
    const char* final_event;  // without a restart
  } cases[] = {
      {"never", "exit 0", State::kStopped, false, nullptr},
      {"never", "exit 3", State::kFailed, false, "service.failed"},
      {"never", "kill -KILL $$", State::kKilled, false, "service.killed"},
      {"on-failure", "exit 0", State::kStopped, false, nullptr},
      {"on-failure", "exit 3", State::kFailed, true, nullptr},
      {"on-failure", "kill -KILL $$", State::kKilled, true, nullptr},
      {"always", "exit 0", State::kStopped, true, nullptr},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string name = "p" + std::to_string(n++);
    auto c = Service(name, "sleep 0.1; " + tc.script);
    c->Restart = tc.policy;
    // The first restart waits past the test's end: the exit's state shows.
    c->RestartDelay = 1h;
    Register(c);
    ASSERT_FALSE(Start(name));
  }
  n = 0;
  for (const Case& tc : cases) {
    const std::string name = "p" + std::to_string(n++);
    SCOPED_TRACE(tc.policy + " / " + tc.script);
    ASSERT_TRUE(WaitState(name, tc.state));
    if (tc.restart) {
      ASSERT_TRUE(Eventually([&] {
        for (const auto& ev : rec_.Of("service.restart.delay")) {
          if (ev.Data["name"] == name) return true;
        }
        return false;
      }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return rec_.Count("service.stopped") >= std::size(cases); }));
  // The final events follow the exits' clean-up.
  ASSERT_TRUE(
      Eventually([&] { return rec_.Count("service.failed") + rec_.Count("service.killed") >= 2; }));
  n = 0;
  for (const Case& tc : cases) {
    const std::string name = "p" + std::to_string(n++);
    if (!tc.final_event) continue;
    bool seen = false;
    for (const auto& ev : rec_.Of(tc.final_event)) seen = seen || ev.Data["name"] == name;
    EXPECT_TRUE(seen) << name << " " << tc.final_event;
  }
  // The killed run's error names the signal.
  EXPECT_EQ(m_->GetInfo("p2")->Err.Text(), "killed by signal killed");
  EXPECT_EQ(rec_.Count("service.restarting"), 0u);  // all still in their first delay

  // A stop during the backoff ends the task without a restart and keeps the
  // state the exit made.
  EXPECT_FALSE(Stop("p4"));
  EXPECT_FALSE(Stop("p5"));
  EXPECT_FALSE(Stop("p6"));
  EXPECT_TRUE(m_->WaitMonitors(5s));
  EXPECT_EQ(m_->GetState("p4"), State::kFailed);
  EXPECT_EQ(m_->GetState("p5"), State::kKilled);
  EXPECT_EQ(rec_.Count("service.restarting"), 0u);
  for (const char* ev : {"service.failed", "service.killed"}) {
    for (const auto& e : rec_.Of(ev)) {
      EXPECT_NE(e.Data["name"], "p4");
      EXPECT_NE(e.Data["name"], "p5");
    }
  }
}

// What the events carry. Uptimes are taken on the steady clock: a step of the
// wall clock (here the start time moved back by an hour) changes none.
TEST_F(ServiceRunTest, EventPayloads) {
  const std::string go = dir_.Join("go");
  const std::string wait = "while [ ! -e " + go + " ]; do sleep 0.02; done; ";
  auto failing = Service("fail", wait + "exit 3");
  auto killed = Service("kill", wait + "kill -KILL $$");
  auto flapping = Service("flap", "exit 3");
  flapping->Restart = "on-failure";
  for (const auto& c : {failing, killed, flapping}) Register(c);
  for (const char* name : {"fail", "kill"}) {
    ASSERT_FALSE(Start(name));
    ManagerTestPeer::ShiftStartTime(*m_, name, -1h);
  }
  const int fail_pid = m_->GetInfo("fail")->PID;
  { std::ofstream(go) << "1"; }
  ASSERT_TRUE(
      Eventually([&] { return rec_.Count("service.failed") + rec_.Count("service.killed") == 2; }));

  auto of = [&](const std::string& type, const std::string& name) {
    for (const auto& ev : rec_.Of(type)) {
      if (ev.Data["name"] == name) return ev.Data;
    }
    ADD_FAILURE() << "no " << type << " of " << name;
    return Json();
  };
  Json stopped = of("service.stopped", "fail");
  EXPECT_EQ(stopped["pid"], fail_pid);
  EXPECT_EQ(stopped["exit_code"], 3);
  EXPECT_LT(stopped["uptime_ms"].get<int64_t>(), 60000);
  // A plain non-zero exit names its status, in the record and the event.
  EXPECT_EQ(m_->GetInfo("fail")->Err.Text(), "exit status 3");
  Json failed = of("service.failed", "fail");
  EXPECT_EQ(failed["error"], "exit status 3");
  EXPECT_EQ(failed["exit_code"], 3);
  EXPECT_LT(failed["uptime_ms"].get<int64_t>(), 60000);
  EXPECT_GE(failed["uptime_ms"].get<int64_t>(), stopped["uptime_ms"].get<int64_t>());
  Json kill = of("service.killed", "kill");
  EXPECT_EQ(kill["error"], "killed by signal killed");
  EXPECT_EQ(kill["exit_code"], 0);
  EXPECT_LT(kill["uptime_ms"].get<int64_t>(), 60000);

  // The restart delay doubles from 20 ms, capped at 80 ms.
  ASSERT_FALSE(Start("flap"));
  ASSERT_TRUE(Eventually([&] { return rec_.Count("service.restart.delay") >= 3; }));
  EXPECT_FALSE(Stop("flap"));
  auto delays = rec_.Of("service.restart.delay");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(delays[i].Data.dump(), Json({{"name", "flap"},
                                           {"delay_ms", std::vector<int>{20, 40, 80}[i]},
                                           {"attempt", i + 1},
                                           {"backoff_cap_ms", 80}})
                                         .dump());
  }
}

// The restart route: a stop, then a start while the old supervision task still
// settles what is left of its process group. The start waits for that task,
// then runs.
TEST_F(ServiceRunTest, StartAfterStopWaitsForTheOldTaskToSettle) {
  const std::string pid_file = dir_.Join("grandchild");
  // The grandchild names itself only once it ignores SIGTERM.
  auto c = Service("rs", "sh -c 'trap \"\" TERM; echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                             ".tmp " + pid_file + "; exec sleep 30' & exec sleep 30");
  Register(c);
  ASSERT_FALSE(Start("rs"));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pid_file).empty(); }));
  const int grandchild = std::stoi(ReadFile(pid_file));
  EXPECT_FALSE(Stop("rs"));  // the leader ends; the grandchild ignores SIGTERM
  EXPECT_EQ(m_->GetState("rs"), State::kStopped);
  ASSERT_FALSE(Start("rs"));
  // The old group was settled before the new run began.
  EXPECT_NE(::kill(grandchild, 0), 0);
  const std::string text = log_->Text();
  const size_t settled = text.find("cleaning up process group");
  const size_t restarted = text.rfind("starting service \"rs\"");
  ASSERT_NE(settled, std::string::npos) << text;
  EXPECT_LT(settled, restarted);
  auto info = m_->GetInfo("rs");
  EXPECT_EQ(info->State, State::kRunning);
  EXPECT_EQ(info->RestartCount, 0);
}

// A stop that comes while a start waits for the old supervision task ends
// that start: the service stays stopped.
TEST_F(ServiceRunTest, StopWhileAStartWaitsForTheOldTask) {
  auto c = Service("wt", "trap '' TERM; " + kSend + " READY=1; " + kSend +
                             " RELOADING=1; while :; do sleep 0.05; done");
  c->NotifyType = "sd-notify";
  c->StartTimeout = 20s;
  c->StopTimeout = 300ms;
  Register(c);
  ASSERT_FALSE(Start("wt"));
  ASSERT_TRUE(WaitState("wt", State::kReloading));
  Error second;
  std::thread starter([&] { second = Start("wt"); });
  // The waiting start marks the old run's end as requested.
  ASSERT_TRUE(Eventually([&] { return m_->GetInfo("wt")->stopping; }));
  EXPECT_FALSE(Stop("wt"));
  starter.join();
  EXPECT_TRUE(Is(second, ErrStoppedWhileWaiting())) << second.Text();
  EXPECT_EQ(second.Text(), "service stopped while waiting for ready \"wt\"");
  EXPECT_TRUE(m_->WaitMonitors(5s));
  EXPECT_EQ(m_->GetState("wt"), State::kStopped);
  EXPECT_EQ(rec_.Count("service.started"), 1u);
}

// A stop that comes while a restart attempt spawns (the service "starting",
// its run not yet published) answers once that attempt has ended, with the
// service "stopped": the second half of a restart then starts it again
// instead of finding it "starting".
TEST_F(ServiceRunTest, StopDuringARestartsSpawnAnswersWithTheRealState) {
  // Holds the second spawn (the first restart) until released. Shared with
  // the manager, which spawns until the fixture's tear-down.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int spawns = 0;        // guarded by mu
    bool release = false;  // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  ManagerTestPeer::BeforeSpawn(*m_, [gate] {
    std::unique_lock<std::mutex> l(gate->mu);
    if (++gate->spawns == 2) {
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->release; });
    }
  });
  auto c = Service("sp", "exit 1");
  c->Restart = "always";
  Register(c);
  ASSERT_FALSE(Start("sp"));
  {
    std::unique_lock<std::mutex> l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, 10s, [&] { return gate->spawns == 2; }));
  }
  EXPECT_EQ(m_->GetState("sp"), State::kStarting);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_FALSE(Stop("sp"));
    stopped = true;
    EXPECT_EQ(m_->GetState("sp"), State::kStopped);
  });
  // The stop has been asked for, and waits for the attempt.
  EXPECT_TRUE(Eventually([&] { return m_->GetInfo("sp")->stopping; }));
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  stopper.join();
  EXPECT_FALSE(Start("sp"));
  EXPECT_EQ(rec_.Count("service.failed") + rec_.Count("service.killed"), 0u);
}

TEST_F(ServiceRunTest, RestartKillsTheOldGroupAfterAnAbnormalExit) {
  const std::string pid_file = dir_.Join("grandchild");
  // The grandchild daemonises within the group and outlives its parent.
  auto c = Service("fork", "if [ ! -e " + pid_file +
                               " ]; then (trap '' TERM; exec sleep 30) & "
                               "echo $! > " +
                               pid_file + "; exit 3; fi; exec sleep 30");
  c->Restart = "on-failure";
  // No stop asked for the run: its leftovers are killed at once, not after
  // a stop time-out.
  c->StopTimeout = 30s;
  Register(c);
  ASSERT_FALSE(Start("fork"));
  ASSERT_TRUE(Eventually([&] { return rec_.Count("service.restarting") == 1; }));
  ASSERT_TRUE(WaitState("fork", State::kRunning));
  const int grandchild = std::stoi(ReadFile(pid_file));
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(Eventually([&] { return ::kill(grandchild, 0) != 0; }, 5s));
  EXPECT_EQ(m_->GetInfo("fork")->RestartCount, 1);
  EXPECT_TRUE(Logged("on service \"fork\" restart (1 member(s): pid=")) << log_->Text();
}

// The usual wrapper: the shell ends at once on the stop's SIGTERM, and its
// app (out of the log, so that no exit waits for its pipes) needs a moment
// to flush. The app keeps the stop time-out; the stop answers once it has
// gone on its own, nothing killed.
TEST_F(ServiceRunTest, AStopGivesTheWrappedAppTheRestOfItsTimeOut) {
  const std::string flushed = dir_.Join("flushed");
  const std::string pid_file = dir_.Join("app");
  const std::string app = "trap \"sleep 0.5; echo flushed > " + flushed +
                          "; exit 0\" TERM; echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                          ".tmp " + pid_file + "; while :; do sleep 0.05; done";
  auto c = Service("wrapped", "trap 'kill -TERM $pid' TERM; sh -c '" + app +
                                  "' >/dev/null 2>&1 & pid=$!; wait $pid");
  c->StopTimeout = 20s;
  Register(c);
  ASSERT_FALSE(Start("wrapped"));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pid_file).empty(); }));
  const int app_pid = std::stoi(ReadFile(pid_file));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Stop("wrapped"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the whole time-out
  EXPECT_EQ(ReadFile(flushed), "flushed\n");
  EXPECT_NE(::kill(app_pid, 0), 0);
  EXPECT_EQ(m_->GetState("wrapped"), State::kStopped);
  // The clean-up came once the app had gone, after the wrapper's exit.
  const std::string text = log_->Text();
  EXPECT_FALSE(Logged("cleaning up process group")) << text;
  EXPECT_FALSE(Logged("SIGKILL")) << text;
  const size_t exited = text.find("service \"wrapped\": process exited");
  const size_t ended = text.find("ended on its own on service \"wrapped\" stop after");
  ASSERT_NE(exited, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(exited, ended);
}

// A member that ignores the stop's SIGTERM outlives the main process and is
// killed when the stop time-out is used up, by huxctl's stop and with the
// shutdown's cap alike: not before (the stop answers only after its clean-up)
// and not after (it is gone when the stop answers, within its bound).
TEST_F(ServiceRunTest, AMemberIgnoringSigtermIsKilledWhenTheTimeOutIsUsedUp) {
  ManagerTestPeer::SetShutdownCap(*m_, 600ms);
  struct Case {
    const char* name;
    Duration stop_timeout;
    bool shutdown;
    Duration grace;  // what the stop gives
  };
  for (const Case& tc : {Case{"stop", 1s, false, 1s}, Case{"shutdown", 30s, true, 600ms}}) {
    SCOPED_TRACE(tc.name);
    const std::string pid_file = dir_.Join(std::string("member-") + tc.name);
    auto c =
        Service(tc.name, "sh -c 'trap \"\" TERM; echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                             ".tmp " + pid_file + "; exec sleep 30' >/dev/null 2>&1 & wait");
    c->StopTimeout = tc.stop_timeout;
    Register(c);
    ASSERT_FALSE(Start(tc.name));
    ASSERT_TRUE(Eventually([&] { return !ReadFile(pid_file).empty(); }));
    const int member = std::stoi(ReadFile(pid_file));

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Stop(tc.name, tc.shutdown));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, tc.grace);
    EXPECT_NE(::kill(member, 0), 0);
    EXPECT_EQ(m_->GetState(tc.name), State::kStopped);
    EXPECT_TRUE(
        Logged(Format("process: cleaning up process group %d on service \"%s\" stop (1 "
                      "member(s) left after ",
                      m_->GetInfo(tc.name)->MainPID, tc.name)))
        << log_->Text();
    EXPECT_TRUE(Logged(Format("pid=%d state=S comm=sleep)", member))) << log_->Text();
  }
  // The main process went on SIGTERM: only the clean-up line tells of a kill.
  EXPECT_FALSE(Logged("did not exit on SIGTERM")) << log_->Text();
}

// A stop whose caller gives up once the main process has gone succeeds and
// leaves the clean-up to go on; the shutdown that follows gives what is left
// no more than its cap, though the service's own time-out is far longer.
TEST_F(ServiceRunTest, TheShutdownCutsTheTimeOutLeftOfAnEarlierStop) {
  const std::string pid_file = dir_.Join("member");
  auto c = Service("long", "sh -c 'trap \"\" TERM; echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                               ".tmp " + pid_file + "; exec sleep 60' >/dev/null 2>&1 & wait");
  c->StopTimeout = 60s;
  Register(c);
  ASSERT_FALSE(Start("long"));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pid_file).empty(); }));
  const int member = std::stoi(ReadFile(pid_file));

  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  EXPECT_FALSE(m_->StopService(ctx, "long", rec_.Callback(), false));
  cancel();
  EXPECT_EQ(m_->GetState("long"), State::kStopped);
  EXPECT_EQ(::kill(member, 0), 0);  // still given the rest of its 60 s

  ManagerTestPeer::SetShutdownCap(*m_, 500ms);
  m_->StopAll(Background(), rec_.Callback(), true);
  EXPECT_TRUE(m_->WaitAll(20s));
  EXPECT_NE(::kill(member, 0), 0);
  EXPECT_TRUE(Logged("on service \"long\" stop (1 member(s) left after ")) << log_->Text();
}

// A restart whose spawn fails says why, at ERROR, as a failed first start
// does; the service is left "failed" with that cause.
// The program is gone when its restart comes (a binary being replaced): the
// attempt fails with its cause logged, counts as a failed run and is tried
// again after the next backoff step, until the program is back.
TEST_F(ServiceRunTest, FailedRestartIsRetriedUntilTheProgramIsBack) {
  const std::string prog = dir_.Join("gone");
  const std::string away = dir_.Join("away");
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\nif [ -e \"$0.ran\" ]; then exec sleep 1000; fi\n"
         ": > \"$0.ran\"\nmv \"$0\" "
      << away << "\nexit 3\n";
  }
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  auto c = Service("gone", "");
  c->Command = prog;
  c->Args.clear();
  c->Restart = "on-failure";
  Register(c);
  ASSERT_FALSE(Start("gone"));
  // Two failed attempts: the second proves the first did not end the task.
  ASSERT_TRUE(Eventually([&] { return SupervisionFailures().size() >= 2; })) << log_->Text();
  const std::string text = log_->Text();
  const size_t restarting = text.find("restarting service \"gone\" (attempt #1)");
  const size_t failed =
      text.find("Failed to start service gone: start service \"gone\": spawn process: ");
  ASSERT_NE(restarting, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_LT(restarting, failed);
  const size_t begin = text.rfind('\n', failed) + 1;
  const std::string line = text.substr(begin, text.find('\n', failed) - begin);
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("no such file or directory"), std::string::npos) << line;
  EXPECT_NE(text.find("service \"gone\": waiting 40ms before restart (attempt 2)"),
            std::string::npos)
      << text;
  auto failures = SupervisionFailures();
  EXPECT_EQ(failures[0].Data["exit_code"], 3);
  EXPECT_NE(failures[0].Data["error"].get<std::string>().find("spawn process"), std::string::npos);

  ASSERT_EQ(::rename(away.c_str(), prog.c_str()), 0);
  ASSERT_TRUE(WaitState("gone", State::kRunning)) << log_->Text();
  auto info = m_->GetInfo("gone");
  EXPECT_GE(info->RestartCount, 3);
  EXPECT_EQ(rec_.Count("service.restarting"), static_cast<size_t>(info->RestartCount));
}

// With a CI limit the failed attempts count as restarts.
TEST_F(ServiceRunTest, FailedRestartsCountTowardsTheCIRestartLimit) {
  m_->SetCIMaxRestarts(3);
  const std::string prog = dir_.Join("once");
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\nrm -f \"$0\"\nexit 0\n";
  }
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  auto c = Service("once", "");
  c->Command = prog;
  c->Args.clear();
  c->Restart = "always";
  Register(c);
  ASSERT_FALSE(Start("once"));
  ASSERT_TRUE(Eventually([&] { return m_->CIRestartLimitHit(); })) << log_->Text();
  EXPECT_TRUE(m_->WaitMonitors(5s));
  auto info = m_->GetInfo("once");
  EXPECT_EQ(info->State, State::kFailed);
  EXPECT_EQ(info->RestartCount, 3);
  EXPECT_EQ(info->Err.Text(), "exceeded CI restart limit (3)");
  EXPECT_EQ(rec_.Count("service.stopped"), 1u);
  EXPECT_EQ(rec_.Count("service.restarting"), 3u);
  auto failed = SupervisionFailures();
  ASSERT_EQ(failed.size(), 4u);  // three attempts, then the limit
  EXPECT_EQ(failed[3].Data["ci_restart_limit_exceeded"], true);
}

TEST_F(ServiceRunTest, CIRestartLimit) {
  m_->SetCIMaxRestarts(2);
  auto c = Service("ci", "exit 0");
  c->Restart = "always";
  Register(c);
  ASSERT_FALSE(Start("ci"));
  ASSERT_TRUE(Eventually([&] { return m_->CIRestartLimitHit(); }));
  EXPECT_TRUE(m_->WaitMonitors(5s));
  auto info = m_->GetInfo("ci");
  EXPECT_EQ(info->State, State::kFailed);
  EXPECT_EQ(info->RestartCount, 2);
  EXPECT_TRUE(Is(info->Err, ErrCIRestartLimit()));
  EXPECT_EQ(info->Err.Text(), "exceeded CI restart limit (2)");
  auto failed = rec_.Of("service.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Data["ci_restart_limit_exceeded"], true);
  EXPECT_EQ(rec_.Count("service.stopped"), 3u);
}

TEST_F(ServiceRunTest, StopEscalatesToSigkillAndShutdownCapsTheGrace) {
  for (const char* name : {"a", "b", "c"}) {
    StartIgnoringSigterm(name, "while :; do sleep 0.05; done");
    if (HasFatalFailure()) return;
  }
  ManagerTestPeer::SetShutdownCap(*m_, 300ms);
  const auto t0 = std::chrono::steady_clock::now();
  m_->StopAll(Background(), rec_.Callback(), true);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s);  // in parallel, each capped
  EXPECT_TRUE(m_->WaitAll(5s));
  EXPECT_TRUE(m_->WaitMonitors(5s));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(m_->GetState(name), State::kStopped);
  EXPECT_TRUE(Logged("did not exit on SIGTERM, SIGKILL sent"));
  EXPECT_EQ(rec_.Count("service.stopping"), 3u);
}

// This process's thread count.
long Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// More services than StopAll has workers, each ignoring SIGTERM: every one is
// signalled before the first grace ends (so the graces run side by side),
// every one gets its SIGKILL, and the threads of the stop do not grow with
// the services (only their supervision tasks do).
TEST_F(ServiceRunTest, StopAllSignalsEveryServiceBeforeAnyGraceEndsWithFewThreads) {
  constexpr size_t kServices = 3 * Manager::kStopAllWorkers;
  for (size_t i = 0; i < kServices; ++i) {
    StartIgnoringSigterm("s" + std::to_string(i), "exec sleep 1000");
    if (HasFatalFailure()) return;
  }
  ManagerTestPeer::SetShutdownCap(*m_, 2s);
  const long before = Threads();
  std::jthread stopper([&] { m_->StopAll(Background(), rec_.Callback(), true); });
  ASSERT_TRUE(Eventually([&] { return rec_.Count("service.stopping") == kServices; }));
  const long during = Threads();
  stopper.join();
  // One supervision thread per service, the workers, the stopper, and a few
  // of the process (the timer service).
  EXPECT_LE(during, before + static_cast<long>(kServices + Manager::kStopAllWorkers) + 4) << before;
  for (size_t i = 0; i < kServices; ++i) {
    EXPECT_EQ(m_->GetState("s" + std::to_string(i)), State::kStopped);
  }
  const std::string log = log_->Text();
  size_t kills = 0;
  for (size_t at = log.find("did not exit on SIGTERM, SIGKILL sent"); at != std::string::npos;
       at = log.find("did not exit on SIGTERM, SIGKILL sent", at + 1)) {
    ++kills;
  }
  EXPECT_EQ(kills, kServices);
  const size_t first_kill = log.find("escalating to SIGKILL after");
  ASSERT_NE(first_kill, std::string::npos);
  EXPECT_LT(log.rfind("stopping service \""), first_kill);
}

// A stop time-out at the largest durations a unit file accepts: the stop
// waits for the exit (here until its caller gives up) instead of reporting
// success at once, and no SIGKILL is claimed to have failed.
TEST_F(ServiceRunTest, StopWithTheLargestStopTimeoutsWaits) {
  ManagerTestPeer::SetShutdownCap(*m_, 100ms);
  for (const char* text : {"2562047h47m15s", "2562047h47m16.854775807s"}) {
    SCOPED_TRACE(text);
    Result<Duration> timeout = ParseDuration(text);
    ASSERT_TRUE(timeout.ok());
    const std::string ready = dir_.Join("ready");
    std::remove(ready.c_str());
    auto c = Service("stubborn", "trap '' TERM; touch " + ready + "; while :; do sleep 0.05; done");
    c->StopTimeout = *timeout;
    Register(c);
    ASSERT_FALSE(Start("stubborn"));
    ASSERT_TRUE(Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    const int pid = m_->GetInfo("stubborn")->PID;

    auto [ctx, cancel] = WithTimeout(Background(), 300ms);
    Error e = m_->StopService(ctx, "stubborn", rec_.Callback(), false);
    cancel();
    EXPECT_EQ(e ? e.Text() : "success", "stop canceled: context deadline exceeded");
    EXPECT_FALSE(Logged("did not exit after SIGKILL")) << log_->Text();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_NE(m_->GetState("stubborn"), State::kStopped);

    // The shutdown's cap bounds it.
    EXPECT_FALSE(Stop("stubborn", true));
    EXPECT_EQ(m_->GetState("stubborn"), State::kStopped);
    EXPECT_TRUE(m_->WaitMonitors(5s));
  }
}

// Starts, stops and restarts of one service from many threads at once. A
// stop may find its run's exit recorded and the service started again by
// another caller before it looks: it has still done its work.
TEST_F(ServiceRunTest, ConcurrentStartsStopsAndRestartsOfOneService) {
  auto c = Service("busy", "exec sleep 30");
  c->StopTimeout = 5s;
  Register(c);
  ASSERT_FALSE(Start("busy"));
  constexpr int kCalls = 60;
  std::vector<Error> results(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      switch (i % 3) {
        case 0:
          results[i] = Start("busy");
          break;
        case 1:
          results[i] = Stop("busy");
          break;
        default:
          // The restart route: a stop, then a start.
          results[i] = Stop("busy");
          if (!results[i]) results[i] = Start("busy");
          break;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    const Error& e = results[i];
    if (i % 3 == 1) {
      EXPECT_FALSE(e) << "stop " << i << ": " << e.Text();
    } else {
      // A start may lose to another caller's start or stop, never fail.
      EXPECT_TRUE(!e || IsAlreadyRunning(e) || Is(e, ErrStoppedWhileWaiting()))
          << "call " << i << ": " << e.Text();
    }
  }
  // Consistent: whatever won, one last stop leaves nothing behind.
  auto info = m_->GetInfo("busy");
  if (info->State == State::kRunning) {
    EXPECT_GT(info->PID, 0);
    EXPECT_EQ(::kill(info->PID, 0), 0);
  } else {
    EXPECT_EQ(info->State, State::kStopped);
    EXPECT_EQ(info->PID, 0);
  }
  EXPECT_FALSE(Stop("busy"));
  EXPECT_TRUE(m_->WaitMonitors(10s));
  info = m_->GetInfo("busy");
  EXPECT_EQ(info->State, State::kStopped);
  EXPECT_EQ(info->PID, 0);
  EXPECT_FALSE(Logged("did not exit after SIGKILL")) << log_->Text();
}

TEST_F(ServiceRunTest, StartWaitingForAnOldTaskEndsWithTheCallersContext) {
  // Reloading counts as not running, so a start waits for the old task, whose
  // process ignores the SIGTERM.
  auto c = Service("old", "trap '' TERM; " + kSend + " READY=1; " + kSend +
                              " RELOADING=1; while :; do sleep 0.05; done");
  c->NotifyType = "sd-notify";
  c->StopTimeout = 300ms;
  Register(c);
  ASSERT_FALSE(Start("old"));
  ASSERT_TRUE(WaitState("old", State::kReloading));
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  Error e = Start("old", ctx);
  cancel();
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded())) << e.Text();
  // The pending start is cleared; a stop finishes the old run as "stopped".
  EXPECT_FALSE(Stop("old"));
  EXPECT_TRUE(m_->WaitMonitors(5s));
  EXPECT_EQ(m_->GetState("old"), State::kStopped);
  // And a start after it works again.
  auto d = Service("old", "exec sleep 30");
  Register(d);
  EXPECT_FALSE(Start("old"));
}

// The daemon's log goes into a pipe that nobody reads until the case lets it
// go. A run that exits leaves the output the log could not take in the
// service's pipe, and its next run writes into the same pipe.
class LogWaitRunTest : public ServiceRunTest {
 protected:
  std::shared_ptr<quillet::Writer> Output() override { return stalled_.writer; }
  void TearDown() override {
    LetTheLogGo();
    ServiceRunTest::TearDown();
    daemon_ctx_ = Context();
    pm_.reset();
    stalled_.writer.reset();  // writes the rest, then its thread ends
    stalled_.w.Reset();
    reader_.join();
  }
  // From now on the log is read, to its end.
  void LetTheLogGo() {
    if (reader_.joinable()) return;
    reader_ = std::thread([fd = stalled_.r.Get()] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }

  process::testing::StalledLog stalled_;
  std::thread reader_;
};

// The log never holds a start back: a service whose runs print more than
// the log takes restarts at once with its output still in its pipe, and a
// stop and a start of it answer at once, the start with a run started,
// until a run is blocked in its writes on the full pipe. Then too, a stop
// ends it and a start starts a new run at once.
TEST_F(LogWaitRunTest, StartsAndStopsAnswerAtOnceWhateverTheLog) {
  // 19 KB a run: three runs fit in the pipe's 64 KiB, whatever the log
  // takes.
  auto c = Service("w", "seq 1 4000; exit 1");
  c->Restart = "always";
  Register(c);
  ASSERT_FALSE(Start("w"));
  ASSERT_TRUE(Eventually([&] { return m_->GetInfo("w")->RestartCount >= 2; }, 30s));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A run blocked on its pipe is stopped ("stopped"); a stop during the
    // restart delay keeps the state of the last exit ("failed").
    EXPECT_FALSE(Stop("w"));
    const State stopped = m_->GetState("w");
    EXPECT_TRUE(stopped == State::kStopped || stopped == State::kFailed)
        << static_cast<int>(stopped);
    const size_t started = rec_.Count("service.started", "w");
    EXPECT_FALSE(Start("w"));
    EXPECT_GT(rec_.Count("service.started", "w"), started);
  }
  // The service now fails and restarts over and over: the stop finds it
  // running ("stopped") or in its restart delay, which keeps the state its
  // last exit made ("failed").
  EXPECT_FALSE(Stop("w"));
  EXPECT_TRUE(m_->WaitMonitors(10s));
  const State end = m_->GetState("w");
  EXPECT_TRUE(end == State::kStopped || end == State::kFailed) << static_cast<int>(end);
  EXPECT_EQ(rec_.Count("service.killed", "w"), 0u);
}

}  // namespace
}  // namespace hux::services
