#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace hux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, NeverEndingContexts) {
  Context absent;
  EXPECT_FALSE(absent);
  EXPECT_TRUE(Background());
  Context without = WithoutCancel(Background());
  for (const Context& c : {absent, Background(), without}) {
    EXPECT_FALSE(c.CanEnd());
    EXPECT_FALSE(c.Ended());
    EXPECT_FALSE(c.Err());
    EXPECT_FALSE(c.Deadline());
    EXPECT_FALSE(c.Done().WaitFor(1ms));
    EXPECT_EQ(c.Value("k"), nullptr);
  }
  // Firing the signal Done() handed out does not end Background.
  Background().Done().Fire();
  EXPECT_FALSE(Background().Done().Fired());
  EXPECT_FALSE(Background().Err());
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_FALSE(Is(ErrCanceled(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(Errorf("stop: %w", ErrCanceled()), ErrCanceled()));
}

TEST(Context, CancelEndsTheTreeBelowOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, "k", 1);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  cancel_child();  // idempotent
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(valued.Done().Fired());
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Ended());
  EXPECT_FALSE(sibling.Ended());

  cancel_parent();
  EXPECT_TRUE(parent.Done().Fired());
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled()));
  // A child made from an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done().Fired());
  EXPECT_TRUE(Is(late.Err(), ErrCanceled()));
}

TEST(Context, ChildTakesTheParentsError) {
  auto [parent, cancel] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded()));
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel_child();  // already ended: the error stays
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));

  auto [p2, cancel_p2] = WithCancel(Background());
  auto [c2, cancel_c2] = WithTimeout(p2, 1h);
  cancel_p2();
  EXPECT_TRUE(Is(c2.Err(), ErrCanceled()));
}

TEST(Context, TimeoutFires) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Done().WaitFor(5s));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

// Nothing waits on the context before its deadline passes, so no timer was
// armed: every way of looking at it must still see it ended.
TEST(Context, PassedDeadlineSeenWithoutATimer) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  const auto deadline = *ctx.Deadline();
  while (Clock::now() < deadline) {
  }
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Done().WaitFor(0s));

  auto [other, cancel_other] = WithTimeout(Background(), 30ms);
  const auto other_deadline = *other.Deadline();
  while (Clock::now() < other_deadline) {
  }
  Signal ran;
  // By value: the handle keeps the state alive while the other thread fires it.
  AfterFunc(other, [ran]() mutable { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(5s));
}

