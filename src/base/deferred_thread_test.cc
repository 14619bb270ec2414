#include "base/deferred_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/thread_start.h"
#include "base/timer.h"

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

TEST(DeferredThread, AChannelWakesItWithAnItemOrItsClose) {
  // What happens to the channel: nothing, an item before or after the
  // start, or its close.
  enum class Event { kNone, kItemBefore, kItemAfter, kClose };
  for (Event e : {Event::kNone, Event::kItemBefore, Event::kItemAfter, Event::kClose}) {
    auto ch = MakeChan<int>(4);
    Signal stop, ran;
    std::atomic<int> runs{0};
    std::optional<int> got;
    {
      DeferredThread t;
      if (e == Event::kItemBefore) ch->TrySend(7);
      t.Start({stop}, {ch->recv_waitable()}, [&] {
        ++runs;
        got = ch->TryRecv();
        ran.Fire();
      });
      EXPECT_EQ(t.Started(), e == Event::kItemBefore);
      if (e == Event::kItemAfter) ch->TrySend(7);
      if (e == Event::kClose) ch->Close();
      if (e != Event::kNone) {
        ASSERT_TRUE(ran.WaitFor(30s));
        // More items start nothing more.
        ch->TrySend(8);
      }
    }
    EXPECT_EQ(runs, e == Event::kNone ? 0 : 1) << static_cast<int>(e);
    if (e == Event::kItemBefore || e == Event::kItemAfter) {
      EXPECT_EQ(got, 7);
    }
    if (e == Event::kClose) {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// While the system gives no thread: a woken body waits for one, asked for
// again and again, and runs on it once there is room; an owner that goes
// away before then runs the body itself rather than wait for ever.
class DeferredThreadWithoutThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)Timer::After(0s);  // the timer service runs the retries; made while threads come
    internal::thread_start_fails_for_testing = true;
  }
  void TearDown() override { internal::thread_start_fails_for_testing = false; }
};

TEST_F(DeferredThreadWithoutThreads, TheOwnerRunsTheBodyWhenNoThreadCameInTime) {
  Signal wake;
  std::thread::id ran_on;
  {
    DeferredThread t;
    t.Start({wake}, [&] { ran_on = std::this_thread::get_id(); });
    wake.Fire();
    EXPECT_TRUE(t.Started());
    EXPECT_EQ(ran_on, std::thread::id());
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DeferredThreadWithoutThreads, TheBodyGetsAThreadOnceThereIsRoom) {
  Signal wake, ran, leave;
  std::thread::id ran_on;
  {
    DeferredThread t;
    t.Start({wake}, [&] {
      ran_on = std::this_thread::get_id();
      ran.Fire();
      leave.Wait();
    });
    wake.Fire();
    EXPECT_FALSE(ran.Fired());
    internal::thread_start_fails_for_testing = false;
    EXPECT_TRUE(ran.WaitFor(30s));
    leave.Fire();
  }
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace hux
