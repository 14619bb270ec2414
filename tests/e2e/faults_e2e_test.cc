// Hostile input at start-up: unit files too large to read, memory that runs
// out, and notify or runtime directories that another user could have made
// or may change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "normal_fixture.h"

namespace hux::e2e {
namespace {

constexpr char kService[] =
    "apiVersion: v1\nkind: Service\nmetadata: {name: web}\n"
    "spec:\n  exec: {command: /bin/sleep, args: ['1000']}\n";

// A valid service of exactly the size bound whose decoding needs far more
// memory than the file's size: half a million arguments.
std::string LargestService() {
  std::string s =
      "apiVersion: v1\nkind: Service\nmetadata: {name: big}\n"
      "spec:\n  exec:\n    command: /bin/true\n    args: [a";
  while (s.size() + 3 < (1u << 20)) s += ",a";
  return s + "]\n";
}

TEST_F(NormalE2E, UnitFilesAboveTheBoundAreRefusedEachByName) {
  Write("services.d/web.yaml", kService);
  Write("services.d/sparse.yaml", "");
  ASSERT_EQ(truncate((conf() + "/services.d/sparse.yaml").c_str(), off_t{1} << 40), 0);
  Write("timers.d/big.yaml", std::string((1u << 20) + 1, '#'));
  EXPECT_EQ(RunToEnd(), 2) << Log();
  for (const char* file : {"/services.d/sparse.yaml", "/timers.d/big.yaml"}) {
    EXPECT_TRUE(Logged("ERROR   Config error in " + conf() + file + ": load config " + conf() +
                       file + ": unit file too large: more than 1048576 bytes"))
        << Log();
  }
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
}

TEST_F(NormalE2E, OutOfMemoryEndsWithAFatalLineAndNoPidFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's huxd needs far more address space";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  // The daemon itself needs a fraction of this; decoding the file does not
  // fit.
  Write("services.d/big.yaml", LargestService());
  Daemon::Spec spec = Spec();
  spec.args.insert(spec.args.begin(), {"--data=41943040", HuxdPath()});
  spec.path = "/usr/bin/prlimit";
  Daemon d(spec);
  EXPECT_EQ(d.Wait(), 1) << Log();
  EXPECT_TRUE(Logged("FATAL   out of memory (allocation failed); exiting with code 1\n")) << Log();
  EXPECT_FALSE(Logged("terminate called")) << Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));

  // So the next start is not refused for a pid file left behind.
  std::remove((conf() + "/services.d/big.yaml").c_str());
  Daemon next(Spec());
  ASSERT_TRUE(next.WaitLog("Startup complete, waiting for a stop request")) << next.Log();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 0) << next.Log();
}

TEST_F(NormalE2E, NotifyDirectoriesOfAnotherUserAreRefused) {
  Write("services.d/web.yaml", kService);
  // Made first by someone else, writable by all.
  ASSERT_EQ(mkdir((run() + "/hux").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((run() + "/hux/notify").c_str(), 0755), 0);
  ASSERT_EQ(chmod((run() + "/hux/notify").c_str(), 0777), 0);
  EXPECT_EQ(RunToEnd(), 3) << Log();
  EXPECT_TRUE(Logged("ERROR   Failed to prepare notify directory: unsafe notify directory: " +
                     run() + "/hux/notify is writable by group or others (mode 0777)"))
      << Log();
  EXPECT_FALSE(Logged("starting service")) << Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));

  // A link to another user's directory.
  ASSERT_EQ(std::system(("rm -rf '" + run() + "/hux'").c_str()), 0);
  const std::string elsewhere = dir_ / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (run() + "/hux").c_str()), 0);
  EXPECT_EQ(RunToEnd(), 3) << Log();
  EXPECT_TRUE(Logged("ERROR   Failed to prepare notify directory: unsafe notify directory: " +
                     run() + "/hux is a symbolic link"))
      << Log();
  EXPECT_FALSE(Exists(elsewhere + "/notify"));
  EXPECT_TRUE(Exists(run() + "/hux"));  // left as it was

  // Its own: made, used and removed at the end.
  ASSERT_EQ(unlink((run() + "/hux").c_str()), 0);
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  struct stat st;
  ASSERT_EQ(lstat((run() + "/hux/notify").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_FALSE(Exists(run() + "/hux"));
}

// A runtime directory in which others may rename and replace the daemon's
// files is refused at the first file; with the sticky bit it is used.
TEST_F(NormalE2E, ARuntimeDirectoryOthersMayChangeIsRefused) {
  Write("services.d/web.yaml", kService);
  ASSERT_EQ(chmod(run().c_str(), 0777), 0);
  EXPECT_EQ(RunToEnd(), 3) << Log();
  EXPECT_TRUE(Logged("ERROR   Failed to create PID file: failed to write PID file: " + run() +
                     "/huxd.pid: unsafe directory: " + run() +
                     " is writable by group or others without the sticky bit (mode 0777)"))
      << Log();
  EXPECT_FALSE(Logged("starting service")) << Log();
  EXPECT_FALSE(Exists(run() + "/huxd.pid"));
  EXPECT_FALSE(Exists(run() + "/hux"));

  ASSERT_EQ(chmod(run().c_str(), 01777), 0);
  Daemon d(Spec());
  WaitUntilRunning(d, 1);
  EXPECT_TRUE(Exists(run() + "/huxd-notify.sock"));
  EXPECT_TRUE(Exists(run() + "/hux/notify"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

}  // namespace
}  // namespace hux::e2e
