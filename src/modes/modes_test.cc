#include "modes/modes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace hux::modes {
namespace {

TEST(Modes, DetectMode) {
  struct Case {
    EnvMap env;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::kNormal},
      {{{"HUX_DISABLE_ENTRYPOINT", "yes"}}, Mode::kDisableEntrypoint},
      {{{"HUX_DISABLE_ENTRYPOINT", "TRUE"}, {"HUX_DISABLE_SERVICES", "1"}},
       Mode::kDisableEntrypoint},
      {{{"HUX_DISABLE_ENTRYPOINT", "0"}, {"HUX_DISABLE_SERVICES", "On"}}, Mode::kDisableServices},
      {{{"HUX_DISABLE_ENTRYPOINT", " yes"}, {"HUX_DISABLE_SERVICES", "y"}}, Mode::kNormal},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectMode(c.env), c.mode);
  EXPECT_EQ(String(Mode::kNormal), "normal");
  EXPECT_EQ(String(Mode::kDisableEntrypoint), "disable_entrypoint");
  EXPECT_EQ(String(Mode::kDisableServices), "disable_services");
  EXPECT_EQ(String(static_cast<Mode>(7)), "unknown");
  EXPECT_TRUE(IsEnvTrue({{"X", "true"}}, "X"));
  EXPECT_FALSE(IsEnvTrue({{"X", "true"}}, "Y"));
  EXPECT_FALSE(IsEnvTrue({{"X", ""}}, "X"));
}

class LookPathTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hux-lookpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/a", "/b", "/rel"}) mkdir((dir_ + d).c_str(), 0755);
    Write("/a/tool", 0644);  // not executable
    Write("/b/tool", 0755);
    Write("/rel/only-here", 0755);
    Write("/only-in-cwd", 0755);
    mkdir((dir_ + "/a/dir-tool").c_str(), 0755);
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    (void)chdir(old_cwd_);
    std::system(("rm -rf " + dir_).c_str());
  }
  void Write(const std::string& rel, mode_t mode) {
    std::ofstream(dir_ + rel) << "#!/bin/sh\n";
    chmod((dir_ + rel).c_str(), mode);
  }
  std::string dir_;
  char old_cwd_[4096];
};

TEST_F(LookPathTest, SearchesAbsoluteEntriesOnly) {
  std::string path = dir_ + "/a:" + dir_ + "/b";
  auto r = LookPath("tool", path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, dir_ + "/b/tool");  // the non-executable one is passed over
  // A trailing separator on an entry is fine.
  r = LookPath("tool", dir_ + "/b/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, dir_ + "/b/tool");

  // Empty entries (the working directory) and relative ones are skipped.
  for (std::string list : {std::string(":") + dir_ + "/a", dir_ + "/a::", std::string("."),
                           std::string("rel"), std::string("./rel:") + dir_ + "/a"}) {
    for (const char* name : {"only-in-cwd", "only-here"}) {
      r = LookPath(name, list);
      ASSERT_FALSE(r.ok()) << list << " " << name;
      EXPECT_EQ(r.error().Text(),
                std::string("exec: \"") + name + "\": executable file not found in $PATH");
    }
  }
  // A directory is not a program.
  EXPECT_FALSE(LookPath("dir-tool", dir_ + "/a").ok());
  EXPECT_FALSE(LookPath("tool", "").ok());
}

TEST_F(LookPathTest, NamesWithSlashAndBadNames) {
  auto r = LookPath("./only-in-cwd", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "./only-in-cwd");
  r = LookPath("/no/such/thing", "");
  ASSERT_TRUE(r.ok());  // the start reports it
  r = LookPath("", dir_ + "/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exec: no command");
  r = LookPath(std::string("to\0ol", 5), dir_ + "/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exec: \"to\\x00ol\": name contains a NUL byte");
}

}  // namespace
}  // namespace hux::modes
