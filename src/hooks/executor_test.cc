/*
 * Checks that an executor built from an empty config is refused with a nil dependency error naming
 * the missing field.
 */
#include "hooks/executor.h"

#include <gtest/gtest.h>

namespace hux::hooks {
namespace {

TEST(NewExecutorTest, RequiresAProcessManager) {
  Result<std::shared_ptr<Executor>> exec = NewExecutor(ExecutorConfig{});
  ASSERT_FALSE(exec.ok());
  EXPECT_TRUE(Is(exec.error(), ErrNilDependency()));
  EXPECT_EQ(exec.error().Text(), "nil dependency: config.ProcessMgr must not be nil");
}

}  // namespace
}  // namespace hux::hooks
