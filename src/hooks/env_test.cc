/*
 * Drives the two environment maps through their public calls, checking which map each setter
 * reaches, how the combined list is ordered and that concurrent writers lose no entry. Each case
 * makes its own maps, so nothing carries over between cases. The name check is tested apart, from
 * accepted and refused names.
 */
#include "hooks/env.h"

#include <gtest/gtest.h>

#include <thread>

namespace hux::hooks {
namespace {

TEST(EnvMapsTest, ServiceValuesStandInBothMapsAndHookValuesWin) {
  {
    auto maps = NewEnvMaps();
    maps->SetServiceEnv("A", "1");
    maps->SetHookEnv("A", "2");
    EXPECT_EQ(maps->GetHookEnv(), (EnvMap{{"A", "2"}}));
    EXPECT_EQ(maps->GetServiceEnv(), (EnvMap{{"A", "1"}}));
    EXPECT_EQ(maps->BuildHookEnv({"A=0"}), (std::vector<std::string>{"A=0", "A=1", "A=2"}));
  }
  {
    auto maps = NewEnvMaps();
    // With the calls reversed, SetServiceEnv replaces "2" in the hook map too: there the latest
    // call wins, whichever setter made it.
    maps->SetHookEnv("A", "2");
    maps->SetServiceEnv("A", "1");
    EXPECT_EQ(maps->GetHookEnv(), (EnvMap{{"A", "1"}}));
    EXPECT_EQ(maps->GetServiceEnv(), (EnvMap{{"A", "1"}}));
  }
}

TEST(EnvMapsTest, BuildHookEnvKeepsBaseThenServiceThenHook) {
  auto maps = NewEnvMaps();
  EXPECT_EQ(maps->BuildHookEnv({"X=1", "X=2"}), (std::vector<std::string>{"X=1", "X=2"}));
  maps->SetServiceEnv("S", "s");
  maps->SetHookEnv("H", "h=with=equals");
  maps->SetHookEnv("E", "");
  // "S=s" comes twice, once from each map. Within a map the entries follow key order, so E
  // precedes H although it was set later.
  EXPECT_EQ(maps->BuildHookEnv({"Z=base"}),
            (std::vector<std::string>{"Z=base", "S=s", "E=", "H=h=with=equals", "S=s"}));
  // Getters hand out copies.
  EnvMap copy = maps->GetHookEnv();
  copy["S"] = "changed";
  EXPECT_EQ(maps->GetHookEnv().at("S"), "s");
}

TEST(EnvMapsTest, ConcurrentWritersAndReaders) {
  auto maps = NewEnvMaps();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&maps, t] {
      for (int i = 0; i < 500; ++i) {
        std::string name = "V";
        name += std::to_string(t);
        name += '_';
        // Ten names per thread: 4 x 10 reach the hook map, and the two even threads put 20 in the
        // service map.
        name += std::to_string(i % 10);
        if (t % 2 == 0) {
          maps->SetServiceEnv(name, std::to_string(i));
        } else {
          maps->SetHookEnv(name, std::to_string(i));
        }
        (void)maps->BuildHookEnv({"BASE=1"});
        (void)maps->GetServiceEnv();
      }
    });
  }
  // Destroying a jthread joins it, so the counts below are read after the last write.
  threads.clear();
  EXPECT_EQ(maps->GetHookEnv().size(), 40u);
  EXPECT_EQ(maps->GetServiceEnv().size(), 20u);
}

TEST(EnvVarNameTest, Table) {
  for (const char* ok : {"_A1", "a", "_", "PATH", "z9_Z"}) EXPECT_TRUE(IsValidEnvVarName(ok)) << ok;
  for (const char* bad : {"", "1A", "A-B", "A B", "A=B", "Ä", "A\n"}) {
    EXPECT_FALSE(IsValidEnvVarName(bad)) << bad;
  }
}

}  // namespace
}  // namespace hux::hooks
