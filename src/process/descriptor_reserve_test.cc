#include "process/descriptor_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"
#include "support/descriptor_limit.h"

namespace hux::process {
namespace {

using hux::testing::DescriptorLimit;

TEST(DescriptorReserveTest, OpenDescriptorsCountsEachOne) {
  const size_t before = OpenDescriptors();
  std::vector<UniqueFd> more;
  for (int i = 0; i < 10; ++i) more.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(OpenDescriptors(), before + 10);
  more.clear();
  EXPECT_EQ(OpenDescriptors(), before);
}

// A start that would leave fewer than the reserve free is refused with
// EMFILE; one that leaves the reserve is not. The reserve grows with large
// limits.
TEST(DescriptorReserveTest, AStartMustLeaveTheReserve) {
  const size_t now_open = OpenDescriptors();
  {
    DescriptorLimit limit(now_open + kReservedDescriptors + kSpawnDescriptors);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(DescriptorReserve(), kReservedDescriptors);
    EXPECT_FALSE(CheckDescriptorReserve());
    UniqueFd one(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Error err = CheckDescriptorReserve();
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsErrno(err, EMFILE)) << err.Text();
    EXPECT_NE(err.Text().find(" kept for the daemon: "), std::string::npos) << err.Text();
  }
  DescriptorLimit large(4096);
  if (!large.ok()) GTEST_SKIP() << "the hard limit is below 4096";
  EXPECT_EQ(DescriptorReserve(), 256u);
}

}  // namespace
}  // namespace hux::process
