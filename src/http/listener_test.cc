/*
 * Runs the socket functions on real files in temporary directories and checks both their results
 * and what is left on disk. The stale-socket cases share the error values and texts defined at the
 * top, and tell outcomes apart by error identity and by full text.
 */
#include "http/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace hux::http {
namespace {

using hux::testing::TempDir;
using namespace std::chrono_literals;

const Error kNotSocket = NewError("test socket path is not a Unix socket");
const Error kRunning = NewError("test socket already running");

const StaleSocketTexts kTexts{"inspect", kNotSocket,    "remove stale",
                              "probe",   "close probe", kRunning};

// lstat looks at the entry itself, so a dangling symbolic link would count as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

TEST(ListenerTest, ModeIsSetBeforeTheFileExists) {
  TempDir dir;
  umask(0);  // bind alone would make the file 0777
  Result<UniqueFd> fd = ListenUnix(dir / "s.sock", 0600);
  ASSERT_TRUE(fd) << fd.error().Text();
  struct stat st;
  ASSERT_EQ(stat((dir / "s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ListenerTest, PathLengthLimit) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  // The names are padded to exact lengths: after a base of 20 bytes, 87 letters make 107 and 88
  // make 108.
  const std::string fits = base + std::string(kMaxSocketPathBytes - base.size(), 'a');
  const std::string too_long = base + std::string(kMaxSocketPathBytes + 1 - base.size(), 'b');
  ASSERT_EQ(fits.size(), 107u);
  EXPECT_TRUE(ListenUnix(fits));
  Result<UniqueFd> r = ListenUnix(too_long);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("108 bytes"), std::string::npos) << r.error().Text();
  // Nothing was bound at the path or at its first 107 bytes.
  EXPECT_FALSE(Exists(too_long));
  EXPECT_FALSE(Exists(too_long.substr(0, 107)));
  // The explicit length 8 keeps the NUL and the b; without it the string would end at /tmp/a.
  EXPECT_FALSE(ListenUnix(std::string("/tmp/a\0b", 8)));
  // The probe refuses the long path too instead of probing a cut one.
  EXPECT_FALSE(DialUnix(Background(), too_long, 1s));
}

TEST(ListenerTest, RemoveStaleSocket) {
  TempDir dir;
  // Nothing there.
  EXPECT_FALSE(RemoveStaleSocket(Background(), dir / "none.sock", kTexts));

  // A socket file nobody listens on any more.
  const std::string stale = dir / "stale.sock";
  { ASSERT_TRUE(ListenUnix(stale)); }
  // The temporary result has closed its descriptor by now, but closing does not unlink the file.
  ASSERT_TRUE(Exists(stale));
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(RemoveStaleSocket(Background(), stale, kTexts));
  EXPECT_FALSE(Exists(stale));

  // A socket somebody serves.
  const std::string live = dir / "live.sock";
  // The listener has to stay open through the probe. Nobody accepts, as a place in the backlog is
  // enough for connect to succeed.
  Result<UniqueFd> l = ListenUnix(live);
  ASSERT_TRUE(l);
  Error e = RemoveStaleSocket(Background(), live, kTexts);
  EXPECT_TRUE(Is(e, kRunning));
  EXPECT_EQ(e.Text(), "test socket already running: " + live);
  EXPECT_TRUE(Exists(live));

  // Not a socket at all: left alone.
  const std::string file = dir / "file";
  { UniqueFd f(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }
  e = RemoveStaleSocket(Background(), file, kTexts);
  EXPECT_TRUE(Is(e, kNotSocket));
  EXPECT_EQ(e.Text(), "test socket path is not a Unix socket: " + file);
  EXPECT_TRUE(Exists(file));
}

TEST(ListenerTest, PeerPIDOfALocalConnection) {
  TempDir dir;
  Result<UniqueFd> l = ListenUnix(dir / "p.sock");
  ASSERT_TRUE(l);
  Result<UniqueFd> c = DialUnix(Background(), dir / "p.sock", 1s);
  ASSERT_TRUE(c);
  // The listener is non-blocking, but DialUnix has already queued a connection, so accept4 finds
  // one.
  UniqueFd s(accept4(l->Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(s);
  // Both ends belong to this process, so the peer is the test itself.
  EXPECT_EQ(PeerPIDOf(s.Get()), getpid());
  UniqueFd not_socket(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(PeerPIDOf(not_socket.Get()), 0);
}

}  // namespace
}  // namespace hux::http