TEST(Context, Deadlines) {
  const auto kMax = Clock::time_point::max();
  const auto now = Clock::now();
  struct Case {
    const char* name;
    Duration d;
    bool ended;
  };
  for (const Case& c :
       {Case{"huge", Duration::max(), false}, Case{"hours", 1000h, false}, Case{"zero", 0s, true},
        Case{"negative", -1h, true}, Case{"most negative", Duration::min(), true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Background(), c.d);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_EQ(ctx.Ended(), c.ended);
    if (c.d == Duration::max()) {
      EXPECT_EQ(*ctx.Deadline(), kMax);
    }
    if (c.d > 0s) {
      EXPECT_GT(*ctx.Deadline(), now);
    } else {
      EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
    }
    // A later deadline below stays at the parent's; an earlier one is kept.
    auto [later, cancel_later] = WithTimeout(ctx, Duration::max());
    EXPECT_EQ(later.Deadline(), ctx.Deadline());
    auto [earlier, cancel_earlier] = WithDeadline(ctx, now + 1h);
    EXPECT_EQ(*earlier.Deadline(), std::min(now + 1h, *ctx.Deadline()));
    // Values and plain cancellation pass the deadline on.
    EXPECT_EQ(WithValue(ctx, "k", 1).Deadline(), ctx.Deadline());
    EXPECT_EQ(WithCancel(ctx).first.Deadline(), ctx.Deadline());
    EXPECT_FALSE(WithoutCancel(ctx).Deadline());
  }
}

TEST(Context, Values) {
  Context root = WithValue(Background(), "name", std::string("outer"));
  Context mid = WithValue(root, "count", 3);
  auto [cancellable, cancel] = WithCancel(mid);
  Context inner = WithValue(cancellable, "name", std::string("inner"));

  ASSERT_NE(inner.ValueAs<std::string>("name"), nullptr);
  EXPECT_EQ(*inner.ValueAs<std::string>("name"), "inner");  // nearest wins
  EXPECT_EQ(*root.ValueAs<std::string>("name"), "outer");
  EXPECT_EQ(*inner.ValueAs<int>("count"), 3);  // through a cancellable context
  EXPECT_EQ(inner.Value("missing"), nullptr);
  EXPECT_EQ(inner.ValueAs<int>("missing"), nullptr);
  // Another type under the key counts as absent, also when an outer value
  // of the asked type exists.
  EXPECT_NE(inner.Value("count"), nullptr);
  EXPECT_EQ(inner.ValueAs<long>("count"), nullptr);
  Context shadow = WithValue(inner, "count", std::string("x"));
  EXPECT_EQ(shadow.ValueAs<int>("count"), nullptr);

  // WithoutCancel keeps the values but not the end.
  Context detached = WithoutCancel(inner);
  cancel();
  EXPECT_TRUE(inner.Ended());
  EXPECT_FALSE(detached.CanEnd());
  EXPECT_TRUE(inner.CanEnd());  // a value context ends with its parent
  EXPECT_FALSE(detached.Ended());
  EXPECT_FALSE(detached.Done().Fired());
  EXPECT_EQ(*detached.ValueAs<std::string>("name"), "inner");
  auto [below, cancel_below] = WithCancel(detached);
  EXPECT_FALSE(below.Ended());
}

// The daemon derives a context per request from one that lives for days:
// ended or dropped children must not stay registered with the parent.
TEST(Context, EndedAndDroppedChildrenAreDetached) {
  auto [root, cancel_root] = WithCancel(Background());
  for (int i = 0; i < 1000; ++i) {
    auto [req, cancel_req] = WithTimeout(root, 1h);
    auto [sub, cancel_sub] = WithCancel(WithValue(req, "id", i));
    if (i % 2 == 0) cancel_req();
    // Otherwise both are dropped unended.
  }
  EXPECT_EQ(internal::RegisteredCount(root), 0u);

  auto [kept, cancel_kept] = WithCancel(root);
  auto stop = AfterFunc(root, [] {});
  EXPECT_EQ(internal::RegisteredCount(root), 2u);
  EXPECT_TRUE(stop());
  cancel_kept();
  EXPECT_EQ(internal::RegisteredCount(root), 0u);
}

TEST(Context, AfterFunc) {
  // Runs once the context ends, on another thread.
  {
    auto [ctx, cancel] = WithCancel(Background());
    Signal ran;
    std::atomic<std::thread::id> where;
    auto stop = AfterFunc(ctx, [&where, ran]() mutable {
      where = std::this_thread::get_id();
      ran.Fire();
    });
    EXPECT_FALSE(ran.WaitFor(1ms));
    cancel();
    ASSERT_TRUE(ran.WaitFor(5s));
    EXPECT_NE(where.load(), std::this_thread::get_id());
    EXPECT_FALSE(stop());
  }
  // Stopped in time: never runs, and only the first stop reports it.
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> ran{false};
    auto stop = AfterFunc(ctx, [&] { ran = true; });
    EXPECT_TRUE(stop());
    EXPECT_FALSE(stop());
    cancel();
    EXPECT_EQ(internal::RegisteredCount(ctx), 0u);
    EXPECT_FALSE(ran.load());
  }
  // On an ended context it runs at once; on one that never ends, never.
  {
    auto [ctx, cancel] = WithTimeout(Background(), 0s);
    Signal ran;
    AfterFunc(ctx, [ran]() mutable { ran.Fire(); });
    EXPECT_TRUE(ran.WaitFor(5s));
    auto stop = AfterFunc(Background(), [] { FAIL() << "ran for Background"; });
    EXPECT_TRUE(stop());
    EXPECT_TRUE(AfterFunc(Context(), [] {})());
  }
}

// Stop racing the end: f runs exactly when stop reports it did not prevent it.
TEST(Context, AfterFuncStopRacesTheEnd) {
  constexpr int kRounds = 100;
  std::atomic<int> ran{0}, stopped{0};
  for (int i = 0; i < kRounds; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    Signal done;
    auto stop = AfterFunc(ctx, [&ran, done]() mutable {
      ran++;
      done.Fire();
    });
    std::jthread canceller([cancel = cancel] { cancel(); });
    if (stop()) {
      stopped++;
    } else {
      ASSERT_TRUE(done.WaitFor(5s));
    }
  }
  EXPECT_EQ(ran.load() + stopped.load(), kRounds);
}

// Contexts are cancelled, derived from and waited on from many threads at
// once; every child made from a parent that ends must end too.
TEST(Context, ConcurrentCancelDeriveAndWait) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto [c, cancel] = WithTimeout(root, std::chrono::microseconds(100 * (i % 5)));
          if ((i + t) % 3 == 0) cancel();
          if (i % 7 == 0) {
            c.Done().Wait();
            ended++;
          }
        }
        auto [last, cancel_last] = WithCancel(WithValue(root, "t", t));
        last.Done().Wait();
        EXPECT_TRUE(last.Err());
        ended++;
      });
      threads.emplace_back([cancel = cancel_root] {
        std::this_thread::sleep_for(200us);
        cancel();
      });
    }
    threads.clear();
    EXPECT_TRUE(Is(root.Err(), ErrCanceled()));
    EXPECT_EQ(ended.load(), 6 * 9);
    EXPECT_EQ(internal::RegisteredCount(root), 0u);
  }
}

}  // namespace
}  // namespace hux
