/*
 * Runs real datagram sockets through a temporary directory: one test follows a path from bound to
 * stale, the other tries the length and content limits of the address. Both check the errno
 * carried by the Error, and the first also the wording that comes before the errno text.
 */
#include "base/unix_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace hux {
namespace {

TEST(UnixSocket, BindThenConnectThenRefusedOnceUnbound) {
  testing::TempDir dir("hux-unix");
  const std::string path = dir / "s.sock";
  {
    Result<UniqueFd> server = BindUnixDatagram(path);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    Result<UniqueFd> client = ConnectUnixDatagram(path);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    ASSERT_EQ(::send(client->Get(), "hi", 2, 0), 2);
    char buf[4];
    EXPECT_EQ(::recv(server->Get(), buf, sizeof buf, 0), 2);
  }
  // The file stays behind with nobody bound: a stale socket.
  Result<UniqueFd> stale = ConnectUnixDatagram(path);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(IsErrno(stale.error(), ECONNREFUSED));
  // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
  // system's errno text free.
  EXPECT_EQ(stale.error().Text().rfind("dial unixgram " + path + ": connect: ", 0), 0u);

  Result<UniqueFd> again = BindUnixDatagram(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsErrno(again.error(), EADDRINUSE));
  EXPECT_EQ(again.error().Text().rfind("listen unixgram " + path + ": bind: ", 0), 0u);
}

TEST(UnixSocket, RefusesPathsTheAddressCannotHold) {
  // The explicit length 8 keeps the NUL and the "b" after it. The last path is 1 + 107 = 108
  // bytes, one more than fits.
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {"", EINVAL},
      {std::string("/tmp/a\0b", 8), EINVAL},
      {"/" + std::string(107, 'x'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    sockaddr_un addr;
    EXPECT_TRUE(IsErrno(UnixAddress(c.path, &addr), c.err)) << c.path.size();
    EXPECT_TRUE(IsErrno(BindUnixDatagram(c.path).error(), c.err)) << c.path.size();
  }
  sockaddr_un addr;
  EXPECT_FALSE(UnixAddress("/" + std::string(106, 'x'), &addr));
}

}  // namespace
}  // namespace hux
