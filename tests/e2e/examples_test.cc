// The bundled example configuration (examples/) stays valid: every unit file
// loads, and the init and tests stages hold their hooks.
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
  ASSERT_EQ(r->Services.size(), 2u);
  EXPECT_EQ(r->Services[0]->Name, "web");
  EXPECT_EQ(r->Services[0]->Restart, "always");
  EXPECT_EQ(r->Services[1]->Name, "worker");
  EXPECT_EQ(r->Services[1]->EnvAllowHookList, std::vector<std::string>{"EXAMPLE_*"});
  EXPECT_TRUE(r->Timers.empty());
}

TEST(Examples, InitHookIsFound) {
  auto hooks = hooks::DiscoverHooksContext(Background(), HUX_EXAMPLES_DIR, "init");
  ASSERT_TRUE(hooks.ok()) << hooks.error().Text();
  ASSERT_EQ(hooks->size(), 1u);
  EXPECT_EQ(hooks->at(0), std::string(HUX_EXAMPLES_DIR) + "/init.d/10-greet");
}

TEST(Examples, TestHookIsFound) {
  auto hooks = hooks::DiscoverHooksContext(Background(), HUX_EXAMPLES_DIR, "tests");
  ASSERT_TRUE(hooks.ok()) << hooks.error().Text();
  ASSERT_EQ(hooks->size(), 1u);
  EXPECT_EQ(hooks->at(0), std::string(HUX_EXAMPLES_DIR) + "/tests.d/10-greeting");
}

}  // namespace
}  // namespace hux
