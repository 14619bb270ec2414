/*
 * Checks the parts of the executor that need no child process: its construction without a process
 * manager, the signal texts, the conditions for a start and the environment of a run. The
 * condition tests build a small tree of files and links for each test and ask checkConditions
 * about paths in it. The environment test gives buildEnv fixed maps and compares the list it
 * returns, order included.
 */
#include "timers/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/signal_text.h"
#include "timers/test_support.h"

namespace hux::timers {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testing::TempDir;

TEST(ExecutorTest, NewExecutorNeedsProcessManager) {
  // The callback and the registry are null as well, but the error names only the process manager.
  auto ex = NewExecutor(nullptr, nullptr, nullptr);
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().Text(), "nil dependency: process manager must not be nil");
  EXPECT_TRUE(Is(ex.error(), ErrNilDependency()));
}

// The texts a run killed by a signal reports.
TEST(ExecutorTest, SignalText) {
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGKILL), "killed");
}

// The directories differ in what they hold directly: a regular file, a subdirectory that has a
// file, or a link to a file. Only the first counts as not empty for DirectoryNotEmpty.
class ConditionsTest : public ::testing::Test {
 protected:
  ConditionsTest() {
    full_ = dir_.Write("full", "x");
    empty_ = dir_.Write("empty", "");
    with_file_ = dir_.Mkdir("with-file");
    dir_.Write("with-file/f", "");
    only_sub_ = dir_.Mkdir("only-sub");
    dir_.Mkdir("only-sub/sub");
    dir_.Write("only-sub/sub/f", "x");
    only_link_ = dir_.Mkdir("only-link");
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(symlink(full_.c_str(), (only_link_ + "/l").c_str()), 0);
    link_to_full_ = dir_ / "link-to-full";
    EXPECT_EQ(symlink(full_.c_str(), link_to_full_.c_str()), 0);
    missing_ = dir_ / "missing";
  }

  TempDir dir_;
  std::string full_, empty_, with_file_, only_sub_, only_link_, link_to_full_, missing_;
};

TEST_F(ConditionsTest, EachList) {
  struct Case {
    const char* what;
    // A pointer to member picks the list that the case fills. The other lists stay empty, and an
    // empty list passes, so the chosen one alone decides.
    std::vector<std::string> config::TimerConfig::*list;
    std::vector<std::string> paths;
    bool want;
  };
  using C = config::TimerConfig;
  // The NUL case is built with an explicit length to keep the NUL inside the string. Cut at that
  // byte, the path would be that of an existing file and the condition would hold.
  const Case cases[] = {
      {"exists", &C::PathExists, {full_, with_file_, link_to_full_}, true},
      {"exists, one missing", &C::PathExists, {full_, missing_}, false},
      {"exists, NUL byte", &C::PathExists, {full_ + std::string("\0x", 2)}, false},
      {"not exists", &C::PathNotExists, {missing_, missing_ + "2"}, true},
      {"not exists, one exists", &C::PathNotExists, {missing_, empty_}, false},
      // Below a regular file: the status cannot be read, but not because the
      // path does not exist.
      {"not exists, other failure", &C::PathNotExists, {full_ + "/below"}, false},
      {"not empty", &C::FileNotEmpty, {full_, link_to_full_}, true},
      {"not empty, empty file", &C::FileNotEmpty, {empty_}, false},
      {"not empty, directory", &C::FileNotEmpty, {with_file_}, false},
      {"not empty, missing", &C::FileNotEmpty, {missing_}, false},
      {"dir, regular file inside", &C::DirectoryNotEmpty, {with_file_}, true},
      {"dir, only a subdirectory", &C::DirectoryNotEmpty, {only_sub_}, false},
      {"dir, only a link to a file", &C::DirectoryNotEmpty, {only_link_}, false},
      {"dir, a file", &C::DirectoryNotEmpty, {full_}, false},
      {"dir, missing", &C::DirectoryNotEmpty, {missing_}, false},
      {"empty list", &C::PathExists, {}, true},
  };
  for (const Case& c : cases) {
    config::TimerConfig cfg;
    cfg.*(c.list) = c.paths;
    EXPECT_EQ(checkConditions(cfg), c.want) << c.what;
  }
}

TEST_F(ConditionsTest, FirstFailingListDecides) {
  config::TimerConfig cfg;
  cfg.PathExists = {full_};
  cfg.PathNotExists = {missing_};
  cfg.FileNotEmpty = {full_};
  cfg.DirectoryNotEmpty = {with_file_};
  EXPECT_TRUE(checkConditions(cfg));
  // The three lists before it still hold, so the change from true to false comes from this list
  // alone.
  cfg.DirectoryNotEmpty = {only_sub_};
  EXPECT_FALSE(checkConditions(cfg));
}

TEST(BuildEnvTest, LayersInOrder) {
  config::TimerConfig cfg;
  cfg.Env = {{"PATH", "/opt/bin"}, {"OWN", "1"}};
  cfg.EnvAllowSysList = {"SYS_*"};
  cfg.EnvAllowHookList = {"PUB"};
  // HUX_TOKEN matches no allowed pattern and must not get through. Likewise SYS_B below matches
  // the system list but comes from the hook map, which has its own list.
  const EnvMap sys = {{"SYS_A", "a"}, {"OTHER", "o"}, {"HUX_TOKEN", "leak"}};
  const EnvMap hook = {{"PUB", "p"}, {"SYS_B", "not-from-hook"}};
  const WallTime trigger =
      std::chrono::system_clock::from_time_t(1767623400);  // 2026-01-05 14:30 UTC
  std::vector<std::string> env = buildEnv(cfg, "nightly", 7, trigger, sys, hook);
  // Two defaults, two from Env, one system and one hook variable, then four HUX_TIMER_ entries:
  // 10. PATH is there twice, as buildEnv appends the configured value after the default instead of
  // replacing it.
  ASSERT_EQ(env.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(env.begin(), env.begin() + 6),
              ElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "OWN=1",
                          "PATH=/opt/bin", "SYS_A=a", "PUB=p"));
  EXPECT_EQ(env[6], "HUX_TIMER_NAME=nightly");
  EXPECT_EQ(env[7], "HUX_TIMER_TRIGGER_TIME=" + FormatRFC3339(trigger));
  EXPECT_EQ(env[8].rfind("HUX_TIMER_ACTUAL_TIME=", 0), 0u);
  // The prefix is 22 characters long. The actual time is not an argument of buildEnv, so only its
  // form can be checked.
  EXPECT_TRUE(ParseRFC3339(env[8].substr(22)).ok()) << env[8];
  EXPECT_EQ(env[9], "HUX_TIMER_INSTANCE=7");

  // Empty allow lists let nothing through.
  cfg.EnvAllowSysList.clear();
  cfg.EnvAllowHookList.clear();
  env = buildEnv(cfg, "nightly", 1, trigger, sys, hook);
  EXPECT_THAT(env, Not(Contains("SYS_A=a")));
  EXPECT_THAT(env, Not(Contains("PUB=p")));
}

}  // namespace
}  // namespace hux::timers
