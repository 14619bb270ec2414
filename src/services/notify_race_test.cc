// Another user who may write the runtime directory races the daemon for the
// notify directory: it swaps <run>/hux for a link to a directory of its own
// (renameat2 RENAME_EXCHANGE) over and over, or plants the link while the
// directory is gone, while notify sockets are made, written to as a service
// writes to them, and removed. Whatever it manages, no mode changes outside
// the runtime directory, no socket of the daemon lands in its directory and
// it reads no datagram.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unix_socket.h"
#include "services/notify.h"
#include "services/notify_dir.h"
#include "support/temp_dir.h"

namespace hux::services {
namespace {

using testing::TempDir;

constexpr uid_t kOther = 65534;  // nobody
constexpr char kToken[] = "HUX_TOKEN=";

// How long each race runs: HUX_RACE_SECONDS, else 2 s.
std::chrono::seconds RaceLength() {
  const char* v = std::getenv("HUX_RACE_SECONDS");
  const int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 2);
}

int64_t MonotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What the other user's process did, sent back through a pipe.
struct Tally {
  int64_t swaps = 0;    // exchanges and plantings of the link that succeeded
  int64_t read = 0;     // datagrams it read that carried a token
  int setup_errno = 0;  // why it could not start racing, if so
};

// The other user: every path and address is made before the fork, so that
// the child calls nothing that allocates or locks.
class Racer {
 public:
  Racer(const std::string& run, const std::string& own_socket, int64_t deadline_ns)
      : hux_(run + "/hux"), spare_(run + "/spare"), deadline_ns_(deadline_ns) {
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, own_socket.c_str(), sizeof addr_.sun_path - 1);
  }
  ~Racer() { Stop(); }

  bool Start(const std::string& target) {
    target_ = target;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) Run();
    ::close(pipe_[1]);
    pipe_[1] = -1;
    return pid_ > 0;
  }

  // Waits for the child's end (at its deadline) and its tally.
  Tally Finish() {
    Tally t;
    if (pid_ <= 0) return t;
    Tally got;
    if (::read(pipe_[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) t = got;
    Stop();
    return t;
  }

 private:
  [[noreturn]] void Run() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Tally t;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
      t.setup_errno = errno;
      Report(t);
    }
    const int own = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (own < 0 || ::bind(own, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      t.setup_errno = errno;
      Report(t);
    }
    char buf[4096];
    while (MonotonicNs() < deadline_ns_) {
      if (::syscall(SYS_renameat2, AT_FDCWD, spare_.c_str(), AT_FDCWD, hux_.c_str(),
                    RENAME_EXCHANGE) == 0) {
        ++t.swaps;
      } else if (errno == EINVAL) {
        t.setup_errno = EINVAL;  // no RENAME_EXCHANGE on this file system
        break;
      } else {
        // One of the two names is missing: make the link again, and put it
        // where the directory was.
        (void)::symlink(target_.c_str(), spare_.c_str());
        if (::syscall(SYS_renameat2, AT_FDCWD, spare_.c_str(), AT_FDCWD, hux_.c_str(),
                      RENAME_NOREPLACE) == 0) {
          ++t.swaps;
        }
      }
      for (;;) {
        const ssize_t n = ::recv(own, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        if (::memmem(buf, static_cast<size_t>(n), kToken, sizeof kToken - 1)) ++t.read;
      }
    }
    Report(t);
  }

  [[noreturn]] void Report(const Tally& t) {
    (void)::write(pipe_[1], &t, sizeof t);
    ::_exit(0);
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  const std::string hux_, spare_;
  const int64_t deadline_ns_;
  std::string target_;
  sockaddr_un addr_{};
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Root's sockets below dir: the daemon's, made where they must not be.
int RootSocketsBelow(const std::string& dir) {
  static int count;
  count = 0;
  ::nftw(
      dir.c_str(),
      [](const char*, const struct stat* st, int, struct FTW*) {
        if (S_ISSOCK(st->st_mode) && st->st_uid == 0) ++count;
        return 0;
      },
      16, FTW_PHYS);
  return count;
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(NotifyDirectoryRaceTest, AnotherUserSwappingTheDirectoryGainsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    mode_t run_mode;
    bool refused;  // every socket is refused: others may swap the directory's names
  } cases[] = {
      {"writable by all", 0777, true},
      {"writable by all, sticky", 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string run = tmp / "run", theirs = tmp / "theirs", victim = tmp / "victim";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.run_mode), 0);
    // Their directory: where the link leads, with a notify level in which
    // one socket name leads on to a file of root's and one is their own
    // socket, on which they read what a service sends.
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((theirs + "/notify").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (theirs + "/notify/web.sock").c_str()), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown((theirs + "/notify").c_str(), kOther, kOther), 0);
    ::close(::open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);

    // In the shared case the daemon made its directory first, as at start-up.
    if (!c.refused) {
      ASSERT_TRUE(PrepareNotifyDirectory(run).ok());
    }

    const auto length = RaceLength();
    Racer racer(run, theirs + "/notify/db.sock",
                MonotonicNs() + std::chrono::nanoseconds(length).count());
    ASSERT_TRUE(racer.Start(theirs));
    int64_t made = 0, refused = 0, sent = 0, rounds = 0;
    std::string other_error;  // the first failure that is not a refusal
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      for (const char* name : {"web", "db"}) {
        auto s = NewNotifySocket(run, name, nullptr);
        if (!s.ok()) {
          if (!Is(s.error(), ErrUnsafeNotifyDirectory()) && other_error.empty()) {
            other_error = s.error().Text();
          }
          ++refused;
          continue;
        }
        ++made;
        // As a service does: by the path it was given.
        if (Result<UniqueFd> to = ConnectUnixDatagram((*s)->Path()); to.ok()) {
          const std::string msg = std::string("READY=1\n") + kToken + "secret";
          if (::send(to->Get(), msg.data(), msg.size(), MSG_DONTWAIT) > 0) ++sent;
        }
        EXPECT_FALSE((*s)->Close());
      }
      // Now and then the directory goes, as at the end of a run.
      if (++rounds % 8 == 0) RemoveNotifyDirectory(run);
    }
    const Tally t = racer.Finish();
    if (t.setup_errno == EINVAL) GTEST_SKIP() << "no RENAME_EXCHANGE here";
    ASSERT_EQ(t.setup_errno, 0) << std::strerror(t.setup_errno);
    std::printf("[ race ] %s: %lld swaps, %lld sockets made, %lld refused, %lld sent\n", c.name,
                static_cast<long long>(t.swaps), static_cast<long long>(made),
                static_cast<long long>(refused), static_cast<long long>(sent));

    EXPECT_EQ(other_error, "");
    EXPECT_EQ(ModeOf(victim), 0600u);
    EXPECT_EQ(RootSocketsBelow(theirs), 0);
    EXPECT_EQ(t.read, 0);
    if (c.refused) {
      EXPECT_GT(t.swaps, 0);
      EXPECT_EQ(made, 0);
    } else {
      EXPECT_GT(made, 0);
    }
  }
}

}  // namespace
}  // namespace hux::services
