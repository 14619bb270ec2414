#include "process/pipe_capacity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "process/output_loop.h"
#include "process/test_util.h"
#include "quillet/background_writer.h"
#include "quillet/logger.h"
#include "support/descriptor_limit.h"
#include "support/pipe.h"

namespace hux::process::internal {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::StalledLog;

using hux::testing::DescriptorLimit;
using hux::testing::Pipe;

size_t SizeOf(int fd) { return static_cast<size_t>(fcntl(fd, F_GETPIPE_SZ)); }
size_t Queued(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}
// Writes whole lines into fd (non-blocking) until it is full: blocks of at
// most PIPE_BUF, which a pipe takes whole or not at all.
size_t Fill(int fd) {
  static const std::string block = [] {
    std::string b;
    for (int i = 0; i < 40; ++i) b += std::string(99, 'y') + "\n";
    return b;
  }();
  size_t n = 0;
  while (write(fd, block.data(), block.size()) > 0) n += block.size();
  return n;
}

// A pipe starts at the base, or at what still fits the bound, a page at
// least; it grows by doubling within the bound up to the chatty size, and
// shrinks back to the base only once what it holds fits there.
TEST(PipeCapacityTest, NewPipesGrowthAndShrinkKeepToTheBound) {
  PipeCapacity cap(kBasePipeBytes * 2 + kBasePipeBytes / 2);
  Pipe a, b, c, d;
  EXPECT_EQ(cap.Add(a.r.Get()), kBasePipeBytes);
  EXPECT_EQ(cap.Add(b.r.Get()), kBasePipeBytes);
  EXPECT_EQ(cap.Add(c.r.Get()), kBasePipeBytes / 2);  // what is left
  EXPECT_EQ(cap.Add(d.r.Get()), kPipePageBytes);      // nothing left: a page
  EXPECT_EQ(SizeOf(c.w.Get()), kBasePipeBytes / 2);
  EXPECT_EQ(cap.total(), kBasePipeBytes * 2 + kBasePipeBytes / 2 + kPipePageBytes);
  size_t size = kBasePipeBytes;
  EXPECT_FALSE(cap.Grow(a.r.Get(), &size));  // past the bound
  cap.Remove(kBasePipeBytes / 2);
  cap.Remove(kPipePageBytes);
  cap.Remove(kBasePipeBytes);

  // Alone under a wide bound: 64 KiB up to 1 MiB, then no more.
  PipeCapacity wide(8 * kChattyPipeBytes);
  Pipe e;
  size = wide.Add(e.r.Get());
  std::vector<size_t> sizes;
  while (wide.Grow(e.r.Get(), &size)) sizes.push_back(size);
  EXPECT_EQ(sizes, (std::vector<size_t>{128 * 1024, 256 * 1024, 512 * 1024, kChattyPipeBytes}));
  EXPECT_EQ(SizeOf(e.w.Get()), kChattyPipeBytes);
  EXPECT_EQ(wide.total(), kChattyPipeBytes);
  // Holding more than the base: it keeps its size until it has been read.
  Fill(e.w.Get());
  EXPECT_FALSE(wide.Shrink(e.r.Get(), &size));
  EXPECT_EQ(size, kChattyPipeBytes);
  char buf[65536];
  while (Queued(e.r.Get()) > kBasePipeBytes) ASSERT_GT(read(e.r.Get(), buf, sizeof buf), 0);
  EXPECT_TRUE(wide.Shrink(e.r.Get(), &size));
  EXPECT_EQ(size, kBasePipeBytes);
  EXPECT_EQ(wide.total(), kBasePipeBytes);
}

// 256 owners whose children write without pause (the test fills their
// stdout pipes again and again) beside a log whose reader stalls, and then
// reads fast: what the pipes hold and their capacity stay within the
// bounds, and the loop's count of the capacity is the kernel's.
TEST(PipeCapacityTest, TwoHundredFiftySixBusyOwnersKeepToTheBounds) {
  constexpr int kOwners = 256;
  constexpr size_t kHeldBound = 32 * 1024 * 1024;
  constexpr size_t kCapacityBound = 48 * 1024 * 1024;
  // The soft limit raised to the hard one, for the test's many pipes.
  const DescriptorLimit fds(DescriptorLimit::Now().rlim_max);
  if (DescriptorLimit::Now().rlim_cur < 4 * kOwners + 64) {
    GTEST_SKIP() << "needs " << 4 * kOwners + 64 << " descriptors";
  }
  LogCapture log;
  StalledLog stalled(64 * 1024);
  const Context ctx = quillet::ContextWithOutput(log.ctx, stalled.writer);
  const quillet::Entry entry = quillet::FromContext(ctx);
  OutputLoop loop;
  std::vector<std::shared_ptr<RunOutput>> runs;
  for (int i = 0; i < kOwners; ++i) {
    const std::string id = "svc" + std::to_string(i);
    auto r = loop.Attach(
        ctx, id, id, [](std::string_view, std::string_view) {}, {}, kMaxLineBytes,
        LoggingOutputHandler{entry, "[" + id + "] "});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    runs.push_back(*r);
    fcntl((*r)->WriteFd(0), F_SETFL, O_NONBLOCK);
  }
  auto measure = [&](size_t* held, size_t* capacity) {
    *held = *capacity = 0;
    for (const auto& r : runs) {
      for (int s = 0; s < 2; ++s) {
        *held += Queued(r->WriteFd(s));
        *capacity += SizeOf(r->WriteFd(s));
      }
    }
  };
  auto check = [&](const char* phase) {
    size_t held, capacity;
    measure(&held, &capacity);
    EXPECT_LE(held, kHeldBound) << phase;
    EXPECT_LE(capacity, kCapacityBound) << phase;
    // While the loop reads it may size a pipe between the test's look at
    // the kernel and at the loop's count: the two agree in a look that the
    // loop's count does not see change.
    bool agree = false;
    size_t counted = 0;
    for (int look = 0; look < 1000 && !agree; ++look) {
      counted = loop.PipeCapacityBytes();
      measure(&held, &capacity);
      agree = capacity == counted && loop.PipeCapacityBytes() == counted;
    }
    EXPECT_TRUE(agree) << phase << ": the kernel's " << capacity << ", the loop's " << counted;
  };
  auto fill_all = [&] {
    for (const auto& r : runs) Fill(r->WriteFd(0));
  };
  // The reader stalls: the loop waits for the log's room.
  fill_all();
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  for (int pass = 0; pass < 3; ++pass) {
    fill_all();
    check("stalled");
  }
  // The reader reads as fast as it can: pipes grow, within the bound.
  std::thread reader([&] {
    char buf[65536];
    while (read(stalled.r.Get(), buf, sizeof buf) > 0) {
    }
  });
  for (int pass = 0; pass < 20; ++pass) {
    fill_all();
    check("read");
  }
  for (const auto& r : runs) loop.EndRun(r);
  loop.Stop();
  EXPECT_TRUE(stalled.Close());
  reader.join();
}

}  // namespace
}  // namespace hux::process::internal

namespace hux::process::internal {
namespace {

// The loop that waits for the log's room for more than half of a second
// lags, in that second and the next; short waits now and then do not.
TEST(LogLagTest, MoreThanHalfASecondOfWaitingIsLagging) {
  const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  LogLag lag;
  EXPECT_FALSE(lag.Lagging(at(0)));
  // Ten waits of 20 ms in a second: a file log now and then.
  for (int i = 0; i < 10; ++i) {
    lag.HoldBegan(at(i * 100));
    lag.HoldEnded(at(i * 100 + 20));
  }
  EXPECT_FALSE(lag.Lagging(at(1000)));
  // One long wait, still under way, across windows.
  lag.HoldBegan(at(1100));
  EXPECT_FALSE(lag.Lagging(at(1500)));
  EXPECT_TRUE(lag.Lagging(at(1700)));
  EXPECT_TRUE(lag.Lagging(at(5000)));
  lag.HoldEnded(at(5000));
  EXPECT_TRUE(lag.Lagging(at(5100)));  // the second before was held
  EXPECT_FALSE(lag.Lagging(at(7100)));
}

}  // namespace
}  // namespace hux::process::internal
