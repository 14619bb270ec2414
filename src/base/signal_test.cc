#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/waitgroup.h"

namespace hux {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FiresOnceAndCopiesShareTheEvent) {
  Signal s;
  Signal copy = s;
  Signal moved = std::move(copy);  // a "moved" handle still shares the event
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(moved.Fire());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(copy.Fired());
  EXPECT_TRUE(s.WaitFor(0s));
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::time_point::min()));
  s.Wait();
  EXPECT_TRUE(s == moved);
  EXPECT_FALSE(s == Signal());
}

TEST(Signal, FarDeadlinesDoNotOverflow) {
  Signal s;
  std::jthread firer([s]() mutable {
    std::this_thread::sleep_for(5ms);
    s.Fire();
  });
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::time_point::max()));
  Signal t;
  std::jthread firer2([t]() mutable {
    std::this_thread::sleep_for(5ms);
    t.Fire();
  });
  EXPECT_TRUE(t.WaitFor(Duration::max()));
}

// Many threads race to fire while many wait: exactly one Fire wins and every
// waiter wakes.
TEST(Signal, ConcurrentFireAndWait) {
  for (int round = 0; round < 20; ++round) {
    Signal s;
    std::atomic<int> winners{0}, woken{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          s.Wait();
          woken++;
        });
        threads.emplace_back([&] {
          EXPECT_TRUE(s.WaitFor(10s));
          woken++;
        });
        threads.emplace_back([&] { winners += s.Fire() ? 1 : 0; });
      }
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(woken.load(), 8);
  }
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0s));  // nothing to wait for
  std::atomic<int> done{0};
  std::vector<std::jthread> tasks;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      std::this_thread::sleep_for(1ms);
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
}

TEST(WaitGroup, TimedWaitAndSurplusDone) {
  WaitGroup wg;
  wg.Add();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wg.WaitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(wg.WaitUntil(std::chrono::steady_clock::now()));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0s));
  // A surplus Done leaves the count at zero instead of making it negative,
  // so one later Add is still waited for.
  wg.Done();
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0s));
}

}  // namespace
}  // namespace hux
