#include "base/signal_hub.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace hux {
namespace {

using namespace std::chrono_literals;

bool Pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

class SignalHubTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  // A fresh hub and no test signal left pending by an earlier case.
  static void Reset() {
    SignalHub::Instance().Shutdown();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    timespec zero = {0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
  }

  static void Raise(int sig) { ASSERT_EQ(kill(getpid(), sig), 0); }

  SignalHub& hub_ = SignalHub::Instance();
};

TEST(BlockProcessSignals, MaskAndDispositions) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    EXPECT_EQ(sigismember(&mask, sig), 1) << sig;
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << sig;
  }
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

// A signal the hub has read counts as arrived although its subscriber may
// not have acted on it yet; one still pending is taken and reaches nobody.
TEST_F(SignalHubTest, ArrivedOrTakeSeesReadAndPendingSignals) {
  EXPECT_FALSE(hub_.ArrivedOrTake({SIGUSR1, SIGUSR2}));
  auto q = std::make_shared<Chan<int>>(4);
  ASSERT_GE(hub_.Subscribe({SIGUSR1}, q), 0);
  Raise(SIGUSR1);
  ASSERT_EQ(q->RecvFor(5s), SIGUSR1);
  EXPECT_TRUE(hub_.ArrivedOrTake({SIGUSR1}));
  EXPECT_FALSE(hub_.ArrivedOrTake({SIGUSR2}));
  Raise(SIGUSR2);  // nobody asked for it: pending
  EXPECT_TRUE(hub_.ArrivedOrTake({SIGUSR2}));
  EXPECT_FALSE(Pending(SIGUSR2));
  EXPECT_FALSE(hub_.ArrivedOrTake({SIGUSR2}));
}

TEST_F(SignalHubTest, DeliversToEverySubscriberThatAsked) {
  auto usr1 = MakeChan<int>(4);
  auto both = MakeChan<int>(4);
  auto usr2 = MakeChan<int>(4);
  ASSERT_GT(hub_.Subscribe({SIGUSR1}, usr1), 0);
  ASSERT_GT(hub_.Subscribe({SIGUSR1, SIGUSR2}, both), 0);
  ASSERT_GT(hub_.Subscribe({SIGUSR2}, usr2), 0);

  Raise(SIGUSR1);
  EXPECT_EQ(usr1->RecvFor(5s), SIGUSR1);
  EXPECT_EQ(both->RecvFor(5s), SIGUSR1);
  Raise(SIGUSR2);
  EXPECT_EQ(both->RecvFor(5s), SIGUSR2);
  EXPECT_EQ(usr2->RecvFor(5s), SIGUSR2);
  // One signal is handed to every subscriber in one pass, so by now usr1
  // would hold a SIGUSR2 had it been given one.
  EXPECT_FALSE(usr1->TryRecv());
  EXPECT_FALSE(usr2->TryRecv());
}

TEST_F(SignalHubTest, FullQueueDrops) {
  auto full = MakeChan<int>(1);
  full->TrySend(0);
  auto witness = MakeChan<int>(1);
  hub_.Subscribe({SIGUSR1}, full);
  hub_.Subscribe({SIGUSR1}, witness);
  Raise(SIGUSR1);
  ASSERT_EQ(witness->RecvFor(5s), SIGUSR1);
  EXPECT_EQ(full->TryRecv(), 0);
  EXPECT_FALSE(full->TryRecv());
}

// A signal no subscriber wants is left pending rather than consumed, so a
// later subscriber (after an Unsubscribe or a Shutdown) still gets it.
TEST_F(SignalHubTest, UnwantedSignalsStayPending) {
  auto q = MakeChan<int>(4);
  int id = hub_.Subscribe({SIGUSR1}, q);
  hub_.Subscribe({SIGUSR2}, MakeChan<int>(4));
  hub_.Unsubscribe(id);
  hub_.Unsubscribe(id);  // unknown ids are ignored
  Raise(SIGUSR1);
  EXPECT_TRUE(Pending(SIGUSR1));
  hub_.Subscribe({SIGUSR1}, q);
  EXPECT_EQ(q->RecvFor(5s), SIGUSR1);
  EXPECT_FALSE(Pending(SIGUSR1));

  hub_.Shutdown();
  Raise(SIGUSR1);
  EXPECT_TRUE(Pending(SIGUSR1));
  EXPECT_FALSE(q->TryRecv());  // Shutdown dropped the subscription
  auto again = MakeChan<int>(4);
  hub_.Subscribe({SIGUSR1}, again);
  EXPECT_EQ(again->RecvFor(5s), SIGUSR1);
}

// Subscriptions come and go from several threads while signals arrive; a
// steady subscriber keeps receiving.
TEST_F(SignalHubTest, ConcurrentSubscriptions) {
  auto steady = MakeChan<int>(64);
  hub_.Subscribe({SIGUSR2}, steady);
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> churn;
    for (int t = 0; t < 3; ++t) {
      churn.emplace_back([&] {
        auto q = MakeChan<int>(1);
        while (!stop) hub_.Unsubscribe(hub_.Subscribe({SIGUSR1, SIGUSR2}, q));
      });
    }
    for (int i = 0; i < 20; ++i) {
      Raise(SIGUSR2);
      ASSERT_EQ(steady->RecvFor(5s), SIGUSR2);
    }
    stop = true;
  }
}

}  // namespace
}  // namespace hux

int main(int argc, char** argv) {
  hux::BlockProcessSignals({SIGUSR1, SIGUSR2});
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
