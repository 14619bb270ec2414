#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"

namespace hux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Chan, BoundedFifo) {
  auto ch = MakeChan<std::string>(2);
  EXPECT_EQ(ch->Cap(), 2u);
  EXPECT_FALSE(ch->TryRecv());
  EXPECT_TRUE(ch->TrySend("a"));
  EXPECT_TRUE(ch->Send("b"));
  EXPECT_FALSE(ch->TrySend("c"));  // full: dropped
  EXPECT_EQ(ch->Len(), 2u);
  EXPECT_EQ(ch->Recv(), "a");
  EXPECT_EQ(ch->TryRecv(), "b");
  EXPECT_FALSE(ch->RecvFor(1ms));
  EXPECT_EQ(MakeChan<int>(0)->Cap(), 1u);
}

TEST(Chan, MoveOnlyItems) {
  auto ch = MakeChan<std::unique_ptr<int>>(1);
  EXPECT_TRUE(ch->Send(std::make_unique<int>(7)));
  auto v = ch->Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Chan, CloseKeepsPendingItems) {
  auto ch = MakeChan<int>(4);
  ch->TrySend(1);
  ch->TrySend(2);
  ch->Close();
  ch->Close();  // idempotent
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(ch->TrySend(3));
  EXPECT_FALSE(ch->Send(3));
  EXPECT_FALSE(ch->Send(3, Background()));
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->Recv(Background()), 2);
  EXPECT_FALSE(ch->Recv());
  EXPECT_FALSE(ch->RecvFor(1h));  // closed and empty: at once
  EXPECT_FALSE(ch->Recv(Background()));
}

// Close wakes every blocked sender and receiver, whatever way it blocks.
TEST(Chan, CloseWakesBlockedOperations) {
  auto empty = MakeChan<int>(1);
  auto full = MakeChan<int>(1);
  full->TrySend(0);
  Signal never;
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { woke += !empty->Recv(); });
    threads.emplace_back([&] { woke += !empty->RecvFor(1h); });
    threads.emplace_back([&] { woke += !empty->Recv(never); });
    threads.emplace_back([&] { woke += !full->Send(1); });
    threads.emplace_back([&] { woke += !full->Send(1, never); });
    std::this_thread::sleep_for(10ms);
    empty->Close();
    full->Close();
  }
  EXPECT_EQ(woke.load(), 5);
  EXPECT_EQ(full->Recv(), 0);  // the item queued before Close is still there
}

TEST(Chan, SendIsCutShortByContextOrSignal) {
  auto ch = MakeChan<int>(1);
  ch->TrySend(0);
  auto [ctx, cancel] = WithCancel(Background());
  auto start = Clock::now();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(ch->Send(1, ctx));
  EXPECT_GE(Clock::now() - start, 10ms);

  auto [timed, cancel_timed] = WithTimeout(Background(), 10ms);
  EXPECT_FALSE(ch->Send(1, timed));
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ch->Recv(timed), 0);  // an item is returned even though timed has ended
  EXPECT_FALSE(ch->Recv(timed));  // empty and ended: at once
  ch->TrySend(0);

  Signal stop;
  stop.Fire();
  EXPECT_FALSE(ch->Send(1, stop));  // full and stopped: at once
  EXPECT_EQ(ch->Len(), 1u);
  EXPECT_EQ(ch->Recv(stop), 0);  // an item beats a fired stop
  EXPECT_FALSE(ch->Recv(stop));
  EXPECT_TRUE(ch->Send(2, stop));  // room beats a fired stop
}

// A queue of 16 with a slow reader: the writer waits while it is full and
// nothing is lost or reordered.
TEST(Chan, BlockingSendWaitsForTheReader) {
  auto ch = MakeChan<int>(16);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread writer([&, ctx = ctx] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(ch->Send(i, ctx));
    ch->Close();
  });
  int want = 0;
  while (auto v = ch->Recv()) {
    EXPECT_LE(ch->Len(), 16u);
    EXPECT_EQ(*v, want++);
    if (want % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(want, 200);
}

// Many producers and consumers, with every kind of send and receive: each
// item arrives exactly once.
// A producer that cannot block waits for room through the send side: it is
// told when a receive (or the close) makes room, and not before.
TEST(Chan, SendSideTellsWhenThereIsRoom) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.send_waitable()->IsReady());
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.send_waitable()->IsReady());
  for (bool by_close : {false, true}) {
    std::atomic<int> told{-1};
    internal::Waiter w([&](int index) { told = index; });
    EXPECT_FALSE(ch.send_waitable()->AddWaiter(&w, 7));
    EXPECT_EQ(told, -1);
    if (by_close) {
      ch.Close();
    } else {
      EXPECT_EQ(ch.TryRecv(), 1);
    }
    EXPECT_EQ(told, 7);
    EXPECT_TRUE(ch.send_waitable()->IsReady());
    ch.send_waitable()->RemoveWaiter(&w);
    if (!by_close) {
      ASSERT_TRUE(ch.TrySend(2));
    }
  }
  // Ready when closed: AddWaiter says so at once.
  internal::Waiter w;
  EXPECT_TRUE(ch.send_waitable()->AddWaiter(&w, 0));
  ch.send_waitable()->RemoveWaiter(&w);
}

TEST(Chan, StressEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  auto ch = MakeChan<int>(8);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c, ctx = ctx] {
        for (;;) {
          std::optional<int> v;
          switch (c) {
            case 0:
              v = ch->Recv();
              break;
            case 1:
              v = ch->Recv(ctx);
              break;
            case 2:
              v = ch->RecvFor(1h);
              break;
            default:
              v = ch->TryRecv();
              if (!v && !ch->Closed()) {
                std::this_thread::yield();
                continue;
              }
              if (!v) v = ch->TryRecv();  // items sent just before Close
          }
          if (!v) return;
          seen[*v]++;
        }
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p, ctx = ctx] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          if (p == 0) {
            while (!ch->TrySend(v)) std::this_thread::yield();
          } else if (p == 1) {
            ASSERT_TRUE(ch->Send(v, ctx));
          } else {
            ASSERT_TRUE(ch->Send(v));
          }
        }
      });
    }
    producers.clear();
    ch->Close();
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace hux
