/*
 * Exercises hook discovery against real directory trees, each built in a temporary directory that
 * serves as the configuration root. Successful walks mostly go through the Discover helper, while
 * failing ones call DiscoverHooksContext directly to check both the wrapped sentinels and the
 * exact message. The last test needs no files, since path containment is purely lexical.
 */
#include "hooks/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace hux::hooks {
namespace {

using hux::testing::TempDir;

// A failed discovery is recorded as a test failure and then yields an empty list, so the caller's
// comparison still runs. A test expecting an error cannot use this helper.
std::vector<std::string> Discover(const TempDir& dir, std::string_view stage) {
  Result<std::vector<std::string>> r = DiscoverHooksContext(Background(), dir.path(), stage);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::vector<std::string>{};
}

TEST(StagesTest, FixedSets) {
  // The full list is compared as a vector, so its order is pinned too; the two smaller groups are
  // sets and pin membership only.
  EXPECT_EQ(AllStages(), (std::vector<Stage>{"pre-init-tests", "pre-init", "init", "pre-exec-tests",
                                             "pre-exec", "tests", "healthcheck"}));
  EXPECT_EQ(CIOnlyStages(), (std::set<Stage>{"pre-init-tests", "pre-exec-tests", "tests"}));
  EXPECT_EQ(SetEnvDeniedStages(), (std::set<Stage>{"healthcheck"}));
  EXPECT_EQ(StageDir("/etc/hux", "init"), "/etc/hux/init.d");
}

TEST(DiscoveryTest, MissingStageDirectoryHasNoHooks) {
  TempDir dir;
  EXPECT_TRUE(Discover(dir, "init").empty());
}

TEST(DiscoveryTest, WalkRulesAndOrder) {
  TempDir dir;
  dir.Write("init.d/20-net", "", 0755);
  dir.Write("init.d/10-fs", "", 0700);
  dir.Write("init.d/README", "", 0644);
  dir.Write("init.d/.30-hidden", "", 0755);
  dir.Write("init.d/extra.d/15-extra", "", 0755);
  dir.Write("init.d/extra.d/deeper.d/17-deep", "", 0010);  // group execute bit alone
  dir.Write("init.d/extra/12-not-entered", "", 0755);      // no ".d"
  dir.Write("init.d/.old.d/11-hidden-dir", "", 0755);      // hidden ".d"
  dir.Write("init.d/EXTRA.D/13-case", "", 0755);           // ".D" is not ".d"
  // Asked for with execute bits, so it is the file type, not the mode, that keeps the fifo out.
  ASSERT_EQ(mkfifo((dir / "init.d/05-fifo").c_str(), 0777), 0);
  dir.Mkdir("init.d/04-dir.d");  // an empty directory adds nothing

  // The nested hooks fall between the top-level ones, 10, 15, 17, 20, because sorting looks at the
  // base name and not at the directory.
  EXPECT_EQ(
      Discover(dir, "init"),
      (std::vector<std::string>{dir / "init.d/10-fs", dir / "init.d/extra.d/15-extra",
                                dir / "init.d/extra.d/deeper.d/17-deep", dir / "init.d/20-net"}));
  // Other stages are unaffected.
  EXPECT_TRUE(Discover(dir, "pre-init").empty());
}

TEST(DiscoveryTest, SymbolicLinkFailsTheWholeStage) {
  struct Case {
    const char* name;
    const char* link;  // relative to the configuration directory
    const char* target;
  };
  // Both targets inside "elsewhere" lead to an executable hook, so a walk that followed the link
  // would succeed and fail the test. The dangling case shows that the link is judged without
  // looking at its target.
  const Case cases[] = {
      {"link to a valid hook", "init.d/30-link", "10-real"},
      {"link as sub-directory", "init.d/sub.d", "../elsewhere"},
      {"link below a sub-directory", "init.d/real.d/40-link", "../10-real"},
      {"dangling link", "init.d/50-dangling", "nowhere"},
      {"stage directory is a link", "init.d", "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("elsewhere/99-hook", "", 0755);
    // When the stage directory is itself the link, nothing may be created under init.d first, or
    // the name would already be taken.
    if (std::string_view(c.link) != "init.d") {
      dir.Write("init.d/10-real", "", 0755);
      dir.Mkdir("init.d/real.d");
    }
    const std::string link = dir.Symlink(c.target, c.link);
    Result<std::vector<std::string>> r = DiscoverHooksContext(Background(), dir.path(), "init");
    ASSERT_FALSE(r.ok());
    // The walk error wraps two errors at once, so the general sentinel and the specific cause must
    // both be found in it.
    EXPECT_TRUE(Is(r.error(), ErrFailedToWalkHookDirectory()));
    EXPECT_TRUE(Is(r.error(), ErrHookPathIsSymlink()));
    EXPECT_EQ(r.error().Text(), "failed to walk hook directory: " + (dir / "init.d") +
                                    ": hook path is a symbolic link: " + link);
  }
}

TEST(DiscoveryTest, LinksInsideSkippedOrHiddenEntriesAreNotSeen) {
  TempDir dir;
  dir.Write("init.d/10-real", "", 0755);
  // Without the ".d" ending this directory is passed over before it is opened, so the link inside
  // never reaches the check that would fail the stage.
  dir.Mkdir("init.d/skipped");
  dir.Symlink("../10-real", "init.d/skipped/link");
  dir.Mkdir("init.d/.hidden.d");
  dir.Symlink("../10-real", "init.d/.hidden.d/link");
  // Names with a leading dot are skipped before their type is judged, which lets even a link
  // directly in the stage directory go unnoticed.
  dir.Symlink("10-real", "init.d/.dot-link");
  EXPECT_EQ(Discover(dir, "init"), (std::vector<std::string>{dir / "init.d/10-real"}));
}

// The stage path gets the same judgement as an entry below it: an executable regular file counts
// as a hook and is returned itself, and one without execute bits gives an empty list. Neither is
// an error.
TEST(DiscoveryTest, StagePathThatIsAFile) {
  TempDir dir;
  dir.Write("init.d", "", 0755);
  EXPECT_EQ(Discover(dir, "init"), (std::vector<std::string>{dir / "init.d"}));
  dir.Write("pre-init.d", "", 0644);
  EXPECT_TRUE(Discover(dir, "pre-init").empty());
}

TEST(DiscoveryTest, ByteOrderOfBaseNames) {
  TempDir dir;
  // In byte order digits precede capitals, then "_", then small letters. "10" sorts before "9"
  // because '1' is less than '9'; numbers are not compared by value.
  for (const char* name : {"b", "B", "a.d/c", "_x", "10", "9", "a.d/A"}) {
    dir.Write(std::string("tests.d/") + name, "", 0755);
  }
  EXPECT_EQ(Discover(dir, "tests"),
            (std::vector<std::string>{dir / "tests.d/10", dir / "tests.d/9", dir / "tests.d/a.d/A",
                                      dir / "tests.d/B", dir / "tests.d/_x", dir / "tests.d/b",
                                      dir / "tests.d/a.d/c"}));
}

TEST(DiscoveryTest, InvalidStage) {
  TempDir dir;
  // The stage is compared with the fixed names before a path is built from it, so "../init" fails
  // as a name and not as a path outside the root.
  for (const char* stage : {"Init", "", "init.d", "../init"}) {
    Result<std::vector<std::string>> r = DiscoverHooksContext(Background(), dir.path(), stage);
    ASSERT_FALSE(r.ok()) << stage;
    EXPECT_TRUE(Is(r.error(), ErrInvalidHookStage()));
    EXPECT_EQ(r.error().Text(), std::string("invalid hook stage: \"") + stage + "\"");
  }
}

TEST(DiscoveryTest, EndedContextStopsTheWalk) {
  TempDir dir;
  dir.Write("init.d/10-a", "", 0755);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is checked before the stage directory is examined, so the message names init.d and
  // not the hook in it.
  Result<std::vector<std::string>> r = DiscoverHooksContext(ctx, dir.path(), "init");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_TRUE(Is(r.error(), ErrFailedToWalkHookDirectory()));
  EXPECT_EQ(r.error().Text(), "failed to walk hook directory: " + (dir / "init.d") +
                                  ": check hook discovery context for " + (dir / "init.d") +
                                  ": context canceled");
}

TEST(DiscoveryTest, RelativeConfigDirectoryIsMadeAbsolute) {
  TempDir dir;
  dir.Write("conf/pre-exec.d/10-a", "", 0755);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Result<std::vector<std::string>> r =
      DiscoverHooksContext(Background(), "./conf/../conf/", "pre-exec");
  // The working directory belongs to the whole process, so it is restored before the assertions on
  // the result, which could leave the test early.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The temporary directory may itself lie below a link (/tmp on some
  // systems); the result is lexical, not resolved.
  EXPECT_EQ(*r, (std::vector<std::string>{dir / "conf/pre-exec.d/10-a"}));
}

TEST(DiscoveryTest, ConfigDirectoryWithNulByteIsRefused) {
  TempDir dir;
  dir.Write("init.d/10-a", "", 0755);
  // The explicit length of 11 keeps the NUL and the ten characters after it; without it the
  // literal would end at once. The part before the NUL is a directory with a valid hook, so
  // cutting the path there would wrongly succeed.
  const std::string config = dir.path() + std::string("\0/elsewhere", 11);
  Result<std::vector<std::string>> r = DiscoverHooksContext(Background(), config, "init");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("resolve hook root ")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": path contains a NUL byte")) << r.error().Text();
}

