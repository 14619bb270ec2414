// The bundled example configuration (examples/) stays valid: every unit file
// loads, and the init, tests and healthcheck stages hold their hooks.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "config/loader.h"
#include "hooks/discovery.h"

namespace hux {
namespace {

TEST(Examples, UnitFilesLoad) {
  auto r = config::LoadConfigs(Background(), HUX_EXAMPLES_DIR);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  for (const auto& e : r->Errors) ADD_FAILURE() << e.File << ": " << e.Err.Text();
  ASSERT_EQ(r->Services.size(), 3u);
  EXPECT_EQ(r->Services[0]->Name, "store");
  EXPECT_EQ(r->Services[0]->NotifyType, "sd-notify");
  EXPECT_EQ(r->Services[1]->Name, "web");
  EXPECT_EQ(r->Services[1]->Restart, "always");
  EXPECT_EQ(r->Services[2]->Name, "worker");
  EXPECT_EQ(r->Services[2]->EnvAllowHookList, std::vector<std::string>{"EXAMPLE_*"});
  ASSERT_EQ(r->Timers.size(), 1u);
  EXPECT_EQ(r->Timers[0]->Name, "tidy");
  EXPECT_EQ(r->Timers[0]->OnCalendar, std::vector<std::string>{"*:0/5"});
  // No random delay: a calendar run that waited one out could outlast the
  // CI run's wait for the timers and refuse a manual trigger meanwhile.
  EXPECT_TRUE(r->Timers[0]->RandomizedDelayIsPercent);
  EXPECT_EQ(r->Timers[0]->RandomizedDelayPercent, 0.0);
}

TEST(Examples, InitHookIsFound) {
  auto hooks = hooks::DiscoverHooksContext(Background(), HUX_EXAMPLES_DIR, "init");
  ASSERT_TRUE(hooks.ok()) << hooks.error().Text();
  ASSERT_EQ(hooks->size(), 1u);
  EXPECT_EQ(hooks->at(0), std::string(HUX_EXAMPLES_DIR) + "/init.d/10-greet");
}

TEST(Examples, TestAndHealthCheckHooksAreFound) {
  auto hooks = hooks::DiscoverHooksContext(Background(), HUX_EXAMPLES_DIR, "tests");
  ASSERT_TRUE(hooks.ok()) << hooks.error().Text();
  ASSERT_EQ(hooks->size(), 1u);
  EXPECT_EQ(hooks->at(0), std::string(HUX_EXAMPLES_DIR) + "/tests.d/10-greeting");
  auto checks = hooks::DiscoverHooksContext(Background(), HUX_EXAMPLES_DIR, "healthcheck");
  ASSERT_TRUE(checks.ok()) << checks.error().Text();
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ(checks->at(0), std::string(HUX_EXAMPLES_DIR) + "/healthcheck.d/10-store");
}

}  // namespace
}  // namespace hux
