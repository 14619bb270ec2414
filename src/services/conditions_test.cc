/*
 * Checks the start conditions with tables of cases, then with the sources of the condition
 * environment and a whole service configuration. The environment table runs on a fixed map, the
 * file table on real entries in a temporary directory, with each path tried in its presence and
 * its absence form. The last two tests build the condition environment first, to show which
 * sources reach it and which do not.
 */
#include "services/conditions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/test_support.h"

namespace hux::services {
namespace {

using config::ServiceEnvCondition;
using config::ServiceFileCondition;
using testing::TempDir;

// The fields of these four helpers are Name, Value, HasValue and Negative, in that order. Without
// HasValue the Value is not compared, so it stays empty here.
ServiceEnvCondition Present(std::string n) { return {n, "", false, false}; }
ServiceEnvCondition Absent(std::string n) { return {n, "", false, true}; }
ServiceEnvCondition Equal(std::string n, std::string v) { return {n, v, true, false}; }
ServiceEnvCondition NotEqual(std::string n, std::string v) { return {n, v, true, true}; }

TEST(ServiceConditionsTest, EnvironmentTable) {
  // EMPTY is set to an empty string while B is not set at all, so the rows can tell the two apart:
  // Present("EMPTY") holds, Equal("B", "") does not.
  const std::map<std::string, std::string> env = {{"A", "1"}, {"EMPTY", ""}};
  struct Case {
    std::vector<ServiceEnvCondition> conds;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{Present("A")}, true},
      {{Present("B")}, false},
      {{Present("EMPTY")}, true},
      {{Absent("B")}, true},
      {{Absent("A")}, false},
      {{Equal("A", "1")}, true},
      {{Equal("A", "2")}, false},
      {{Equal("A", "")}, false},
      {{Equal("EMPTY", "")}, true},
      {{Equal("B", "")}, false},
      {{NotEqual("A", "1")}, false},
      {{NotEqual("A", "2")}, true},
      {{NotEqual("B", "1")}, true},  // absent counts as another value
      {{Present("a")}, false},       // names are case-sensitive
      {{Present("A"), Equal("A", "1"), Absent("B")}, true},
      {{Present("A"), Present("B"), Absent("B")}, false},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(EnvConditionsMet(cases[i].conds, env), cases[i].want) << "case " << i;
  }
}

TEST(ServiceConditionsTest, FileTable) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), tmp.Join("link").c_str()), 0);
  // The target is never created, so stat through this link ends in ENOENT, just as for a missing
  // path.
  ASSERT_EQ(::symlink(tmp.Join("nowhere").c_str(), tmp.Join("dangling").c_str()), 0);
  // A link to itself makes stat fail with ELOOP, which counts as neither present nor absent.
  ASSERT_EQ(::symlink(tmp.Join("loop").c_str(), tmp.Join("loop").c_str()), 0);

  struct Case {
    std::string path;
    bool when_exists;  // the result of the presence form
    bool when_absent;  // the result of the absence form
  };
  // Where stat gives an answer, exactly one of the two results is true; where it fails for a
  // reason other than ENOENT, both are false.
  std::vector<Case> cases = {
      {file, true, false},
      {tmp.Join("dir"), true, false},
      {tmp.Join("link"), true, false},  // followed to the file
      {tmp.Join("missing"), false, true},
      {tmp.Join("dangling"), false, true},  // followed to nothing
      // Paths that cannot be examined fail both forms.
      {file + "/below", false, false},         // not a directory
      {tmp.Join("loop"), false, false},        // too many links
      {std::string("/\0x", 3), false, false},  // a NUL byte
  };
  if (::geteuid() != 0) {
    // Root reads through any mode, so only others can see this one.
    ASSERT_EQ(::mkdir(tmp.Join("closed").c_str(), 0000), 0);
    // Mode 0000 denies the search of the directory, so stat reports EACCES rather than ENOENT,
    // although nothing named inner was created.
    cases.push_back({tmp.Join("closed/inner"), false, false});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(FileConditionsMet({{c.path, true}}), c.when_exists) << Quote(c.path);
    EXPECT_EQ(FileConditionsMet({{c.path, false}}), c.when_absent) << Quote(c.path);
  }
  EXPECT_TRUE(FileConditionsMet({}));
  EXPECT_TRUE(FileConditionsMet({{file, true}, {tmp.Join("missing"), false}}));
  // One failing condition is enough: the first holds, but the second wants a path that does not
  // exist.
  EXPECT_FALSE(FileConditionsMet({{file, true}, {tmp.Join("missing"), true}}));
  ::chmod(tmp.Join("closed").c_str(), 0700);
}

TEST(ServiceConditionsTest, TheConditionEnvironmentIsTheDaemonsWithPublishedValuesOver) {
  const std::map<std::string, std::string> sys = {{"A", "sys"}, {"B", "sys"}};
  auto published = hooks::NewEnvMaps();
  published->SetServiceEnv("A", "hook");
  published->SetHookEnv("HOOK_ONLY", "x");  // for hooks only, never for services
  // A is in both sources and the published value wins; B keeps the daemon's value.
  EXPECT_EQ(ConditionEnvironment(&sys, published.get()),
            (std::map<std::string, std::string>{{"A", "hook"}, {"B", "sys"}}));
  EXPECT_EQ(ConditionEnvironment(&sys, nullptr), sys);
  EXPECT_EQ(ConditionEnvironment(nullptr, published.get()),
            (std::map<std::string, std::string>{{"A", "hook"}}));
  EXPECT_TRUE(ConditionEnvironment(nullptr, nullptr).empty());
}

TEST(ServiceConditionsTest, UnitFileValuesAndAllowListsDoNotCount) {
  config::ServiceConfig cfg;
  cfg.Env = {{"FROM_UNIT", "1"}};
  cfg.EnvAllowSysList = {};  // conditions see the daemon's variables regardless
  // If unit-file values counted, Absent("FROM_UNIT") would fail and the first expectation below
  // with it.
  cfg.EnvConditions = {Absent("FROM_UNIT"), Present("DAEMON_VAR")};
  const std::map<std::string, std::string> sys = {{"DAEMON_VAR", "1"}};
  EXPECT_TRUE(ServiceConditionsMet(cfg, ConditionEnvironment(&sys, nullptr)));
  // The first failing kind decides; file conditions follow the env ones.
  cfg.FileConditions = {{"/nonexistent-hux-path", true}};
  // The environment conditions still hold, so this false comes from the missing path. Asking for
  // its absence next turns the result to true.
  EXPECT_FALSE(ServiceConditionsMet(cfg, ConditionEnvironment(&sys, nullptr)));
  cfg.FileConditions = {{"/nonexistent-hux-path", false}};
  EXPECT_TRUE(ServiceConditionsMet(cfg, ConditionEnvironment(&sys, nullptr)));
}

}  // namespace
}  // namespace hux::services
