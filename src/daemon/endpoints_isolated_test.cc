// The endpoints' set-up over the real process manager (which reaps with
// wait4(-1)): in a PID namespace.
#include <gtest/gtest.h>

#include <chrono>

#include "config/loader.h"
#include "daemon/endpoints.h"
#include "daemon/test_support.h"
#include "hooks/test_fixture.h"
#include "support/files.h"
#include "timers/calendar.h"

namespace hux::daemon {
namespace {

using hooks::testing::TempDir;
using hux::testing::Eventually;
using hux::testing::Exists;
using hux::testing::ReadFile;
using namespace std::chrono_literals;

// The timers see what hooks had published when the scheduler was set up,
// not what they publish later; the daemon's environment comes from
// Options::Env.
TEST(SetupTimers, RunsSeeTheValuesPublishedBeforeTheSetUp) {
  TempDir dir;
  // One run comes 50 ms after the start, with no random spread, and writes both variables to a
  // file. Each name is on a different allow list, so the output shows the hook values and the
  // system values separately.
  dir.Write("timers.d/t.yaml",
            "apiVersion: v1\nkind: Timer\nmetadata:\n  name: t\nspec:\n  schedule:\n"
            "    onStartupDelay: 50ms\n    randomizedDelay: 0%\n  exec:\n    command: /bin/sh\n"
            "    args: [\"-c\", \"echo \\\"$PUBLISHED $FROM_ENV\\\" > '" +
                (dir / "out") +
                "'\"]\n    envAllowHookList: [PUBLISHED]\n    envAllowSysList: [FROM_ENV]\n",
            0644);
  Result<config::LoadResult> load =
      config::LoadConfigs(Background(), dir.path(),
                          [](const std::string& e) { return timers::ValidateCalendarExpr(e); });
  ASSERT_TRUE(load.ok());
  ASSERT_EQ(load->Timers.size(), 1u) << (load->Errors.empty() ? "" : load->Errors[0].Err.Text());

  auto out = quillet::NewStringWriter();
  Context ctx = testing::TextLogContext(out);
  auto pm = process::NewManager();
  // Start returns an Error, which tests false on success.
  ASSERT_FALSE(pm->Start(ctx));
  auto registry = authtoken::NewRegistry();
  hooks::ExecutorConfig cfg;
  cfg.ConfigDir = dir.path();
  cfg.ProcessMgr = pm;
  auto ex = hooks::NewExecutor(cfg);
  ASSERT_TRUE(ex.ok());
  (*ex)->GetEnvMaps()->SetServiceEnv("PUBLISHED", "before");
  testing::EventLines events;
  Options opts;
  // Stands in for the whole process environment, so the test does not depend on the variables it
  // was started with.
  opts.Env = modes::EnvMap{{"FROM_ENV", "sys"}};
  opts.EventCallback = events.Callback();

  Result<std::shared_ptr<timers::Scheduler>> sched =
      setupTimers(ctx, *load, **ex, pm, registry, opts);
  ASSERT_TRUE(sched.ok()) << sched.error().Text();
  (*ex)->GetEnvMaps()->SetServiceEnv("PUBLISHED", "after");
  // The shell creates the file before echo fills it, so an early poll may read it empty; hence the
  // wait for the full text. Had the scheduler kept a live view, a run after the second
  // SetServiceEnv would print "after sys".
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir / "out") == "before sys\n"; }))
      << ReadFile(dir / "out") << out->Text();
  // The scheduler stops before the process manager it was given, so no new run can start on a
  // stopped manager.
  stopTimers(ctx, *sched, true);
  (void)pm->Stop(ctx, 2s);

  // The count is still 1 although setupTimers has emptied load->Timers.
  EXPECT_NE(out->Text().find("INFO    Timer scheduler started with 1 timers\n"), std::string::npos);
  EXPECT_EQ(events.First("system.phase.start"), R"(system.phase.start {"phase":"timers"})");
  EXPECT_EQ(events.First("system.phase.complete"),
            R"(system.phase.complete {"phase":"timers","timers_count":1})");
}

}  // namespace
}  // namespace hux::daemon
