/*
 * Checks the service manager's registry, queries, environment layers, typed errors, restart limit
 * and start conditions without starting a service. Tests that need a manager build their own,
 * register definitions as shared records and read the results back through the getters. What a
 * running service would leave behind is written by a peer class straight into the record and the
 * watchdog table, under the manager's own mutex, so registration has to come before such an edit.
 * The larger tests are tables whose rows hold both the input and the expected result.
 */
#include "services/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hux::services {

// Reaches into the manager for what only the start path (not built on here)
// would otherwise set.
class ManagerTestPeer {
 public:
  template <class F>
  static void EditRecord(Manager& m, const std::string& name, F f) {
    // f runs with mu_ held exclusively, and std::shared_mutex is not recursive, so f may change
    // the record but must not call a manager method that takes mu_. The name has to be registered
    // already: at() looks a record up and does not create one.
    std::unique_lock<std::shared_mutex> l(m.mu_);
    f(m.services_.at(name).info);
  }
  static void SetWatchdog(Manager& m, const std::string& name, std::shared_ptr<WatchdogState> w) {
    std::unique_lock<std::shared_mutex> l(m.mu_);
    // A null w takes the entry out of the table, which stands for a run that has ended.
    if (w) {
      m.watchdogs_[name] = std::move(w);
    } else {
      m.watchdogs_.erase(name);
    }
  }
  // Holds mu_ around the condition check, which is entered with the lock taken. cfg is passed in
  // directly, so it need not be registered.
  static bool ConditionsMet(Manager& m, const config::ServiceConfig& cfg) {
    std::unique_lock<std::shared_mutex> l(m.mu_);
    return m.ServiceConditionsMetLocked(cfg);
  }
};

namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

// A failed creation is recorded and gives null. ASSERT_TRUE would not compile here, because it
// returns without a value from a function that has to return one. The error text is read only on
// failure, since gtest evaluates the streamed message only then.
std::shared_ptr<Manager> MakeManager(std::shared_ptr<const EnvMap> sys = nullptr,
                                     std::shared_ptr<hooks::EnvMaps> published = nullptr) {
  auto m = NewManager(Background(), "/run", std::move(published), std::move(sys),
                      process::NewManager(), nullptr);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : nullptr;
}

// Sets just the name and the command, so whatever else a test finds in the record comes from the
// type's defaults or from registration.
std::shared_ptr<config::ServiceConfig> Service(std::string name) {
  auto c = std::make_shared<config::ServiceConfig>();
  c->Name = std::move(name);
  c->Command = "/bin/true";
  return c;
}

TEST(ServiceManagerTest, NewManagerNeedsAProcessManager) {
  // The null environments are accepted, as the second creation below shows, so the error can come
  // only from the null process manager.
  auto m = NewManager(Background(), "/run", nullptr, nullptr, nullptr, authtoken::NewRegistry());
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrNilDependency()));
  EXPECT_EQ(m.error().Text(), "nil dependency: process manager must not be nil");

  // Without a registry it makes its own; the CI limit starts off.
  auto own = NewManager(Background(), "/run", nullptr, nullptr, process::NewManager(), nullptr);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ((*own)->RunDir(), "/run");
  EXPECT_EQ((*own)->CIMaxRestarts(), 0);
  EXPECT_FALSE((*own)->CIRestartLimitHit());
}

TEST(ServiceManagerTest, RegistryAndQueries) {
  auto m = MakeManager();
  auto web = Service("web");
  auto db = Service("db");
  db->NotifyType = "sd-notify";
  m->RegisterService(web);
  m->RegisterService(db);
  m->RegisterService(nullptr);

  // Defaults were applied to the caller's record.
  EXPECT_EQ(web->StartTimeout, 30s);
  EXPECT_EQ(web->NotifyType, "none");

  auto names = m->GetServiceNames();
  // The names are sorted first so that the check does not depend on the order in which the manager
  // returns them. Finding exactly two also shows that registering null added nothing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", "web"}));

  EXPECT_EQ(m->GetState("web"), State::kStopped);
  EXPECT_EQ(StateText(m->GetState("web")), "stopped");
  EXPECT_EQ(m->GetNotifyType("web"), "none");
  EXPECT_EQ(m->GetNotifyType("db"), "sd-notify");
  auto info = m->GetInfo("web");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Name, "web");
  EXPECT_EQ(info->State, State::kStopped);
  EXPECT_EQ(info->PID, 0);
  EXPECT_EQ(info->MainPID, 0);
  EXPECT_EQ(info->StartTime, WallTime{});
  EXPECT_EQ(info->ReadyTime, WallTime{});
  EXPECT_FALSE(info->Err);
  EXPECT_EQ(info->RestartCount, 0);
  EXPECT_FALSE(info->stopping);
  EXPECT_EQ(info->currentBackoff, Duration::zero());

  // Names that are not registered read as neutral values.
  EXPECT_EQ(m->GetState("nope"), State::kStopped);
  EXPECT_FALSE(m->GetInfo("nope").has_value());
  EXPECT_FALSE(m->GetNotifyState("nope").has_value());
  EXPECT_EQ(m->GetNotifyType("nope"), "");
}

