/*
 * Runs HeldDir against real directories, each test in a TempDir of its own. The tests set up
 * owners, modes, links and files with plain system calls, then compare the outcome with the exact
 * error text, the errno or the mode found on disk. Cases that need a foreign owner run only as
 * root, and the descriptor test is skipped where /proc gives no way in. Tests of the made mode
 * tighten the umask, which belongs to the whole process, and put it back before they assert.
 */
#include "base/dirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/unix_socket.h"
#include "support/temp_dir.h"

namespace hux {
namespace {

using testing::TempDir;

// Returns the file type bits along with the permissions, so callers mask with 07777 or 0777, or
// ask S_ISSOCK. lstat reports a link itself and not its target.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// A dangling link counts as existing, since lstat does not follow it.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A directory chosen by the operator is used only when nobody else can
// change the names in it.
TEST(HeldDirTest, OpenRefusesADirectoryWhoseNamesOthersCanChange) {
  // The refusal of a foreign owner names the running user too, so the expected text depends on who
  // runs the test.
  const std::string me = std::to_string(::geteuid());
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;       // 0: left as made (the effective user)
    std::string want;  // empty: accepted; else after "unsafe directory: <dir> "
  } cases[] = {
      {"private", 0700, 0, ""},
      {"readable by all", 0755, 0, ""},
      {"world-writable with the sticky bit", 01777, 0, ""},
      {"world-writable", 0777, 0,
       "is writable by group or others without the sticky bit (mode 0777)"},
      {"group-writable", 0775, 0,
       "is writable by group or others without the sticky bit (mode 0775)"},
      {"another owner", 0755, 65534,
       "is owned by uid 65534, not by this user (" + me + ") or root"},
  };
  for (const Case& c : cases) {
    // Giving a directory away takes root, so for other users this case is passed over and the rest
    // still run.
    if (c.owner != 0 && ::geteuid() != 0) continue;
    TempDir tmp;
    const std::string dir = tmp / "run";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The mode is set apart from mkdir because the umask would cut it: 0777 under a umask of 022
    // would become 0755 and the case would no longer test a writable directory.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.owner != 0) {
      // A group of -1 leaves the group as it is, so only the owner differs from the accepted 0755
      // case.
      ASSERT_EQ(::chown(dir.c_str(), c.owner, -1), 0);
    }
    // The mode argument is 0 because it matters only for levels that are made, and none is here.
    Result<HeldDir> held = HeldDir::Open(dir, /*make=*/false, 0);
    if (c.want.empty()) {
      ASSERT_TRUE(held.ok()) << c.name << ": " << held.error().Text();
      EXPECT_EQ(held->Path(), dir);
      continue;
    }
    ASSERT_FALSE(held.ok()) << c.name;
    EXPECT_TRUE(Is(held.error(), ErrUnsafeDirectory())) << c.name;
    EXPECT_EQ(held.error().Text(), "unsafe directory: " + dir + " " + c.want) << c.name;
  }
}

TEST(HeldDirTest, OpenMakesMissingLevelsWithExactlyTheMode) {
  TempDir tmp;
  // Under this umask a plain mkdir with 0755 would give 0700, so the check below holds only if the
  // mode is set again after the making.
  const mode_t old = ::umask(077);
  Result<HeldDir> held = HeldDir::Open(tmp / "a/b/./c/", /*make=*/true, 0755);
  ::umask(old);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_EQ(held->Path(), tmp / "a/b/c");
  // Each level that was missing must have the mode, not just the last one.
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(tmp / level) & 07777, 0755u);

  // The levels of the operator's path are followed, links included; a file
  // on the way is no directory; without make a missing level fails.
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
  // "link" leads to "a", so this reaches a/b. Nothing is missing, so make can be off.
  EXPECT_TRUE(HeldDir::Open(tmp / "link/b", false, 0).ok());
  ::close(::open((tmp / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // The walk stops at "file" with ENOTDIR. make is on to show that only ENOENT leads to making a
  // level.
  Result<HeldDir> through_file = HeldDir::Open(tmp / "file/x", true, 0755);
  ASSERT_FALSE(through_file.ok());
  EXPECT_TRUE(IsErrno(through_file.error(), ENOTDIR)) << through_file.error().Text();
  Result<HeldDir> missing = HeldDir::Open(tmp / "none", false, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT)) << missing.error().Text();
  // A failed open without make must leave nothing behind.
  EXPECT_FALSE(Exists(tmp / "none"));
}

// A level of the process's own is never a link and nobody else's.
TEST(HeldDirTest, OpenOwnTakesOnlyALevelOfItsOwn) {
  // An error other than the default, to show that refusals wrap the one the caller passed in.
  const Error kMine = NewError("unsafe level");
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> make;
    std::string want;  // after "unsafe level: <dir>/own "
  } cases[] = {
      {"a link to a directory",
       [](const std::string& at) { ASSERT_EQ(::symlink("/tmp", at.c_str()), 0); },
       "is a symbolic link"},
      {"a dangling link",
       [](const std::string& at) { ASSERT_EQ(::symlink("/nonexistent", at.c_str()), 0); },
       "is a symbolic link"},
      {"a file",
       [](const std::string& at) {
         ::close(::open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
       },
       "is not a directory"},
      {"writable by others, sticky",
       [](const std::string& at) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         // Open would accept 01777 for its sticky bit; OpenOwn must refuse it all the same.
         ASSERT_EQ(::chmod(at.c_str(), 01777), 0);
       },
       "is writable by group or others (mode 1777)"},
      {"another owner",
       [](const std::string& at) {
         ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
         ASSERT_EQ(::chown(at.c_str(), 65534, -1), 0);
       },
       "is owned by uid 65534, not " + std::to_string(::geteuid())},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;
    TempDir tmp;
    // The parent is opened first and must pass the checks of Open, so a refusal further down can
    // only come from the entry "own".
    Result<HeldDir> top = HeldDir::Open(tmp.path(), false, 0);
    ASSERT_TRUE(top.ok()) << top.error().Text();
    c.make(tmp / "own");
    // With make the existing entry is met through the EEXIST of mkdirat, without it by opening
    // directly. Both ways must end in the same refusal.
    for (bool make : {true, false}) {
      Result<HeldDir> own = top->OpenOwn("own", make, 0755, kMine);
      ASSERT_FALSE(own.ok()) << c.name;
      EXPECT_TRUE(Is(own.error(), kMine)) << c.name;
      EXPECT_EQ(own.error().Text(), "unsafe level: " + tmp.path() + "/own " + c.want) << c.name;
    }
  }

  TempDir tmp;
  Result<HeldDir> top = HeldDir::Open(tmp.path(), false, 0);
  ASSERT_TRUE(top.ok());
  // A level that is merely missing is a plain ENOENT, not an unsafe one.
  EXPECT_TRUE(IsErrno(top->OpenOwn("own", false, 0755).error(), ENOENT));
  // As above, 0755 would shrink to 0700 if the level kept the mode that mkdir gave it.
  const mode_t old = ::umask(077);
  Result<HeldDir> own = top->OpenOwn("own", true, 0755);
  ::umask(old);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(own->Path(), tmp / "own");
  EXPECT_EQ(ModeOf(tmp / "own") & 07777, 0755u);
  EXPECT_TRUE(top->OpenOwn("own", true, 0755).ok());  // there already: used as it is
}

