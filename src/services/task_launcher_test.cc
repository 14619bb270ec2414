#include "services/task_launcher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/signal.h"

namespace hux::services {
namespace {

// What is posted runs in order on one helper thread, Stop leaves nothing
// queued behind (a supervision task that never got its thread would be waited
// for forever), and a Post after Stop runs on the caller's thread.
TEST(TaskLauncherTest, RunsInOrderOffTheCallerAndDrainsOnStop) {
  TaskLauncher launcher;
  const std::thread::id caller = std::this_thread::get_id();
  Signal release;
  std::vector<int> order;  // written by the helper only, read after Stop
  std::vector<std::thread::id> ran_on;
  // The first function holds the helper, so the rest are still queued when
  // Stop begins.
  launcher.Post([&] {
    release.Wait();
    order.push_back(0);
    ran_on.push_back(std::this_thread::get_id());
  });
  for (int i = 1; i <= 3; ++i) {
    launcher.Post([&, i] {
      order.push_back(i);
      ran_on.push_back(std::this_thread::get_id());
    });
  }
  std::thread releaser([&] { release.Fire(); });
  launcher.Stop();
  releaser.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(ran_on.size(), 4u);
  for (const std::thread::id& id : ran_on) {
    EXPECT_NE(id, caller);
    EXPECT_EQ(id, ran_on[0]);
  }

  std::thread::id late;
  launcher.Post([&] { late = std::this_thread::get_id(); });
  EXPECT_EQ(late, caller);
}

}  // namespace
}  // namespace hux::services
