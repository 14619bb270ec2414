#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_start.h"
#include "base/waitgroup.h"

namespace hux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = Timer::State;

TEST(Timer, FiresOnAWorker) {
  Signal ran;
  std::atomic<std::thread::id> where;
  Timer t = Timer::AfterFunc(1h, [&where, ran]() mutable {
    where = std::this_thread::get_id();
    ran.Fire();
  });
  EXPECT_EQ(t.state(), State::kPending);
  auto start = Clock::now();
  EXPECT_TRUE(t.Reset(20ms));
  ASSERT_TRUE(ran.WaitFor(5s));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(t.Fired().Fired());
  EXPECT_EQ(t.state(), State::kFired);
  EXPECT_NE(where.load(), std::this_thread::get_id());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.state(), State::kFired);
}

TEST(Timer, NullHandle) {
  Timer t;
  EXPECT_FALSE(t);
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1ms));
  EXPECT_EQ(t.state(), State::kCancelled);
  EXPECT_FALSE(t.Fired().Fired());
}

TEST(Timer, StopAndReset) {
  std::atomic<int> runs{0};
  Timer t = Timer::AfterFunc(1h, [&] { runs++; });
  Signal first = t.Fired();
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.state(), State::kCancelled);

  // A cancelled timer re-arms with its unfired signal.
  EXPECT_FALSE(t.Reset(1ms));
  EXPECT_EQ(t.Fired(), first);
  ASSERT_TRUE(first.WaitFor(5s));
  EXPECT_EQ(t.state(), State::kFired);

  // A fired timer re-arms with a new signal and runs again.
  EXPECT_FALSE(t.Reset(1h));
  EXPECT_EQ(t.state(), State::kPending);
  EXPECT_FALSE(t.Fired() == first);
  // Reset of a pending timer moves it; a far deadline does not overflow.
  EXPECT_TRUE(t.Reset(Duration::max()));
  EXPECT_TRUE(t.Reset(1ms));
  ASSERT_TRUE(t.Fired().WaitFor(5s));
  // The callback runs just after the signal fires.
  for (int i = 0; i < 500 && runs.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), 2);
}

// The timer thread must notice a timer due before the one it sleeps for,
// and fire timers in the order they are due, not the order they were armed.
TEST(Timer, FiresInDueOrder) {
  Timer late = Timer::After(1h);
  Timer early = Timer::After(10ms);
  EXPECT_TRUE(early.Fired().WaitFor(5s));
  EXPECT_EQ(late.state(), State::kPending);

  const auto base = Clock::now() + 50ms;
  std::vector<Timer> timers;
  for (int i : {3, 1, 0, 2}) timers.push_back(Timer::AtFunc(base + i * 1ms, nullptr));
  const bool armed_in_time = Clock::now() < base;
  // timers[k] is due (3, 1, 0, 2)[k] ms after base.
  ASSERT_TRUE(timers[0].Fired().WaitFor(5s));
  if (armed_in_time) {
    // The thread fires them one after another, so when the one due last
    // has fired, the others have too.
    for (const Timer& t : timers) EXPECT_TRUE(t.Fired().Fired());
  }
  (void)late.Stop();
}

TEST(Timer, SlowCallbackDoesNotDelayOthers) {
  Signal release;
  Timer slow = Timer::AfterFunc(0s, [release] { release.Wait(); });
  ASSERT_TRUE(slow.Fired().WaitFor(5s));
  // The slow callback holds on until it is released, after this: the fast
  // one runs beside it or not at all.
  Signal fast_ran;
  Timer fast = Timer::AfterFunc(5ms, [fast_ran]() mutable { fast_ran.Fire(); });
  EXPECT_TRUE(fast_ran.WaitFor(30s));
  release.Fire();
}

// Workers that left after idling must not count as capacity: after the pool
// has grown to its bound and emptied again, callbacks still run.
TEST(Timer, CallbacksRunAfterIdleWorkersLeft) {
  internal::SetTimerWorkerIdleForTesting(1ms);
  constexpr int kBusy = static_cast<int>(internal::kTimerMaxWorkers) + 4;
  Signal release;
  WaitGroup busy;
  busy.Add(kBusy);
  std::vector<Timer> timers;
  for (int i = 0; i < kBusy; ++i) {
    timers.push_back(Timer::AfterFunc(0s, [release, &busy] {
      release.Wait();
      busy.Done();
    }));
  }
  std::this_thread::sleep_for(10ms);
  release.Fire();
  ASSERT_TRUE(busy.WaitFor(5s));
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // every worker idles out
    Signal ran;
    Timer t = Timer::AfterFunc(0s, [ran]() mutable { ran.Fire(); });
    ASSERT_TRUE(ran.WaitFor(5s)) << round;
  }
  internal::SetTimerWorkerIdleForTesting(5s);
}

// Stop racing the due time: the callback runs exactly when Stop fails.
TEST(Timer, StopRacesFiring) {
  constexpr int kTimers = 400;
  std::atomic<int> ran{0}, stopped{0};
  WaitGroup callbacks;
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; ++i) {
    callbacks.Add();
    timers.push_back(Timer::AfterFunc(std::chrono::microseconds(i % 50), [&] {
      ran++;
      callbacks.Done();
    }));
  }
  for (int i = 0; i < kTimers; ++i) {
    if (timers[i].Stop()) {
      stopped++;
      callbacks.Done();
      EXPECT_EQ(timers[i].state(), State::kCancelled);
      EXPECT_FALSE(timers[i].Fired().Fired());
    }
  }
  ASSERT_TRUE(callbacks.WaitFor(5s));
  EXPECT_EQ(ran.load() + stopped.load(), kTimers);
}

// Threads stop, reset and read one timer at once while it keeps firing.
TEST(Timer, ConcurrentStopResetStress) {
  // The callback may still run after the test body: it owns what it uses.
  auto runs = std::make_shared<std::atomic<int>>(0);
  Timer t = Timer::AfterFunc(100us, [runs] { (*runs)++; });
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([t, k]() mutable {
        for (int i = 0; i < 500; ++i) {
          switch ((i + k) % 4) {
            case 0:
              t.Stop();
              break;
            case 1:
              t.Reset(std::chrono::microseconds(i % 30));
              break;
            case 2:
              (void)t.state();
              break;
            default:
              (void)t.Fired().Fired();
          }
        }
      });
    }
  }
  t.Reset(0s);
  ASSERT_TRUE(t.Fired().WaitFor(5s));
  EXPECT_EQ(t.state(), State::kFired);
}

// A pool that has no worker and can make none (as in a process of its own,
// which ctest gives each case): the timer thread runs the callbacks itself
// (a timer's, a context's AfterFunc), and a worker runs them again once
// threads can be made.
TEST(Timer, CallbacksRunWhenTheSystemGivesNoThread) {
  (void)Timer::After(0s);  // the timer thread, made while threads come
  internal::thread_start_fails_for_testing = true;
  Signal fired, after;
  Timer t = Timer::AfterFunc(1ms, [fired]() mutable { fired.Fire(); });
  auto [ctx, cancel] = WithCancel(Background());
  std::function<bool()> stop = AfterFunc(ctx, [after]() mutable { after.Fire(); });
  cancel();
  const bool both = fired.WaitFor(30s) && after.WaitFor(30s);
  internal::thread_start_fails_for_testing = false;
  ASSERT_TRUE(both);
  Signal again;
  Timer u = Timer::AfterFunc(0s, [again]() mutable { again.Fire(); });
  ASSERT_TRUE(again.WaitFor(30s));
}

}  // namespace
}  // namespace hux