TEST(ContainmentTest, Table) {
  struct Case {
    const char* base;
    const char* target;
    bool contained;
  };
  // Whole elements are compared, so "/etc/huxx" is not below "/etc/hux" despite the shared prefix.
  // For "." the base has no elements and a leading ".." climbs out, whereas ".." contains "../x"
  // because the first elements match and "x" remains.
  const Case cases[] = {
      {"/etc/hux", "/etc/hux", true},
      {"/etc/hux", "/etc/hux/init.d/x", true},
      {"/etc/hux/", "/etc/hux/./init.d", true},
      {"/etc/hux", "/etc/huxx", false},
      {"/etc/hux", "/etc", false},
      {"/etc/hux", "/etc/hux/../other", false},
      {"/", "/anything", true},
      {"/etc/hux", "etc/hux/x", false},
      {".", "x", true},
      {".", "../x", false},
      {"..", "../x", true},
      {"..", "x", false},
      {"a", "a/b/../c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::IsContainedPath(c.base, c.target), c.contained)
        << c.base << " " << c.target;
  }
  EXPECT_EQ(*internal::RelComponents("/r", "/r/init.d/sub.d/x"),
            (std::vector<std::string>{"init.d", "sub.d", "x"}));
}

}  // namespace
}  // namespace hux::hooks
