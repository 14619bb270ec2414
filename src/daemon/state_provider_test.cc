// The state provider over real components that start no child: registered
// but never started services and timers, the health monitor without hooks,
// the test tracker, the token registry, and set-env from this process (the
// daemon's own PID). Runs with children are in
// state_provider_isolated_test.cc.
#include "daemon/state_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "api/server.h"
#include "daemon/state_provider_caller.h"
#include "daemon/state_provider_fixture.h"
#include "http/test_client.h"

namespace hux::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ProviderFixture;
using ::testing::UnorderedElementsAre;
using testing::WithPeer;

using StateProviderTest = ProviderFixture;

// The log line holding text, or "" when there is none.
std::string LineWith(const quillet::StringWriter& log, const std::string& text) {
  // The first match in log order wins. Callers match the result against a level name, so a missing
  // line fails the expectation.
  for (const std::string& l : log.Lines()) {
    if (l.find(text) != std::string::npos) return l;
  }
  return "";
}

// With nothing registered and nothing run, the views must give empty lists and defaults instead of
// failing.
TEST_F(StateProviderTest, EmptyDaemon) {
  auto p = Make(FullConfig());
  EXPECT_THAT(p->GetServices(), IsEmpty());
  EXPECT_THAT(p->GetTimers(), IsEmpty());
  EXPECT_THAT(p->GetProcesses(), IsEmpty());
  EXPECT_THAT(p->GetServiceStates(), IsEmpty());
  EXPECT_THAT(p->GetTimerStates(), IsEmpty());

  auto st = p->GetInternalState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->Phase, "services");
  EXPECT_FALSE(st->CIMode);
  EXPECT_EQ(st->Services.Total, 0);
  EXPECT_EQ(st->Timers.Total, 0);
  // Absent, not an empty list: the optional members are filled only after a stage has run.
  EXPECT_FALSE(st->Hooks.StagesCompleted.has_value());
  EXPECT_FALSE(st->Hooks.CurrentStage.has_value());
  // Health stays "starting" until a first check has been made, and LastCheck keeps its zero value
  // until then.
  EXPECT_EQ(st->Health.Status, "starting");
  EXPECT_EQ(st->Health.LastCheck, WallTime{});

  auto hooks = p->GetHooksState();
  ASSERT_TRUE(hooks);
  // The names are collected to show that each known stage is listed as idle before it has run, so
  // readers can look a stage up without testing for its presence.
  std::vector<std::string> names;
  for (const auto& [name, stage] : hooks->Stages) {
    names.push_back(name);
    EXPECT_EQ(stage.Status, "idle") << name;
  }
  EXPECT_THAT(names, UnorderedElementsAre("pre-init-tests", "pre-init", "init", "pre-exec-tests",
                                          "pre-exec", "tests", "healthcheck"));

  auto sum = p->GetTestSummary();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->TotalStarted, 0);
  EXPECT_THAT(sum->Tests, IsEmpty());
}

