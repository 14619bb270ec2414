/*
 * Samples the table from SIGINT to its last entry, SIGSYS (31), then takes the "signal N" fallback
 * on both sides of it, with SIGRTMIN and 0.
 */
#include "base/signal_text.h"

#include <gtest/gtest.h>

#include <csignal>

namespace hux {
namespace {

TEST(SignalText, Descriptions) {
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGKILL), "killed");
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalDescription(SIGSYS), "bad system call");
  EXPECT_EQ(SignalDescription(SIGRTMIN), "signal " + std::to_string(SIGRTMIN));
  EXPECT_EQ(SignalDescription(0), "signal 0");
}

}  // namespace
}  // namespace hux
