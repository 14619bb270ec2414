#include "base/wake_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace hux {
namespace {

using namespace std::chrono_literals;

// Whether fd is readable within ms milliseconds (-1: waits for ever).
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeFd, WakeAndClear) {
  Result<WakeFd> w = WakeFd::Make();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_TRUE(fcntl(w->Fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(Readable(w->Fd(), 0));
  w->Wake();
  w->Wake();
  EXPECT_TRUE(Readable(w->Fd(), 0));
  w->Clear();  // both wake-ups at once
  EXPECT_FALSE(Readable(w->Fd(), 0));

  WakeFd null;
  EXPECT_FALSE(null);
  EXPECT_EQ(null.Fd(), -1);
  null.Wake();
  null.Clear();
}

TEST(WakeFd, TheEndOfAContextWakesABlockedPoll) {
  Result<WakeFd> w = WakeFd::Make();
  ASSERT_TRUE(w.ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::function<bool()> stop = w->WakeOnDone(ctx);
  EXPECT_FALSE(Readable(w->Fd(), 0));
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(Readable(w->Fd(), -1));
  EXPECT_FALSE(stop());  // it has run

  // A context that has ended already wakes at once.
  w->Clear();
  w->WakeOnDone(ctx);
  EXPECT_TRUE(Readable(w->Fd(), -1));
}

TEST(WakeFd, AnUndoneRegistrationNeverWakes) {
  Result<WakeFd> w = WakeFd::Make();
  ASSERT_TRUE(w.ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::function<bool()> stop = w->WakeOnDone(ctx);
  EXPECT_EQ(internal::RegisteredCount(ctx), 1u);
  EXPECT_TRUE(stop());
  EXPECT_EQ(internal::RegisteredCount(ctx), 0u);
  cancel();
  EXPECT_FALSE(Readable(w->Fd(), 0));

  // A context that never ends registers nothing.
  EXPECT_FALSE(w->WakeOnDone(Background())());
}

}  // namespace
}  // namespace hux