// Shows which members the list, detail, environment and internal views fill for services and
// timers that never ran.
TEST_F(StateProviderTest, RegisteredServicesAndTimers) {
  AddService("web", "/bin/sleep", {"30"});
  AddService("db", "/bin/sleep", {"30"});
  config::TimerConfig t;
  t.Name = "backup";
  t.Command = "/bin/true";
  // Not a whole number of seconds, so the views can be told apart: GetTimer keeps 1900 ms, while
  // the internal state gives 1900 / 1000 = 1.
  t.RandomizedDelayDuration = std::chrono::milliseconds(1900);
  t.PathExists = {"/nonexistent/hux-provider-test"};  // its conditions never hold
  timers_->RegisterTimer(ctx_, t);
  // A copy, so "daily" has the same delay and path condition as "backup" and differs in name and
  // calendar only.
  config::TimerConfig daily = t;
  daily.Name = "daily";
  daily.OnCalendar = {"daily", "weekly"};
  timers_->RegisterTimer(ctx_, daily);
  auto p = Make(FullConfig());

  std::vector<std::string> seen;
  for (const api::ServiceInfo& s : p->GetServices()) {
    seen.push_back(s.Name + " " + s.Status);
    EXPECT_EQ(s.PID, 0);
    EXPECT_EQ(s.Uptime, Duration::zero());
    EXPECT_TRUE(s.NotifyType.empty()) << "the list leaves the detail members empty";
  }
  EXPECT_THAT(seen, UnorderedElementsAre("web stopped", "db stopped"));
  std::vector<std::string> states;
  for (const health::ServiceState& s : p->GetServiceStates())
    states.push_back(s.Name + " " + s.State);
  EXPECT_THAT(states, UnorderedElementsAre("web stopped", "db stopped"));

  auto web = p->GetService("web");
  ASSERT_TRUE(web.ok()) << web.error().Text();
  EXPECT_EQ(web->NotifyType, "none");
  // The plain detail view leaves the environment unset. Only the WithEnvironment call fills it, so
  // a caller has to ask for it expressly.
  EXPECT_FALSE(web->Environment.has_value());
  auto env = p->GetServiceWithEnvironment("web");
  ASSERT_TRUE(env.ok()) << env.error().Text();
  ASSERT_TRUE(env->Environment.has_value());
  // The service sets no Env and the fixture passes no system environment, so this PATH comes from
  // the defaults.
  EXPECT_EQ(env->Environment->Combined.at("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
  auto internal = p->GetInternalServiceState("web");
  ASSERT_TRUE(internal.ok()) << internal.error().Text();
  // No value, as opposed to 0, means that the service has not ended a run yet.
  EXPECT_FALSE(internal->LastExitCode.has_value());
  EXPECT_EQ(internal->Environment.at("LANG"), "C.UTF-8");
  EXPECT_EQ(internal->UptimeSeconds, 0);

  auto st = p->GetInternalState();
  EXPECT_EQ(st->Services.Total, 2);
  EXPECT_EQ(st->Services.Stopped, 2);
  EXPECT_EQ(st->Timers.Total, 2);

  auto backup = p->GetTimer("backup");
  ASSERT_TRUE(backup.ok()) << backup.error().Text();
  // "backup" has no calendar entry, which shows as an empty schedule and not as an error.
  EXPECT_EQ(backup->Schedule, "");
  EXPECT_EQ(backup->RandomizedDelay, std::chrono::milliseconds(1900));
  EXPECT_FALSE(backup->Environment.has_value());
  auto d = p->GetTimerWithEnvironment("daily");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // Of the two entries "daily" and "weekly", Schedule shows the first.
  EXPECT_EQ(d->Schedule, "daily");
  ASSERT_TRUE(d->Environment.has_value());
  EXPECT_EQ(d->Environment->Combined.at("LANG"), "C.UTF-8");
  for (const api::TimerInfo& i : p->GetTimers()) {
    EXPECT_EQ(i.RandomizedDelay, Duration::zero()) << "the list leaves the delay out: " << i.Name;
  }
  auto it = p->GetInternalTimerState("backup");
  ASSERT_TRUE(it.ok()) << it.error().Text();
  EXPECT_EQ(it->Schedule.RandomizedDelay, 1) << "whole seconds, cut toward zero";
  // True although PathExists names a missing path, so this member must not be read as a fresh test
  // of the conditions.
  EXPECT_TRUE(it->ConditionsMet);
  EXPECT_FALSE(it->Execution.LastExitCode.has_value()) << "no run yet";
  std::vector<std::string> tstates;
  for (const health::TimerState& s : p->GetTimerStates()) tstates.push_back(s.Name);
  EXPECT_THAT(tstates, UnorderedElementsAre("backup", "daily"));
}

// A HUX_TOKEN that reached any layer of an environment (the daemon's own
// environment through envAllowSysList, a unit file, a published value) is
// shown by no view; the entries beside it are.
TEST_F(StateProviderTest, NoViewShowsARunToken) {
  using EnvMap = api::EnvMap;
  // Each source gets its own token value, and all of them contain "secret". A leak can thus be
  // found by value and traced to the layer it came from.
  const EnvMap sys = {{"HUX_TOKEN", "daemon-secret"}, {"HUX_REGION", "eu"}};
  const std::shared_ptr<hooks::EnvMaps> published = executor_->GetEnvMaps();
  // Service values are visible to hooks as well, so HUX_READY is expected in the published
  // environment that the hooks view shows.
  published->SetServiceEnv("HUX_TOKEN", "published-secret");
  published->SetServiceEnv("HUX_READY", "1");
  published->SetHookEnv("HUX_TOKEN", "hook-secret");
  const std::map<std::string, std::string> unit_env = {{"HUX_TOKEN", "unit-secret"},
                                                       {"HUX_MODE", "a"}};
  // The pattern lets HUX_TOKEN through along with the harmless names, so the allow lists are not
  // what keeps the token out here.
  const std::vector<std::string> allow = {"HUX_*"};

  // The fixture's own manager was built without a system environment, so this test needs a second
  // one that is given sys.
  auto svc = services::NewManager(Background(), dir_.path(), published,
                                  std::make_shared<const EnvMap>(sys), pm_, registry_);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  auto sc = std::make_shared<config::ServiceConfig>();
  sc->Name = "web";
  sc->Command = "/bin/true";
  sc->Env = unit_env;
  sc->EnvAllowSysList = allow;
  sc->EnvAllowHookList = allow;
  (*svc)->RegisterService(sc);
  timers_->SetSystemEnv(sys);
  // Read after the SetServiceEnv calls above, so that HUX_READY is among the values handed to the
  // timers.
  timers_->SetHookEnv(published->GetServiceEnv());
  config::TimerConfig t;
  t.Name = "sync";
  t.Command = "/bin/true";
  t.OnCalendar = {"daily"};
  t.Env = unit_env;
  t.EnvAllowSysList = allow;
  t.EnvAllowHookList = allow;
  timers_->RegisterTimer(ctx_, t);
  StateProviderConfig cfg = FullConfig();
  // The provider has to read the manager in which "web" was registered; the fixture's one does not
  // know it.
  cfg.ServiceManager = *svc;
  auto p = Make(cfg);

  using Layers = std::vector<std::pair<std::string, EnvMap>>;
  // Turns a breakdown into named layers, so that a failure can say which layer leaked. A missing
  // breakdown fails here and yields no layers instead of being dereferenced.
  auto breakdown = [](const std::optional<api::EnvironmentBreakdown>& b) {
    EXPECT_TRUE(b.has_value());
    if (!b) return Layers{};
    return Layers{{"defaults", b->Defaults},
                  {"static", b->Static},
                  {"system", b->System},
                  {"hook", b->Hook},
                  {"combined", b->Combined}};
  };
  // One row per view: no layer may hold the token, while each name in shown must survive in at
  // least one layer.
  struct View {
    std::string name;
    Layers layers;
    std::vector<std::string> shown;  // names the view still holds somewhere
  };
  // One harmless name from each source: HUX_REGION from the system, HUX_READY published, HUX_MODE
  // from the unit. Without them a view that was simply empty would pass.
  const std::vector<std::string> all = {"HUX_REGION", "HUX_READY", "HUX_MODE"};
  // The hooks view holds only published values, so neither the system's nor the unit's name is
  // expected there.
  const View views[] = {
      {"service detail", breakdown(p->GetServiceWithEnvironment("web")->Environment), all},
      {"service internal", {{"combined", p->GetInternalServiceState("web")->Environment}}, all},
      {"timer detail", breakdown(p->GetTimerWithEnvironment("sync")->Environment), all},
      {"hooks",
       {{"hook", p->GetHooksState()->Environment.HookEnv},
        {"service", p->GetHooksState()->Environment.ServiceEnv}},
       {"HUX_READY"}},
  };
  for (const View& v : views) {
    // Gathered over all layers of a view, because a name may appear in just one of them.
    std::set<std::string> seen;
    for (const auto& [layer, env] : v.layers) {
      EXPECT_EQ(env.count("HUX_TOKEN"), 0u) << v.name << ", layer " << layer;
      for (const auto& [k, value] : env) {
        seen.insert(k);
        // Values are searched as well as names, which catches a token that was copied under
        // another name.
        EXPECT_EQ(value.find("secret"), std::string::npos) << v.name << ": " << k;
      }
    }
    for (const std::string& k : v.shown) EXPECT_EQ(seen.count(k), 1u) << v.name << ": " << k;
  }
}

// Lookups of unknown names must fail in the same recognisable way whichever call is used, and the
// errors must keep their markers through the wrapping.
TEST_F(StateProviderTest, UnknownNamesCarryTheNotFoundMarker) {
  auto p = Make(FullConfig());
  struct Case {
    const char* op;
    Error err;
    const Error& sentinel;
    const char* text;
  };
  // Each call runs while the table is built, and the loop only inspects the errors. "abc" is
  // neither a number nor a known process ID, and "0" is a number but never a valid PID.
  const Case cases[] = {
      {"GetService", p->GetService("nope").error(), ErrServiceNotFound(),
       "service not found: nope"},
      {"GetServiceWithEnvironment", p->GetServiceWithEnvironment("nope").error(),
       ErrServiceNotFound(), "service not found: nope"},
      {"GetInternalServiceState", p->GetInternalServiceState("nope").error(), ErrServiceNotFound(),
       "service not found: nope"},
      {"GetTimer", p->GetTimer("nope").error(), ErrTimerNotFound(), "timer not found: nope"},
      {"GetTimerWithEnvironment", p->GetTimerWithEnvironment("nope").error(), ErrTimerNotFound(),
       "timer not found: nope"},
      {"GetInternalTimerState", p->GetInternalTimerState("nope").error(), ErrTimerNotFound(),
       "timer not found: nope"},
      {"TriggerTimer", p->TriggerTimer(ctx_, "nope").error(), ErrTimerNotFound(),
       "timer not found: nope"},
      {"LookupProcess", p->LookupProcess("abc").error(), ErrProcessNotFound(),
       "process not found: abc"},
      {"LookupProcess 0", p->LookupProcess("0").error(), ErrProcessNotFound(),
       "process not found: 0"},
  };
  for (const Case& c : cases) {
    // Both levels are checked: the general not-found marker, and the sentinel that tells a
    // service, a timer and a process apart.
    EXPECT_TRUE(IsNotFound(c.err)) << c.op;
    EXPECT_TRUE(Is(c.err, c.sentinel)) << c.op;
    EXPECT_EQ(c.err.Text(), c.text) << c.op;
  }
  // The service manager's own errors pass through under the provider's
  // wrapping, markers intact.
  Error start = p->StartService(ctx_, "nope");
  EXPECT_TRUE(IsNotFound(start));
  EXPECT_THAT(start.Text(), HasSubstr("start service nope: "));
  Error stop = p->StopService(ctx_, "nope");
  EXPECT_TRUE(IsNotFound(stop));
  EXPECT_THAT(stop.Text(), HasSubstr("stop service nope: "));
  Error restart = p->RestartService(ctx_, "nope");
  EXPECT_TRUE(IsNotFound(restart)) << "fails at the stop";
  // RestartService stops first and returns that error at once, so the text names the stop and no
  // start is attempted.
  EXPECT_THAT(restart.Text(), HasSubstr("restart service nope (stop): "));
}

// The timer is registered but the scheduler was never started, so the failure comes from
// TriggerNow and not from the lookup before it.
TEST_F(StateProviderTest, TriggerTimerOnAStoppedSchedulerIsWrapped) {
  config::TimerConfig t;
  t.Name = "backup";
  t.Command = "/bin/true";
  timers_->RegisterTimer(ctx_, t);
  auto p = Make(FullConfig());
  Result<int> r = p->TriggerTimer(ctx_, "backup");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), timers::ErrSchedulerNotRunning()));
  // The provider contributes "trigger timer backup: " and the scheduler the rest, which is why the
  // name appears twice.
  EXPECT_EQ(r.error().Text(), "trigger timer backup: timer scheduler is not running: backup");
  // Logged before the attempt, so the line is there although the trigger failed. For an unknown
  // name TriggerTimer returns before it logs.
  EXPECT_THAT(log_->Text(), HasSubstr("Manually triggering timer: backup"));
}