TEST(ServiceManagerTest, RegisteringANameAgainReplacesDefinitionAndRecord) {
  auto m = MakeManager();
  m->RegisterService(Service("web"));
  // Four fields are given values that a new record would not have, so the checks below fail if
  // registering the name again keeps one of them.
  ManagerTestPeer::EditRecord(*m, "web", [](ServiceInfo& i) {
    i.State = State::kFailed;
    i.RestartCount = 3;
    i.Status = "old";
    i.Err = NewError("boom");
  });
  auto again = Service("web");
  again->NotifyType = "sd-notify";
  m->RegisterService(again);
  EXPECT_EQ(m->GetNotifyType("web"), "sd-notify");
  auto info = m->GetInfo("web");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->State, State::kStopped);
  EXPECT_EQ(info->RestartCount, 0);
  EXPECT_EQ(info->Status, "");
  EXPECT_FALSE(info->Err);
  EXPECT_EQ(m->GetServiceNames().size(), 1u);
}

TEST(ServiceManagerTest, StateTexts) {
  const std::vector<std::pair<State, std::string>> texts = {
      {State::kStopped, "stopped"},   {State::kStarting, "starting"},
      {State::kRunning, "running"},   {State::kReloading, "reloading"},
      {State::kStopping, "stopping"}, {State::kFailed, "failed"},
      {State::kKilled, "killed"},     {State::kBlocked, "blocked"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong text.
  for (const auto& [s, text] : texts) EXPECT_EQ(StateText(s), text);
}

TEST(ServiceManagerTest, NotifyStateReadsTheRecordAndTheCurrentRunsWatchdog) {
  auto m = MakeManager();
  m->RegisterService(Service("web"));
  auto fresh = m->GetNotifyState("web");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->Ready);
  EXPECT_EQ(fresh->Status, "");
  EXPECT_FALSE(fresh->WatchdogEnabled);
  EXPECT_EQ(fresh->LastWatchdog, WallTime{});

  // A ready run with an active watchdog.
  ManagerTestPeer::EditRecord(*m, "web", [](ServiceInfo& i) {
    // Readiness follows from ReadyTime: setting the time is enough for GetNotifyState to report
    // Ready as true.
    i.ReadyTime = std::chrono::system_clock::now();
    i.Status = "serving";
  });
  auto w = NewWatchdogState(10s, nullptr);
  ASSERT_TRUE(w->Activate());
  ManagerTestPeer::SetWatchdog(*m, "web", w);
  auto running = m->GetNotifyState("web");
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->Ready);
  EXPECT_EQ(running->Status, "serving");
  EXPECT_TRUE(running->WatchdogEnabled);
  // No ping is sent in this test, yet the time is set, so activation alone must provide the first
  // LastPing. The two reads can be compared for equality because nothing pings between them.
  EXPECT_EQ(running->LastWatchdog, w->GetSnapshot().LastPing);
  EXPECT_NE(running->LastWatchdog, WallTime{});

  // The run ended: its watchdog is gone, the ready mark stays.
  w->Stop();
  ManagerTestPeer::SetWatchdog(*m, "web", nullptr);
  auto ended = m->GetNotifyState("web");
  ASSERT_TRUE(ended.has_value());
  // Ready and Status come from the record, while the two watchdog values come from the table
  // entry. Erasing the entry therefore resets only the latter.
  EXPECT_TRUE(ended->Ready);
  EXPECT_FALSE(ended->WatchdogEnabled);
  EXPECT_EQ(ended->LastWatchdog, WallTime{});
}

