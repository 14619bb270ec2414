#include "base/deferred_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hux {
namespace {

using namespace std::chrono_literals;

TEST(DeferredThread, RunsOnceAfterTheFirstWakeAndNeverWithoutOne) {
  // Which wake fires, if any, and whether it had fired before the start.
  struct Case {
    int fire;  // -1: none
    bool before;
  };
  for (Case c : {Case{-1, false}, Case{0, true}, Case{1, true}, Case{0, false}, Case{2, false}}) {
    std::vector<Signal> wakers(3);
    std::atomic<int> runs{0};
    Signal ran;
    {
      DeferredThread t;
      if (c.before) wakers[c.fire].Fire();
      t.Start(wakers, [&] {
        ++runs;
        ran.Fire();
      });
      EXPECT_EQ(t.Started(), c.before);
      if (c.fire >= 0 && !c.before) wakers[c.fire].Fire();
      if (c.fire >= 0) {
        ASSERT_TRUE(ran.WaitFor(30s));
        EXPECT_TRUE(t.Started());
        // Later wakes start nothing more.
        for (Signal& s : wakers) s.Fire();
      }
    }
    EXPECT_EQ(runs, c.fire >= 0 ? 1 : 0) << c.fire << c.before;
  }
}

TEST(DeferredThread, WakesFromManyThreadsAtOnceStartOneBody) {
  for (int round = 0; round < 20; ++round) {
    std::vector<Signal> wakers(4);
    std::atomic<int> runs{0};
    {
      DeferredThread t;
      t.Start(wakers, [&] { ++runs; });
      std::vector<std::jthread> firers;
      for (Signal& s : wakers) firers.emplace_back([s]() mutable { s.Fire(); });
    }
    EXPECT_EQ(runs, 1);
  }
}

TEST(DeferredThread, TheBodyCanWaitOnItsOwnWakes) {
  // The body selects on the signals that woke it, as a supervisor does.
  Signal stop, other;
  std::atomic<bool> saw_stop{false};
  {
    DeferredThread t;
    t.Start({stop, other}, [&] {
      stop.Wait();
      saw_stop = true;
    });
    stop.Fire();
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace hux
