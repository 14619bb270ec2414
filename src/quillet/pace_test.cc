#include "quillet/pace.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillet {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1000 * 1000;

// What went through in the window ending now: the slots of the last window,
// the current one included; older writes fall out, and a slot that comes
// round again starts empty.
TEST(PaceTest, CountsTheWritesOfTheLastWindow) {
  Pace p(800ms);  // slots of 100 ms
  const int64_t t0 = 1'000'000 * kMs;
  EXPECT_EQ(p.Taken(t0), 0u);
  p.Add(t0, 100);
  p.Add(t0 + 50 * kMs, 10);
  p.Add(t0 + 350 * kMs, 1000);
  EXPECT_EQ(p.Taken(t0 + 350 * kMs), 1110u);
  EXPECT_EQ(p.Taken(t0 + 799 * kMs), 1110u);
  EXPECT_EQ(p.Taken(t0 + 800 * kMs), 1000u);  // the first slot has left the window
  EXPECT_EQ(p.Taken(t0 + 1150 * kMs), 0u);
  // A write a window later lands in the first write's slot, which starts anew.
  p.Add(t0 + 800 * kMs + 10 * kMs, 7);
  EXPECT_EQ(p.Taken(t0 + 820 * kMs), 1007u);
  // A long idle spell: nothing is left.
  EXPECT_EQ(p.Taken(t0 + 3600 * 1000 * kMs), 0u);
}

}  // namespace
}  // namespace quillet