// One run that succeeds and one that is refused, and how the refusal appears in the hook and
// health views.
TEST_F(StateProviderTest, HealthcheckTriggerAndTheMonitorsStage) {
  auto p = Make(FullConfig());
  EXPECT_FALSE(p->TriggerHealthcheck(ctx_)) << "no hooks: a healthy run";
  EXPECT_THAT(log_->Text(), HasSubstr("Manually triggering healthcheck"));

  // A failed start (the process manager is not started) leaves the service
  // "failed", and the monitor refuses the next run.
  AddService("web", "/bin/sleep", {"30"});
  // ASSERT_TRUE on an Error expects a failure, unlike on a Result's ok(). The empty braces pass no
  // event callback.
  ASSERT_TRUE(services_->StartService(ctx_, "web", {}));
  ASSERT_EQ(services_->GetState("web"), services::State::kFailed);
  Error err = p->TriggerHealthcheck(ctx_);
  ASSERT_TRUE(err);
  // TriggerHealthcheck wraps two errors in one, its own sentinel and the monitor's cause, and Is
  // must find both.
  EXPECT_TRUE(Is(err, ErrTriggerHealthcheck()));
  EXPECT_TRUE(Is(err, health::ErrHealthcheckBlocked()));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("trigger healthcheck: "));

  auto hooks = p->GetHooksState();
  const api::StageState& hc = hooks->Stages.at("healthcheck");
  // A refused run is still recorded as a failed check. The run before it passed, so the count of
  // consecutive failures is 1.
  EXPECT_EQ(hc.Status, "failed");
  EXPECT_EQ(hc.ConsecutiveFailures, 1);
  EXPECT_NE(hc.LastRun, WallTime{});
  auto st = p->GetInternalState();
  EXPECT_EQ(st->Services.Failed, 1);
  EXPECT_EQ(st->Health.Status, "unhealthy");
  EXPECT_EQ(st->Health.ConsecutiveFailures, 1);
}

