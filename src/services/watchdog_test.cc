#include "services/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/signal.h"

namespace hux::services {
namespace {

using namespace std::chrono_literals;

// Counts expiries and signals the first one.
struct Expiry {
  std::atomic<int> count{0};
  Signal fired;
  std::function<void()> Action() {
    return [this] {
      count++;
      fired.Fire();
    };
  }
};

TEST(ServiceWatchdogTest, ExpiresOnceAfterTheTimeoutWithoutPings) {
  Expiry e;
  auto w = NewWatchdogState(20ms, e.Action());
  EXPECT_FALSE(w->IsEnabled());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->Activate());
  EXPECT_FALSE(w->Activate());
  EXPECT_TRUE(w->IsEnabled());
  ASSERT_TRUE(e.fired.WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // A trigger after the timer's expiry is the second expiry of the run.
  w->Trigger();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(e.count.load(), 1);
}

TEST(ServiceWatchdogTest, NeverExpiresBeforeActivationOrAfterStop) {
  Expiry idle;
  auto never_activated = NewWatchdogState(5ms, idle.Action());
  Expiry stopped;
  auto w = NewWatchdogState(20ms, stopped.Action());
  ASSERT_TRUE(w->Activate());
  w->Stop();
  EXPECT_FALSE(w->IsEnabled());
  EXPECT_FALSE(w->GetSnapshot().Enabled);
  // A ping after Stop does not re-arm it.
  w->Ping();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(idle.count.load(), 0);
  EXPECT_EQ(stopped.count.load(), 0);
}

// Pings closer together than the time-out keep the watchdog from expiring,
// over three time-outs. The steps are timed: a round in which the test itself
// was held up for a time-out between two arms (a busy machine) proves
// nothing either way and is run again with a fresh watchdog.
TEST(ServiceWatchdogTest, PingsKeepItAliveAndAdvanceTheLastPing) {
  constexpr Duration kTimeout = 100ms;
  using Clock = std::chrono::steady_clock;
  bool clean = false;
  for (int round = 0; round < 20 && !clean; round++) {
    Expiry e;
    auto w = NewWatchdogState(kTimeout, e.Action());
    auto before = w->GetSnapshot();
    EXPECT_FALSE(before.Enabled);
    EXPECT_EQ(before.LastPing, WallTime{});
    // Each arm takes effect between the time before its call and the time
    // after it: two arms are at most (end of the second - start of the
    // first) apart.
    Clock::time_point armed_from = Clock::now();
    ASSERT_TRUE(w->Activate());
    auto activated = w->GetSnapshot();
    EXPECT_TRUE(activated.Enabled);
    EXPECT_NE(activated.LastPing, WallTime{});
    const auto last = activated.LastPing;
    clean = true;
    const Clock::time_point end = Clock::now() + 3 * kTimeout;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      const Clock::time_point start = Clock::now();
      w->Ping();
      if (Clock::now() - armed_from >= kTimeout) clean = false;
      armed_from = start;
    }
    const int count = e.count.load();
    if (Clock::now() - armed_from >= kTimeout) clean = false;
    if (!clean) continue;
    EXPECT_EQ(count, 0);
    EXPECT_GT(w->GetSnapshot().LastPing, last);
    // Silence now expires it.
    EXPECT_TRUE(e.fired.WaitFor(5s));
  }
  EXPECT_TRUE(clean) << "every round was held up for a time-out between two pings";
}

TEST(ServiceWatchdogTest, TriggerFiresOnceEvenWhenNeverActivated) {
  std::atomic<WatchdogState*> self{nullptr};
  std::atomic<int> count{0};
  std::atomic<bool> enabled_seen{true};
  // The action runs outside the watchdog's lock, so it may call back into it.
  auto w = NewWatchdogState(10s, [&] {
    enabled_seen = self.load()->IsEnabled();
    self.load()->GetSnapshot();
    count++;
  });
  self = w.get();
  w->Trigger();
  w->Trigger();
  EXPECT_EQ(count.load(), 1);
  EXPECT_FALSE(enabled_seen.load());
}

TEST(ServiceWatchdogTest, TriggerDisarmsAPendingTimer) {
  Expiry e;
  auto w = NewWatchdogState(30ms, e.Action());
  ASSERT_TRUE(w->Activate());
  w->Trigger();
  EXPECT_EQ(e.count.load(), 1);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(e.count.load(), 1);
}

TEST(ServiceWatchdogTest, SetTimeoutRangeAndDefault) {
  auto w = NewWatchdogState(Duration::zero(), nullptr);
  EXPECT_EQ(w->TimeoutUsec(), 30000000);
  for (int64_t bad : {int64_t{0}, int64_t{-1}, kMaxWatchdogUsec + 1, INT64_MIN}) {
    EXPECT_FALSE(w->SetTimeout(bad)) << bad;
    EXPECT_EQ(w->TimeoutUsec(), 30000000) << bad;
  }
  EXPECT_TRUE(w->SetTimeout(1));
  EXPECT_EQ(w->Timeout(), 1us);
  EXPECT_TRUE(w->SetTimeout(kMaxWatchdogUsec));
  EXPECT_EQ(w->TimeoutUsec(), kMaxWatchdogUsec);
  EXPECT_EQ(w->Timeout().count(), kMaxWatchdogUsec * 1000);
}

TEST(ServiceWatchdogTest, SetTimeoutReArmsAgainstTheLastPing) {
  // Shorter than the time since the last ping: expires right away (1 ms).
  Expiry shorter;
  auto w = NewWatchdogState(10s, shorter.Action());
  ASSERT_TRUE(w->Activate());
  std::this_thread::sleep_for(30ms);
  auto set_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->SetTimeout(10000));  // 10 ms, already passed
  ASSERT_TRUE(shorter.fired.WaitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 2s);

  // Longer: the old, shorter expiry no longer counts.
  Expiry longer;
  auto w2 = NewWatchdogState(20ms, longer.Action());
  ASSERT_TRUE(w2->Activate());
  ASSERT_TRUE(w2->SetTimeout(10000000));  // 10 s
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(longer.count.load(), 0);

  // Not enabled: only the value changes, nothing is armed.
  Expiry idle;
  auto w3 = NewWatchdogState(10s, idle.Action());
  ASSERT_TRUE(w3->SetTimeout(1000));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(idle.count.load(), 0);
  // Activation arms the new time-out.
  ASSERT_TRUE(w3->Activate());
  EXPECT_TRUE(idle.fired.WaitFor(5s));
}

TEST(ServiceWatchdogTest, ADroppedWatchdogNeverFires) {
  Expiry e;
  auto w = NewWatchdogState(10ms, e.Action());
  ASSERT_TRUE(w->Activate());
  w.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.count.load(), 0);
}

TEST(ServiceWatchdogTest, ConcurrentPingsStopsAndTriggersFireAtMostOnce) {
  for (int round = 0; round < 20; round++) {
    Expiry e;
    auto w = NewWatchdogState(1ms, e.Action());
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        w->Activate();
        w->Ping();
        w->SetTimeout(1000 + i);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) w->GetSnapshot();
      w->Trigger();
      w->Stop();
    });
    threads.clear();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(e.count.load(), 1);
  }
}

}  // namespace
}  // namespace hux::services
