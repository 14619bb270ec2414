#include "process/pipe_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/signal.h"

namespace hux::process::internal {
namespace {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
};

TEST(PipeWatchTest, WakesOnceOnDataOrTheEndOfEitherPipe) {
  // Which pipe stirs, and how: data on the first, data on the second, or
  // the second's end alone.
  struct Case {
    int pipe;
    bool data;
  };
  for (Case c : {Case{0, true}, Case{1, true}, Case{1, false}}) {
    PipeWatch watch;
    Pipe pipes[2];
    std::atomic<int> wakes{0};
    Signal woken;
    const int fds[2] = {pipes[0].r.Get(), pipes[1].r.Get()};
    // The wake owns a copy of the signal it fires (the test's may be gone).
    Result<uint64_t> id = watch.Add(fds, [&wakes, woken]() mutable {
      ++wakes;
      woken.Fire();
    });
    ASSERT_TRUE(id.ok());
    if (c.data) {
      ASSERT_EQ(write(pipes[c.pipe].w.Get(), "x\n", 2), 2);
    } else {
      pipes[c.pipe].w.Reset();
    }
    ASSERT_TRUE(woken.WaitFor(std::chrono::seconds(30))) << c.pipe << c.data;
    // The other pipe stirring later wakes nothing more.
    pipes[1 - c.pipe].w.Reset();
    EXPECT_FALSE(watch.Remove(*id));  // it ran, completely
    EXPECT_EQ(wakes, 1);
  }
}

TEST(PipeWatchTest, RemovedBeforeItStirsNeverWakes) {
  PipeWatch watch;
  Pipe p;
  std::atomic<int> wakes{0};
  const int fds[1] = {p.r.Get()};
  Result<uint64_t> id = watch.Add(fds, [&] { ++wakes; });
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(watch.Remove(*id));
  EXPECT_FALSE(watch.Remove(*id));
  // A later entry's wake shows that the watch has looked at the first pipe's
  // data too.
  ASSERT_EQ(write(p.w.Get(), "x", 1), 1);
  Pipe q;
  Signal woken;
  const int more[1] = {q.r.Get()};
  Result<uint64_t> next = watch.Add(more, [woken]() mutable { woken.Fire(); });
  ASSERT_TRUE(next.ok());
  q.w.Reset();
  ASSERT_TRUE(woken.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace hux::process::internal
