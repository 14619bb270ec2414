/*
 * Exercises the pid file against a real temporary directory, checking both what the calls return
 * and what is left on disk. Each test gets its own directory through the fixture, whose helpers
 * write files, list names, compare inodes and capture log text. WritePIDFile is called directly
 * where plain exclusive creation matters; CreatePIDFile is used for the exit code, the log lines
 * and the recovery of a stale file. An Error is true when it holds a failure, so EXPECT_FALSE
 * around Remove means that it succeeded.
 */
#include "daemon/pidfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "daemon/exit_codes.h"
#include "quillet/logger.h"
#include "quillet/writer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hux::daemon {
namespace {

class PIDFileTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& p) { return hux::testing::ReadFile(p); }
  void Put(const std::string& p, const std::string& content) {
    std::ofstream out(p);
    out << content;
  }
  // The names in the directory apart from . and ..
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting lets callers compare the result with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Looks at the name itself, since lstat does not follow a link; a missing name gives 0.
  ino_t Inode(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The level must be debug, because the line for a process other than PID 1 is logged at DEBUG.
  Context LogTo(std::shared_ptr<quillet::StringWriter> w) {
    return quillet::ContextWithLevel(quillet::ContextWithOutput(Background(), w),
                                     quillet::Level::kDebug);
  }

  // Members initialize in declaration order: dir_ reads tmp_, and path_ reads dir_, so these three
  // must stay in this order.
  hux::testing::TempDir tmp_{"pidfile"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/huxd.pid";
};

TEST_F(PIDFileTest, CreatedExclusivelyAndRemoved) {
  Result<std::unique_ptr<PIDFile>> f = WritePIDFile(path_);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(Read(path_), Format("%d\n", static_cast<int>(getpid())));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // No bits for group or others: 0600 & 0077 is 0, whereas 0644 & 0077 would leave 044.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE((*f)->Held());

  // The file holds our own PID here, yet WritePIDFile still refuses it: recovering a stale file is
  // left to CreatePIDFile.
  Result<std::unique_ptr<PIDFile>> again = WritePIDFile(path_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrWritePIDFile()));
  EXPECT_EQ(again.error().Text(),
            "failed to write PID file: " + path_ + ": open " + path_ + ": file exists");

  EXPECT_FALSE((*f)->Remove());
  EXPECT_FALSE((*f)->Held());
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE((*f)->Remove());  // a second call does nothing
}

TEST_F(PIDFileTest, ALeftoverOrALinkStopsTheStart) {
  auto w = std::make_shared<quillet::StringWriter>();
  Put(path_, "999999\n");
  Result<std::unique_ptr<PIDFile>> none = CreatePIDFile(LogTo(w), dir_);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(ExitCodeOf(none.error()), 3);
  EXPECT_NE(w->Text().find("Failed to create PID file: failed to write PID file: "),
            std::string::npos);
  EXPECT_EQ(Read(path_), "999999\n");
  // The name must be free, or symlink would fail with EEXIST.
  unlink(path_.c_str());

  // Even a dangling link: nothing is written through it.
  std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(ExitCodeOf(CreatePIDFile(LogTo(w), dir_).error()), 3);
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
  // A link to a file holding our own PID is not a stale file of ours.
  Put(target, Format("%d\n", static_cast<int>(getpid())));
  // The link now resolves to matching content, so a check that followed it would wrongly take it
  // for stale.
  EXPECT_EQ(ExitCodeOf(CreatePIDFile(LogTo(w), dir_).error()), 3);
}

TEST_F(PIDFileTest, AFileHoldingOurOwnPIDIsStale) {
  // The trailing newline is optional in a stale file: for PID 42, both "42\n" and "42" are
  // recovered.
  for (std::string content :
       {Format("%d\n", static_cast<int>(getpid())), Format("%d", static_cast<int>(getpid()))}) {
    auto w = std::make_shared<quillet::StringWriter>();
    Put(path_, content);
    Result<std::unique_ptr<PIDFile>> file = CreatePIDFile(LogTo(w), dir_);
    ASSERT_TRUE(file.ok()) << w->Text();
    EXPECT_NE(w->Text().find("Removing stale PID file " + path_), std::string::npos);
    EXPECT_EQ(Read(path_), Format("%d\n", static_cast<int>(getpid())));
    // Also shows that recovery leaves no helper directory behind.
    EXPECT_EQ(Names(), std::vector<std::string>{"huxd.pid"});
    EXPECT_FALSE((*file)->Remove());
  }
  // Our PID followed by anything else is somebody else's file.
  Put(path_, Format("%d\nx", static_cast<int>(getpid())));
  EXPECT_EQ(ExitCodeOf(CreatePIDFile(Context(), dir_).error()), 3);
}

TEST_F(PIDFileTest, RemovalLeavesOtherFilesAlone) {
  // Deleted by someone else while we ran: removal succeeds quietly.
  auto f = WritePIDFile(path_);
  ASSERT_TRUE(f.ok());
  unlink(path_.c_str());
  EXPECT_FALSE((*f)->Remove());
  EXPECT_TRUE(Names().empty());

  // Replaced by another file: that file is back under the name afterwards.
  f = WritePIDFile(path_);
  ASSERT_TRUE(f.ok());
  std::string other = dir_ + "/other";
  Put(other, "12345\n");
  // Taken before the rename, which keeps the inode, so the later comparison proves that this very
  // file came back and not a copy of it.
  ino_t ino = Inode(other);
  ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
  EXPECT_FALSE((*f)->Remove());
  EXPECT_EQ(Inode(path_), ino);
  EXPECT_EQ(Read(path_), "12345\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"huxd.pid"});
}

TEST_F(PIDFileTest, LogPIDStatus) {
  auto w = std::make_shared<quillet::StringWriter>();
  LogPIDStatus(LogTo(w));
  EXPECT_NE(
      w->Text().find(Format("Running as PID %d (non-init process)", static_cast<int>(getpid()))),
      std::string::npos);
}

}  // namespace
}  // namespace hux::daemon