// Sends test messages through the provider and follows the summary from a refusal, through an
// unfinished test, to a failed one.
TEST_F(StateProviderTest, TestSummaryAndSubmissions) {
  // FullConfig leaves CI mode off, and SubmitTestMessage checks that before it looks at the
  // tracker.
  auto off = Make(FullConfig());
  api::TestMessageResult r = off->SubmitTestMessage({"start", "a", "first", ""}, nullptr);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Reason, "test messages are only accepted in CI mode (HUX_CI=1)");
  EXPECT_EQ(off->GetTestSummary()->TotalStarted, 0) << "a refusal changes nothing";

  StateProviderConfig c = FullConfig();
  c.CIMode = true;
  auto p = Make(c);
  // The payload names the sender of a message. SubmitTestMessage copies it, and a null pointer
  // stands for a sender that is not known.
  const authtoken::Payload from{"hook", "t.sh", "tests"};
  EXPECT_TRUE(p->SubmitTestMessage({"start", "a", "first", ""}, &from).Accepted);
  EXPECT_TRUE(p->SubmitTestMessage({"start", "b", "second", ""}, nullptr).Accepted);
  EXPECT_TRUE(p->SubmitTestMessage({"pass", "a", "first done", ""}, &from).Accepted);
  auto sum = p->GetTestSummary();
  // Two tests were started and "a" has passed, so 2 - 1 - 0 = 1 is still incomplete.
  EXPECT_EQ(sum->TotalStarted, 2);
  EXPECT_EQ(sum->TotalPassed, 1);
  EXPECT_EQ(sum->TotalFailed, 0);
  EXPECT_EQ(sum->TotalIncomplete, 1);
  ASSERT_EQ(sum->Tests.size(), 2u);
  // Tests are listed in the order in which they started.
  EXPECT_EQ(sum->Tests[0].Name, "a");
  EXPECT_EQ(sum->Tests[0].SourceKind, "hook");
  EXPECT_EQ(sum->Tests[0].SourceStage, "tests");
  // The text of a pass is not an error, so "first done" must not turn up here.
  EXPECT_EQ(sum->Tests[0].Error, "");
  // "b" was sent without a payload, so its source stays empty.
  EXPECT_EQ(sum->Tests[1].SourceName, "");

  // For a failure the description becomes the test's Error. It also ends "b", which brings the
  // incomplete count to 2 - 1 - 1 = 0.
  EXPECT_TRUE(p->SubmitTestMessage({"fail", "b", "broke", ""}, nullptr).Accepted);
  sum = p->GetTestSummary();
  EXPECT_EQ(sum->TotalFailed, 1);
  EXPECT_EQ(sum->TotalIncomplete, 0);
  EXPECT_EQ(sum->Tests[1].Error, "broke");
  // The total is the sum of the tests' own durations, not the time from the first start to the
  // last end.
  EXPECT_EQ(sum->TotalDurationMs, sum->Tests[0].DurationMs + sum->Tests[1].DurationMs);
  EXPECT_TRUE(p->GetInternalState()->CIMode);
}

