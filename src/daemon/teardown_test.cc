#include "daemon/teardown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "daemon/exit_codes.h"

namespace hux::daemon {
namespace {

using namespace std::chrono_literals;

// The stops run last pushed first, each once, down to a mark; the first
// error a stop returns is the unwinding's.
TEST(Teardown, UnwindsInReverseOrderOnce) {
  Teardown td;
  std::vector<std::string> ran;
  auto stop = [&](std::string name, Error err = Error()) {
    return [&ran, name, err](Ending e) {
      ran.push_back(name + (e == Ending::kEnd ? "/end" : "/failed"));
      return err;
    };
  };
  td.Push(stop("signals"));
  const Teardown::Id pm = td.Push(stop("processes"));
  const size_t way_out = td.Size();
  const Teardown::Id setenv = td.Push(stop("setenv"));
  td.Push(stop("services", WithExitCode(NewError("late"), kExitShutdownTimeout)));
  td.Push(stop("api", NewError("api")));

  // Stopped ahead of the unwinding: not again.
  EXPECT_FALSE(td.RunNow(setenv, Ending::kStartupFailed));
  EXPECT_FALSE(td.RunNow(setenv, Ending::kEnd));
  Error first = td.UnwindTo(way_out, Ending::kEnd);
  EXPECT_EQ(first.Text(), "api");
  EXPECT_EQ(ExitCodeOf(td.UnwindTo(way_out, Ending::kEnd)), 0);  // nothing left above the mark
  EXPECT_FALSE(td.RunNow(pm, Ending::kEnd));
  EXPECT_FALSE(td.Unwind(Ending::kStartupFailed));
  EXPECT_EQ(ran, (std::vector<std::string>{"setenv/failed", "api/end", "services/end",
                                           "processes/end", "signals/failed"}));
  EXPECT_FALSE(td.RunNow(99, Ending::kEnd));  // no such stop
}

// A stop that another thread runs ahead (a shutdown request) is waited for,
// not run twice, and stops pushed meanwhile are kept.
TEST(Teardown, AStopRunningElsewhereIsWaitedFor) {
  Teardown td;
  std::atomic<int> runs{0};
  Signal entered, release;
  const Teardown::Id id = td.Push([&](Ending) {
    ++runs;
    entered.Fire();
    release.Wait();
    return Error();
  });
  std::jthread request([&] { td.RunNow(id, Ending::kEnd); });
  ASSERT_TRUE(entered.WaitFor(30s));
  Signal pushed_ran;
  td.Push([&](Ending) {
    pushed_ran.Fire();
    return Error();
  });
  std::atomic<bool> unwound{false};
  std::jthread main([&] {
    td.Unwind(Ending::kEnd);
    unwound = true;
  });
  // The unwinding has run the later stop; it cannot be done before the
  // first one is.
  ASSERT_TRUE(pushed_ran.WaitFor(30s));
  EXPECT_FALSE(unwound);
  release.Fire();
  main.join();
  request.join();
  EXPECT_TRUE(unwound);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace hux::daemon