TEST(ServiceManagerTest, EnvironmentLayersTable) {
  // Rows are filled by position: first the definition's own variables and its two allow lists,
  // then the daemon and published environments, then the four expected maps. Swapping two fields
  // of the same type would still compile but change what the rows mean.
  struct Case {
    std::string what;
    Map static_env;
    std::vector<std::string> allow_sys;
    std::vector<std::string> allow_hook;
    Map sys;
    Map published;
    // Expected layers (Defaults are always the two default entries).
    Map want_static, want_system, want_hook, want_combined;
  };
  const Map defaults = {{"LANG", "C.UTF-8"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  // emplace does not overwrite, so a value given by the row wins over a default of the same name.
  // For example, {S=1} becomes S, LANG and PATH.
  auto with_defaults = [&](Map m) {
    for (const auto& [k, v] : defaults) m.emplace(k, v);
    return m;
  };
  // The layers apply in the order defaults, static, system, hook. In "later layers win" PATH goes
  // from the default to /static, /sys and finally /hook, while each layer's own map still shows
  // the value it offered. In the pattern row, APP_* matches APP_ itself, since the star may stand
  // for nothing, but not XAPP_Y or app_x; TERM does not match TERMINAL, and PUBX lacks the
  // underscore of PUB_*. The last row expects HUX_TOKEN to be dropped even where the list is a
  // star.
  const std::vector<Case> cases = {
      {"defaults only", {}, {}, {}, {}, {}, {}, {}, {}, defaults},
      {"later layers win",
       {{"PATH", "/static"}, {"ONLY_STATIC", "s"}},
       {"PATH"},
       {"PATH"},
       {{"PATH", "/sys"}},
       {{"PATH", "/hook"}},
       {{"PATH", "/static"}, {"ONLY_STATIC", "s"}},
       {{"PATH", "/sys"}},
       {{"PATH", "/hook"}},
       {{"PATH", "/hook"}, {"LANG", "C.UTF-8"}, {"ONLY_STATIC", "s"}}},
      {"system over static",
       {{"PATH", "/static"}},
       {"PATH"},
       {},
       {{"PATH", "/sys"}},
       {},
       {{"PATH", "/static"}},
       {{"PATH", "/sys"}},
       {},
       {{"PATH", "/sys"}, {"LANG", "C.UTF-8"}}},
      {"empty allow lists admit nothing",
       {{"S", "1"}},
       {},
       {},
       {{"HOME", "/root"}},
       {{"PUB", "1"}},
       {{"S", "1"}},
       {},
       {},
       with_defaults({{"S", "1"}})},
      {"prefix, suffix and exact patterns",
       {},
       {"APP_*", "*_URL", "TERM"},
       {"PUB_*"},
       {{"APP_", "a"},
        {"APP_X", "b"},
        {"XAPP_Y", "c"},
        {"DB_URL", "d"},
        {"TERM", "e"},
        {"TERMINAL", "f"},
        {"app_x", "g"}},
       {{"PUB_A", "1"}, {"PUBX", "2"}},
       {},
       {{"APP_", "a"}, {"APP_X", "b"}, {"DB_URL", "d"}, {"TERM", "e"}},
       {{"PUB_A", "1"}},
       with_defaults(
           {{"APP_", "a"}, {"APP_X", "b"}, {"DB_URL", "d"}, {"TERM", "e"}, {"PUB_A", "1"}})},
      {"star admits everything",
       {},
       {"*"},
       {"*"},
       {{"A", "1"}, {"B", "2"}},
       {{"C", "3"}},
       {},
       {{"A", "1"}, {"B", "2"}},
       {{"C", "3"}},
       with_defaults({{"A", "1"}, {"B", "2"}, {"C", "3"}})},
      {"no token from any layer",
       {{"HUX_TOKEN", "unit"}},
       {"*"},
       {"*"},
       {{"HUX_TOKEN", "daemon-secret"}, {"A", "1"}},
       {{"HUX_TOKEN", "published-secret"}},
       {},
       {{"A", "1"}},
       {},
       with_defaults({{"A", "1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sys = std::make_shared<const EnvMap>(c.sys);
    auto published = hooks::NewEnvMaps();
    for (const auto& [k, v] : c.published) published->SetServiceEnv(k, v);
    // A value in the hook environment must stay out of the service layers. The row whose hook list
    // is a star proves it, because that pattern would admit this name too.
    published->SetHookEnv("HOOK_ONLY", "never for services");
    auto m = MakeManager(sys, published);
    auto cfg = Service("svc");
    cfg->Env = c.static_env;
    cfg->EnvAllowSysList = c.allow_sys;
    cfg->EnvAllowHookList = c.allow_hook;
    m->RegisterService(cfg);

    auto b = m->BuildServiceEnvBreakdown("svc");
    // A failed ASSERT leaves the whole test, not just this round, so the rows after it are not
    // run.
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ(b->Defaults, defaults);
    EXPECT_EQ(b->Static, c.want_static);
    EXPECT_EQ(b->System, c.want_system);
    EXPECT_EQ(b->Hook, c.want_hook);
    EXPECT_EQ(b->Combined, c.want_combined);

    auto list = m->BuildServiceEnv("svc");
    ASSERT_TRUE(list.ok()) << list.error().Text();
    // A set removes duplicates, so a size smaller than the list's means that an entry occurs
    // twice. It also makes the comparison below independent of the list's order.
    std::set<std::string> got(list->begin(), list->end());
    EXPECT_EQ(got.size(), list->size()) << "a name occurs twice";
    std::set<std::string> want;
    for (const auto& [k, v] : c.want_combined) want.insert(k + "=" + v);
    EXPECT_EQ(got, want);
  }
}

TEST(ServiceManagerTest, PublishedValuesAreReadAtEveryCall) {
  auto published = hooks::NewEnvMaps();
  auto m = MakeManager(nullptr, published);
  auto cfg = Service("svc");
  // The list may name a variable that nobody has published yet: the first build then has an empty
  // hook layer and is no error. The second build sees the value without a new registration.
  cfg->EnvAllowHookList = {"LATE"};
  m->RegisterService(cfg);
  EXPECT_EQ(m->BuildServiceEnvBreakdown("svc")->Hook, Map{});
  published->SetServiceEnv("LATE", "now");
  EXPECT_EQ(m->BuildServiceEnvBreakdown("svc")->Hook, (Map{{"LATE", "now"}}));
}

TEST(ServiceManagerTest, TypedErrors) {
  auto m = MakeManager();
  auto env = m->BuildServiceEnv("nope");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().Text(), "service not found: nope");
  EXPECT_TRUE(Is(env.error(), ErrServiceNotFound()));
  EXPECT_TRUE(IsNotFound(env.error()));
  auto breakdown = m->BuildServiceEnvBreakdown("nope");
  ASSERT_FALSE(breakdown.ok());
  EXPECT_EQ(breakdown.error().Text(), "service not found: nope");
  EXPECT_TRUE(IsNotFound(breakdown.error()));

  struct Case {
    const Error& err;
    std::string text;
    bool (*marker)(const Error&);
  };
  const std::vector<Case> cases = {
      {ErrServiceNotFound(), "service not found", IsNotFound},
      {ErrServiceAlreadyRunning(), "service already running", IsAlreadyRunning},
      {ErrServiceConditionsNotMet(), "service conditions not met", IsBlocked},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // The marker survives any wrapping; the other markers are absent.
    Error wrapped = Errorf("start service %q: %w", "web", Errorf("%w: %s", c.err, "web"));
    // %q adds the quotes and %w inserts the inner text, so the first row gives: start service
    // "web": service not found: web.
    EXPECT_EQ(wrapped.Text(), "start service \"web\": " + c.text + ": web");
    EXPECT_TRUE(c.marker(wrapped)) << c.text;
    // Each bool counts as 0 or 1. With the row's own marker known to be true, a sum of 1 means
    // that the other two are false.
    int markers = IsNotFound(wrapped) + IsAlreadyRunning(wrapped) + IsBlocked(wrapped);
    EXPECT_EQ(markers, 1) << c.text;
  }
}

TEST(ServiceManagerTest, CIRestartLimitIsClampedToItsRange) {
  auto m = MakeManager();
  // The setter takes 64 bits and the getter returns 32, so values outside the narrow range must
  // stop at its ends. INT32_MIN - 1 is -2147483649, which plain truncation would turn into
  // 2147483647, a limit of the opposite sign. Negative values inside the range, such as -1, are
  // kept as they are.
  const std::vector<std::pair<int64_t, int32_t>> cases = {
      {3, 3},
      {0, 0},
      {-1, -1},
      {INT32_MAX, INT32_MAX},
      {int64_t{INT32_MAX} + 1, INT32_MAX},
      {4294967296, INT32_MAX},  // would wrap to 0, which means no limit
      {INT64_MAX, INT32_MAX},
      {int64_t{INT32_MIN} - 1, INT32_MIN},
      {-4294967296, INT32_MIN},
  };
  for (const auto& [in, want] : cases) {
    m->SetCIMaxRestarts(in);
    EXPECT_EQ(m->CIMaxRestarts(), want) << in;
  }
  // Setting a limit, even zero or a negative one, does not by itself count as reaching it.
  EXPECT_FALSE(m->CIRestartLimitHit());
}

TEST(ServiceManagerTest, ConditionsUseTheManagersEnvironments) {
  auto sys = std::make_shared<const EnvMap>(EnvMap{{"FROM_DAEMON", "1"}});
  auto published = hooks::NewEnvMaps();
  published->SetServiceEnv("FROM_HOOK", "2");
  auto m = MakeManager(sys, published);
  config::ServiceConfig cfg;
  // cfg has no allow lists, and both conditions are still expected to hold: they are checked
  // against the manager's environments, not against the filtered layers a service receives.
  cfg.EnvConditions = {{"FROM_DAEMON", "", false, false}, {"FROM_HOOK", "2", true, false}};
  EXPECT_TRUE(ManagerTestPeer::ConditionsMet(*m, cfg));
  // This entry fails while FROM_HOOK is set, and the whole check fails with it: one unmet
  // condition outweighs the two that are met.
  cfg.EnvConditions.push_back({"FROM_HOOK", "", false, true});
  EXPECT_FALSE(ManagerTestPeer::ConditionsMet(*m, cfg));
}

}  // namespace
}  // namespace hux::services