// Takes one token through its life, valid and then revoked, and last asks a provider that has no
// registry.
TEST_F(StateProviderTest, VerifyTestToken) {
  auto p = Make(FullConfig());
  Result<std::string> tok = registry_->Issue("hook", "t.sh", "tests");
  ASSERT_TRUE(tok.ok());
  Result<authtoken::Payload> ok = p->VerifyTestToken(*tok);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // The payload comes back as it was issued: kind, name and stage, in that order.
  EXPECT_EQ(*ok, (authtoken::Payload{"hook", "t.sh", "tests"}));

  registry_->Revoke(*tok);
  Result<authtoken::Payload> gone = p->VerifyTestToken(*tok);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), ErrVerifyTestToken()));
  // The registry gives the same error for a revoked token and for one it never issued, so a caller
  // cannot tell the two apart.
  EXPECT_TRUE(Is(gone.error(), authtoken::ErrTokenUnknown()));
  EXPECT_EQ(gone.error().Text(), "verify test token: authtoken: token unknown or revoked");

  StateProviderConfig c = FullConfig();
  c.Registry = nullptr;
  // Without a registry the call returns before any verification. The error still carries the
  // provider's marker, but no cause from authtoken.
  Result<authtoken::Payload> none = Make(c)->VerifyTestToken(*tok);
  EXPECT_TRUE(Is(none.error(), ErrVerifyTestToken()));
  EXPECT_EQ(none.error().Text(), "verify test token: auth token registry not configured");
}

