// Real SIGTERM and SIGINT sent to the test process; runs in a PID namespace
// of its own (tests/support/isolated_main.cc).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/signal_hub.h"
#include "quillet/quillet.h"
#include "signals/handler.h"

namespace hux::signals {
namespace {

using namespace std::chrono_literals;

TEST(Handler, FirstSignalEndsTheContextAndIsLogged) {
  struct Case {
    int sig;
    const char* text;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    auto out = quillet::NewStringWriter();
    Context parent = quillet::ContextWithOutput(Background(), out);
    Handler h;
    auto [ctx, cancel] = h.Start(parent);
    ASSERT_FALSE(ctx.Ended());
    kill(getpid(), c.sig);
    ASSERT_TRUE(ctx.Done().WaitFor(5s));
    EXPECT_EQ(ctx.Err(), ErrCanceled());
    h.Stop();
    auto lines = out->Lines();
    ASSERT_EQ(lines.size(), 1u) << out->Text();
    EXPECT_NE(lines[0].find("INFO"), std::string::npos);
    EXPECT_NE(lines[0].find(std::string("signals: received ") + c.text + ", initiating shutdown"),
              std::string::npos)
        << lines[0];
  }
}

TEST(Handler, StartTwiceStopAndRestart) {
  Handler never;
  never.Stop();  // never started: returns at once

  Handler h;
  auto [ctx1, cancel1] = h.Start(Background());
  auto [ctx2, cancel2] = h.Start(Background());
  EXPECT_TRUE(ctx1.Done() == ctx2.Done());
  cancel2();
  EXPECT_TRUE(ctx1.Ended());
  h.Stop();
  h.Stop();

  // A new run derives a new context; Stop leaves it live.
  auto [ctx3, cancel3] = h.Start(Background());
  EXPECT_FALSE(ctx3.Done() == ctx1.Done());
  h.Stop();
  EXPECT_FALSE(ctx3.Ended());
  cancel3();
}

TEST(Handler, ParentEndEndsTheTask) {
  auto [parent, cancel_parent] = WithCancel(Background());
  Handler h;
  auto [ctx, cancel] = h.Start(parent);
  cancel_parent();
  ASSERT_TRUE(ctx.Done().WaitFor(5s));
  h.Stop();  // returns: the task has left its loop
}

TEST(Handler, OtherSubscribersStillSeeTheSignal) {
  // A second subscriber (the pass-through forwarder, a test) gets the same
  // signal; the handler's cancel happens once.
  auto q = MakeChan<int>(4);
  int id = SignalHub::Instance().Subscribe({SIGTERM}, q);
  ASSERT_GE(id, 0);
  Handler h;
  auto [ctx, cancel] = h.Start(Background());
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(ctx.Done().WaitFor(5s));
  auto got = q->RecvFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, SIGTERM);
  h.Stop();
  SignalHub::Instance().Unsubscribe(id);
}

}  // namespace
}  // namespace hux::signals
