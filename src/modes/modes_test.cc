/*
 * Checks which mode an environment map selects, how each mode is spelled, and when a variable
 * counts as true.
 */
#include "modes/modes.h"

#include <gtest/gtest.h>

namespace hux::modes {
namespace {

TEST(Modes, DetectMode) {
  struct Case {
    EnvMap env;
    Mode mode;
  };
  // The entrypoint switch wins when both are true, as in the third row. Letter case is ignored,
  // but " yes" with its leading space and "y" are not true values, so the last row stays normal.
  const Case cases[] = {
      {{}, Mode::kNormal},
      {{{"HUX_DISABLE_ENTRYPOINT", "yes"}}, Mode::kDisableEntrypoint},
      {{{"HUX_DISABLE_ENTRYPOINT", "TRUE"}, {"HUX_DISABLE_SERVICES", "1"}},
       Mode::kDisableEntrypoint},
      {{{"HUX_DISABLE_ENTRYPOINT", "0"}, {"HUX_DISABLE_SERVICES", "On"}}, Mode::kDisableServices},
      {{{"HUX_DISABLE_ENTRYPOINT", " yes"}, {"HUX_DISABLE_SERVICES", "y"}}, Mode::kNormal},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectMode(c.env), c.mode);
  EXPECT_EQ(String(Mode::kNormal), "normal");
  EXPECT_EQ(String(Mode::kDisableEntrypoint), "disable_entrypoint");
  EXPECT_EQ(String(Mode::kDisableServices), "disable_services");
  // 7 matches no enumerator, which pins the fallback text.
  EXPECT_EQ(String(static_cast<Mode>(7)), "unknown");
  EXPECT_TRUE(IsEnvTrue({{"X", "true"}}, "X"));
  EXPECT_FALSE(IsEnvTrue({{"X", "true"}}, "Y"));
  EXPECT_FALSE(IsEnvTrue({{"X", ""}}, "X"));
}

}  // namespace
}  // namespace hux::modes