// InitiateShutdown copies the function under hooksMu_ and calls it after releasing the lock, so
// the function may itself use the provider. Before one is set the call does nothing.
TEST_F(StateProviderTest, InitiateShutdownCallsTheFunctionOnceSet) {
  auto p = Make(FullConfig());
  p->InitiateShutdown();  // none set: nothing happens
  int calls = 0;
  p->SetShutdownFunc([&] { ++calls; });
  p->InitiateShutdown();
  EXPECT_EQ(calls, 1);
}

// Set-env from this process, which is the daemon as far as the provider
// knows. Children and hooks are in the isolated test.
TEST_F(StateProviderTest, SetEnvFromTheDaemonItself) {
  // The reduced configuration is enough, as set-env needs the hook executor for the published
  // environment but none of the parts left out.
  auto p = Make(ReducedConfig());
  // With its own /proc the provider compares start times too, so the calls below pass the full
  // identity check and not just the pidfd part.
  ASSERT_TRUE(p->ProcIsOwn());
  const int self = getpid();
  const Context peer = WithPeer(ctx_, self);

  api::SetEnvResult r = p->SetEnv(peer, {"hook", "GREETING", "s3cret-value"}, self);
  EXPECT_TRUE(r.Accepted) << r.Reason;
  r = p->SetEnv(peer, {"service", "DB_URL", "s3cret-value"}, self);
  EXPECT_TRUE(r.Accepted) << r.Reason;
  auto env = executor_->GetEnvMaps();
  EXPECT_EQ(env->GetHookEnv().at("GREETING"), "s3cret-value");
  EXPECT_EQ(env->GetServiceEnv().at("DB_URL"), "s3cret-value");
  EXPECT_EQ(env->GetHookEnv().at("DB_URL"), "s3cret-value") << "a service value reaches hooks too";
  // A caller with the daemon's PID gets the hook name "daemon", although no hook is involved.
  EXPECT_THAT(
      LineWith(*log_,
               Format("set-env accepted: type=hook name=GREETING from PID=%d (hook=daemon)", self)),
      HasSubstr("DEBUG"));
  // The whole event is compared, which shows that it holds type, name and PID but not the value.
  EXPECT_EQ(
      events_.First("system.setenv.accepted"),
      Format(R"(system.setenv.accepted {"type":"hook","name":"GREETING","peer_pid":%d})", self));

  // An unsupported type is turned down without the rejection event and the error line that the
  // other refusals produce.
  r = p->SetEnv(peer, {"env", "X", "v"}, self);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Reason, "unsupported env type: env");

  // The value is distinctive enough that a plain search over all log lines and events would find
  // any leak of it.
  EXPECT_THAT(log_->Text(), ::testing::Not(HasSubstr("s3cret-value")));
  for (const std::string& e : events_.Lines()) EXPECT_THAT(e, ::testing::Not(HasSubstr("s3cret")));
}

