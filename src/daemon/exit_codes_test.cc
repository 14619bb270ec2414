#include "daemon/exit_codes.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace hux::daemon {
namespace {

TEST(ExitCodes, TheCodeTravelsWithTheError) {
  const Error cause = NewError("bind: address in use");
  const Error err = WithExitCode(cause, kExitSetupFailed);
  EXPECT_EQ(err.Text(), "bind: address in use");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(ExitCodeOf(err), 3);
  // Context added on the way keeps the code; an outer code wins.
  EXPECT_EQ(ExitCodeOf(Errorf("start: %w", err)), 3);
  EXPECT_EQ(ExitCodeOf(WithExitCode(Errorf("start: %w", err), kExitSuccess)), 0);
  EXPECT_EQ(ExitCodeOf(Error()), 0);
  EXPECT_FALSE(WithExitCode(Error(), kExitSetupFailed));
  EXPECT_EQ(ExitCodeOf(cause), kExitComponentFailed);
}

}  // namespace
}  // namespace hux::daemon