// Once held, a directory is reached through its descriptor: the steps land
// in it even after its path was swapped for a link to another directory.
TEST(HeldDirTest, StepsGoThroughTheDescriptorNotThePath) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "other").c_str(), 0755), 0);
  Result<HeldDir> held = HeldDir::Open(tmp / "run", false, 0);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // From here the held descriptor means "moved", while the path "run" leads to "other". A step
  // that used the path again would show up in the wrong directory.
  ASSERT_EQ(::rename((tmp / "run").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "other").c_str(), (tmp / "run").c_str()), 0);
  // Equal texts mean the address fell back to the path, which now runs through the swapped link,
  // so the checks below could not hold.
  if (held->SocketAddress("s.sock") == held->Join("s.sock")) GTEST_SKIP() << "no /proc here";

  Result<UniqueFd> sock = BindUnixDatagram(*held, "s.sock");
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  EXPECT_TRUE(S_ISSOCK(ModeOf(tmp / "moved/s.sock")));
  EXPECT_FALSE(Exists(tmp / "other/s.sock"));
  // An Error converts to true when there is one, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(held->Chmod("s.sock", 0666));
  EXPECT_EQ(ModeOf(tmp / "moved/s.sock") & 0777, 0666u);
  Result<UniqueFd> peer = ConnectUnixDatagram(*held, "s.sock");
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  // The byte must come out of the socket bound above, which shows that connecting reached the same
  // entry. MSG_DONTWAIT makes a lost byte fail the test instead of hanging it.
  ASSERT_EQ(::send(peer->Get(), "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(::recv(sock->Get(), &c, 1, MSG_DONTWAIT), 1);
  struct stat st;
  ASSERT_FALSE(held->Stat("s.sock", &st));
  // The identity comes from the Stat just made, so the entry is still the same file and is
  // expected to be gone afterwards.
  EXPECT_FALSE(RemoveIfSameFile(*held, "s.sock", FileIDOf(st)));
  EXPECT_FALSE(Exists(tmp / "moved/s.sock"));
  // Errors name the path as others know it, never the descriptor's.
  Result<UniqueFd> none = ConnectUnixDatagram(*held, "none.sock");
  ASSERT_FALSE(none.ok());
  // rfind with position 0 tests for a prefix, so the errno text after the colon is left open. The
  // path is the one given to Open, although "run" is now a link.
  EXPECT_EQ(none.error().Text().rfind("dial unixgram " + tmp.path() + "/run/none.sock: ", 0), 0u)
      << none.error().Text();
}

// A mode is set on the entry itself, never through a link to something else.
TEST(HeldDirTest, ChmodRefusesALink) {
  TempDir tmp;
  const std::string victim = tmp / "victim";
  ::close(::open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // Sets a known starting mode whatever the umask, for the comparison at the end.
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (tmp / "s.sock").c_str()), 0);
  Result<HeldDir> held = HeldDir::Open(tmp.path(), false, 0);
  ASSERT_TRUE(held.ok());
  Error err = held->Chmod("s.sock", 0666);
  EXPECT_TRUE(IsErrno(err, ELOOP)) << err.Text();
  EXPECT_EQ(err.Text().rfind("chmod " + tmp.path() + "/s.sock: ", 0), 0u) << err.Text();
  // A chmod that followed the link would have left 0666 here.
  EXPECT_EQ(ModeOf(victim) & 0777, 0600u);
}

}  // namespace
}  // namespace hux