// Each reason for refusal must reach the caller, the log and the event stream in the same words,
// and must leave the environment untouched.
TEST_F(StateProviderTest, SetEnvRefusals) {
  const int self = getpid();
  // Two providers over the same executor: completion is kept per provider, so marking one complete
  // leaves the other open.
  auto open = Make(ReducedConfig());
  auto complete = Make(FullConfig());
  complete->MarkHooksComplete();
  const std::string not_authorized =
      Format("caller PID %d is not authorized to set environment variables", self);
  struct Case {
    const char* what;
    std::shared_ptr<stateProviderImpl> provider;
    Context ctx;
    int pid;
    std::string reason;
  };
  // The rows follow the order of the checks. Completion comes before authorisation, so the first
  // reason names no PID. PID 0 is refused without an explanation. Then come a context without an
  // identity and an identity recorded for the parent's PID, which give the same reason. In the
  // last row the pidfd is alive and the PID matches, but the start time is off by 1, so only that
  // comparison can refuse.
  const Case cases[] = {
      {"hooks complete, even for the daemon", complete, WithPeer(ctx_, self), self,
       "hooks have completed; set-env is no longer permitted"},
      {"unknown caller", open, ctx_, 0,
       "caller PID 0 is not authorized to set environment variables"},
      {"no identity captured at accept", open, ctx_, self,
       not_authorized + ": the connection holds no proof of the caller's identity"},
      {"identity of another PID", open, WithPeer(ctx_, getppid()), self,
       not_authorized + ": the connection holds no proof of the caller's identity"},
      {"PID now names another process", open, WithPeer(ctx_, self, 1), self,
       not_authorized + Format(": PID %d no longer names the process that connected", self)},
  };
  for (const Case& c : cases) {
    // Log and events are shared by the rows. Clearing them lets ElementsAre demand exactly one
    // event from the present row.
    events_.Clear();
    log_->Clear();
    api::SetEnvResult r = c.provider->SetEnv(c.ctx, {"hook", "NAME", "v"}, c.pid);
    EXPECT_FALSE(r.Accepted) << c.what;
    EXPECT_EQ(r.Reason, c.reason) << c.what;
    EXPECT_THAT(
        LineWith(*log_, Format("set-env rejected: type=hook name=NAME from PID=%d reason=%s", c.pid,
                               c.reason)),
        HasSubstr("ERROR"))
        << c.what;
    // The comparison is on dumped text, so the keys must keep this order. The ordered JSON type
    // does that, where the default one would sort them.
    nlohmann::ordered_json data = {
        {"type", "hook"}, {"name", "NAME"}, {"peer_pid", c.pid}, {"reason", c.reason}};
    EXPECT_THAT(events_.Lines(), ElementsAre("system.setenv.rejected " + data.dump())) << c.what;
  }
  EXPECT_TRUE(executor_->GetEnvMaps()->GetHookEnv().empty()) << "a refusal changes nothing";
}

