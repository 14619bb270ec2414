#include "base/select.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace hux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Select, ReportsTheReadySource) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal exited;
  EXPECT_EQ(SelectFor({OnDone(ctx), OnSignal(exited)}, 1ms), -1);
  exited.Fire();
  EXPECT_EQ(SelectFor({OnDone(ctx), OnSignal(exited)}, 1h), 1);
  EXPECT_EQ(Select({OnDone(ctx), OnSignal(exited)}), 1);
  cancel();
  EXPECT_EQ(Select({OnDone(ctx), Optional(OnSignal(exited), false)}), 0);
}

TEST(Select, WakesWhenASourceBecomesReady) {
  auto [ctx, cancel] = WithCancel(Background());
  auto ch = MakeChan<int>(1);
  Timer t = Timer::After(1h);
  std::optional<int> got;
  auto start = Clock::now();
  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch->TrySend(5);
  });
  EXPECT_EQ(Select({OnDone(ctx), OnRecv(*ch, got), OnTimer(t)}), 1);
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_EQ(got, 5);

  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_EQ(Select({OnRecv(*ch, got), OnDone(ctx), OnTimer(t)}), 1);

  Timer soon = Timer::After(5ms);
  EXPECT_EQ(SelectFor({OnRecv(*ch, got), OnTimer(soon)}, 1h), 1);
  EXPECT_EQ(soon.state(), Timer::State::kFired);
}

TEST(Select, Deadlines) {
  Signal never;
  auto start = Clock::now();
  EXPECT_EQ(SelectFor({OnSignal(never)}, 20ms), -1);
  EXPECT_GE(Clock::now() - start, 20ms);
  // No enabled case: only the deadline can end the wait.
  EXPECT_EQ(SelectFor({OnDone(Context()), OnDone(Background()), Optional(OnSignal(never), false),
                       SelectCase()},
                      1ms),
            -1);
  EXPECT_EQ(SelectFor({}, 0s), -1);
  EXPECT_EQ(SelectUntil({OnSignal(never)}, Clock::time_point::min()), -1);
  EXPECT_EQ(SelectFor({OnSignal(never)}, Duration::min()), -1);
  // A ready case wins over a deadline that has passed already.
  Signal fired;
  fired.Fire();
  EXPECT_EQ(SelectUntil({OnSignal(never), OnSignal(fired)}, Clock::time_point::min()), 1);
  // A far deadline does not overflow.
  std::jthread firer([never]() mutable {
    std::this_thread::sleep_for(5ms);
    never.Fire();
  });
  EXPECT_EQ(SelectFor({OnSignal(never)}, Duration::max()), 0);
}

TEST(Select, ReceiveTakesOneItemOnlyWhenChosen) {
  auto a = MakeChan<int>(4);
  auto b = MakeChan<int>(4);
  a->TrySend(1);
  b->TrySend(2);
  std::optional<int> from_a, from_b;
  int i = Select({OnRecv(*a, from_a), OnRecv(*b, from_b)});
  ASSERT_TRUE(i == 0 || i == 1);
  EXPECT_EQ(a->Len() + b->Len(), 1u);
  EXPECT_EQ(i == 0 ? from_a : from_b, i == 0 ? 1 : 2);
  EXPECT_FALSE(i == 0 ? from_b : from_a);

  // Closed and drained: ready, yielding nullopt, again and again.
  auto c = MakeChan<int>(1);
  c->TrySend(9);
  c->Close();
  std::optional<int> got;
  EXPECT_EQ(Select({OnRecv(*c, got)}), 0);
  EXPECT_EQ(got, 9);
  EXPECT_EQ(Select({OnRecv(*c, got)}), 0);
  EXPECT_FALSE(got);
  EXPECT_EQ(SelectFor({OnRecv(*c, got)}, 1h), 0);
  // A disabled receive case never takes an item.
  a->TrySend(3);
  size_t before = a->Len();
  EXPECT_EQ(SelectFor({Optional(OnRecv(*a, got), false)}, 1ms), -1);
  EXPECT_EQ(a->Len(), before);
}

TEST(Select, ChoosesFairlyAmongReadyCases) {
  // Three ready sources of different kinds; each must be chosen about a
  // third of the time. With 6000 draws a fair choice stays within 1500..2500
  // with overwhelming probability; always picking the first fails at once.
  Signal s;
  s.Fire();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto ch = MakeChan<int>(1);
  std::array<int, 3> counts{};
  for (int i = 0; i < 6000; ++i) {
    ch->TrySend(i);
    std::optional<int> got;
    int k = Select({OnSignal(s), OnRecv(*ch, got), OnDone(ctx)});
    ASSERT_GE(k, 0);
    counts[k]++;
  }
  for (int c : counts) {
    EXPECT_GT(c, 1500);
    EXPECT_LT(c, 2500);
  }
  // Disabled cases take no share.
  std::array<int, 3> two{};
  for (int i = 0; i < 2000; ++i) {
    two[Select({OnSignal(s), Optional(OnSignal(s), false), OnSignal(s)})]++;
  }
  EXPECT_EQ(two[1], 0);
  EXPECT_GT(two[0], 800);
  EXPECT_GT(two[2], 800);
}

// Readers select over two channels and a stop signal while writers fill
// them: every item is received exactly once, and stop ends every reader.
TEST(Select, StressReceiversShareChannels) {
  constexpr int kItems = 4000;
  auto a = MakeChan<int>(4);
  auto b = MakeChan<int>(4);
  Signal stop;
  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        for (;;) {
          std::optional<int> va, vb;
          int k = SelectFor({OnRecv(*a, va), OnRecv(*b, vb), OnSignal(stop)}, 1h);
          if (k == 2) return;
          ASSERT_GE(k, 0);
          std::optional<int>& v = k == 0 ? va : vb;
          ASSERT_TRUE(v);
          seen[*v]++;
          if (++received == kItems) stop.Fire();
        }
      });
    }
    std::jthread wa([&] {
      for (int i = 0; i < kItems; i += 2) ASSERT_TRUE(a->Send(i, stop));
    });
    std::jthread wb([&] {
      for (int i = 1; i < kItems; i += 2) ASSERT_TRUE(b->Send(i));
    });
  }
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace hux