// The whole road through the hook set-env API: the identity the server
// captures at accept is what the provider checks.
TEST_F(StateProviderTest, SetEnvOverTheHookServerSocket) {
  const std::string path = dir_ / "huxd.sock";
  // The client runs inside this process, so the PID captured at accept is the daemon's own and the
  // request is authorised.
  auto hook_server = api::NewHookServer(path, Make(ReducedConfig()));
  ASSERT_FALSE(hook_server->Start(ctx_));
  // Opens a new connection for each request, so the identity is captured afresh each time. A
  // missing answer becomes a default WireAnswer, and the status check that follows reports it.
  auto post = [&](const std::string& body) {
    http::testing::TestClient c(path);
    EXPECT_TRUE(
        c.Send(Format("POST /api/v1/internal/set-env HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                      static_cast<int>(body.size()), body)));
    return c.Read().value_or(http::testing::WireAnswer{});
  };
  http::testing::WireAnswer a = post(R"({"type":"hook","name":"GREETING","value":"hi"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(executor_->GetEnvMaps()->GetHookEnv().at("GREETING"), "hi");
  // Stopped here because the main server is about to listen on the same path.
  ASSERT_FALSE(hook_server->Stop(Background()));

  auto full = Make(FullConfig());
  // This provider shares the executor with the first, so it sees the "hi" already set, but it no
  // longer accepts changes.
  full->MarkHooksComplete();
  auto main_server = api::NewServer(path, full);
  ASSERT_FALSE(main_server->Start(ctx_));
  a = post(R"({"type":"hook","name":"GREETING","value":"again"})");
  // A refusal by the provider reaches the client as 403 with the reason in the body, not as a
  // success with Accepted false.
  EXPECT_EQ(a.status, 403);
  EXPECT_THAT(a.body, HasSubstr("hooks have completed; set-env is no longer permitted"));
  // Still the first value: "again" must not have replaced it.
  EXPECT_EQ(executor_->GetEnvMaps()->GetHookEnv().at("GREETING"), "hi");
  ASSERT_FALSE(main_server->Stop(Background()));
}

// Feeds getParentPID made-up stat files, where any layout it cannot read must give 0 and so never
// match a hook.
TEST(CallerProcTest, ParentPIDFromStat) {
  hux::testing::TempDir proc("hux-proc");
  struct Case {
    const char* stat;  // nullptr: no file
    int want;
  };
  // The second row shows why reading starts after the last ")": there the fields are "R" and 43.
  // Reading after the first one would take "b" for the state and "(c))" for the parent. The rows
  // below it cover a tab as separator, a parent that is no number, and lines that end too early.
  const Case cases[] = {
      {"7 (sh) S 42 7 7 0 -1", 42},
      {"7 (a) b (c)) R 43 7 7", 43},  // parentheses and blanks in the name
      {"7 (sh) S\t 44 7", 44},
      {"7 (sh) S x 7", 0},
      {"7 (sh) S", 0},
      {"7 (sh)", 0},
      {"7 (sh) ", 0},
      {"7 sh S 42", 0},  // no ")"
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    // Removes the file of the row before, or the row without a file would still find the old one.
    std::filesystem::remove_all(proc / "7");
    if (c.stat != nullptr) proc.Write("7/stat", c.stat);
    EXPECT_EQ(getParentPID(7, proc.path()), c.want) << (c.stat ? c.stat : "(missing)");
  }
  // Uses the default /proc, to check the parser against a real stat line as well.
  EXPECT_EQ(getParentPID(getpid()), getppid());
}

// Tries the namespace check on the real /proc, on a root without "self" and on one naming another
// PID, and then the effect on a provider.
TEST(CallerProcTest, ProcOfAnotherPIDNamespaceTurnsTheChildRuleOff) {
  EXPECT_FALSE(CheckProcPIDNamespace()) << "this process's /proc is its own";

  hux::testing::TempDir proc("hux-proc");
  Error missing = CheckProcPIDNamespace(proc.path());
  ASSERT_TRUE(missing);
  // The system error stays recognisable, so an absent "self" can be told from one that names the
  // wrong process.
  EXPECT_TRUE(IsErrno(missing, ENOENT));

  // One more than the own PID is enough, since the check asks only whether "self" names exactly
  // this process.
  const std::string other = std::to_string(getpid() + 1);
  proc.Symlink(other, "self");
  Error err = CheckProcPIDNamespace(proc.path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("names PID " + other));

  auto log = std::make_shared<quillet::StringWriter>();
  // Only ProcRoot is set. The provider must be constructible without managers, and the /proc check
  // happens during construction.
  StateProviderConfig c;
  c.ProcRoot = proc.path();
  auto p = newStateProvider(testing::TextLogContext(log), std::move(c));
  EXPECT_FALSE(p->ProcIsOwn());
  // A foreign /proc does not stop the provider from being made. It is reported as a warning, which
  // also tells the operator what no longer works.
  EXPECT_THAT(LineWith(*log, "does not belong to the daemon's PID namespace"), HasSubstr("WARN"));
  EXPECT_THAT(log->Text(), HasSubstr("children of hooks will not be authorized"));
}

}  // namespace
}  // namespace hux::daemon
