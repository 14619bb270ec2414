/*
 * Tests the notifier against real Unix datagram sockets that play the supervisor in the same
 * process. The cases cover the absent handle, a path, an abstract name, and failures before and
 * after connecting. An Error is true when it holds a failure, so EXPECT_FALSE on Ready, Stopping
 * or Close asserts success. The supervisor is bound before a Connect that should succeed, and its
 * socket queues the datagrams, so one thread can send first and read later.
 */
#include "sdnotify/notifier.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/unix_socket.h"
#include "support/temp_dir.h"

namespace hux::sdnotify {
namespace {

// The test's own supervisor: a datagram socket the notifier sends to.
class Supervisor {
 public:
  explicit Supervisor(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next datagram; waits for it.
  std::string Next() {
    char buf[256];
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }
  bool Empty() {
    char c;
    // MSG_DONTWAIT makes an empty queue fail with EAGAIN instead of blocking. A datagram that is
    // waiting is consumed by this look.
    return ::recv(fd_.Get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
};

Supervisor BindAbstract(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name follows a zero byte, which addr{} has left at sun_path[0].
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Abstract names are compared over their whole length, so trailing zeros would name another
  // socket. A 20-byte name gives 2 + 1 + 20 = 23.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << errno;
  return Supervisor(std::move(fd));
}

TEST(SdNotify, WithoutASocketEveryOperationSucceedsAndDoesNothing) {
  Result<Notifier> n = Connect("");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(*n);
  EXPECT_FALSE(n->Ready());
  EXPECT_FALSE(n->Stopping());
  EXPECT_FALSE(n->IsActive());
  EXPECT_FALSE(n->Close());
  EXPECT_EQ(n->SocketPath(), "");
}

TEST(SdNotify, SupervisorAtAPathGetsOneDatagramPerMessage) {
  testing::TempDir dir("hux-sdnotify");
  const std::string path = dir / "notify.sock";
  Result<UniqueFd> bound = BindUnixDatagram(path);
  ASSERT_TRUE(bound.ok());
  Supervisor sup(std::move(*bound));

  Result<Notifier> n = Connect(path);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_TRUE(n->IsActive());
  EXPECT_EQ(n->SocketPath(), path);
  ASSERT_FALSE(n->Ready());
  ASSERT_FALSE(n->Stopping());
  EXPECT_EQ(sup.Next(), "READY=1\n");
  EXPECT_EQ(sup.Next(), "STOPPING=1\n");

  ASSERT_FALSE(n->Close());
  EXPECT_FALSE(n->IsActive());
  EXPECT_FALSE(n->Ready());  // closed: nothing is sent
  EXPECT_TRUE(sup.Empty());
  EXPECT_FALSE(n->Close());
}

TEST(SdNotify, AnAtSignNamesAnAbstractSocket) {
  const std::string name = "hux-sdnotify-test-" + std::to_string(::getpid());
  Supervisor sup = BindAbstract(name);
  Result<Notifier> n = Connect("@" + name);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ASSERT_FALSE(n->Ready());
  EXPECT_EQ(sup.Next(), "READY=1\n");
  EXPECT_FALSE(n->Close());
}

TEST(SdNotify, FailuresAreReportedAndTheNotifierStaysUsable) {
  testing::TempDir dir("hux-sdnotify");
  const std::string path = dir / "notify.sock";

  Result<Notifier> none = Connect(path);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrSdNotifySendFailed()));
  EXPECT_TRUE(IsErrno(none.error(), ENOENT));
  EXPECT_EQ(none.error().Text().rfind("sd_notify send failed: " + path + ": ", 0), 0u)
      << none.error().Text();

  Result<UniqueFd> bound = BindUnixDatagram(path);
  ASSERT_TRUE(bound.ok());
  Supervisor sup(std::move(*bound));
  Result<Notifier> n = Connect(path);
  ASSERT_TRUE(n.ok());
  sup.Close();  // the supervisor went away
  Error err = n->Ready();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrSdNotifySendFailed()));
  // %q shows the newline as a backslash and an n, which the raw string matches literally.
  EXPECT_EQ(err.Text().rfind(R"(sd_notify send failed: "READY=1\n": )", 0), 0u) << err.Text();
  // A failed send keeps the connection; only Close drops it.
  EXPECT_TRUE(n->IsActive());
  EXPECT_TRUE(Is(n->Stopping(), ErrSdNotifySendFailed()));
  EXPECT_FALSE(n->Close());
}

}  // namespace
}  // namespace hux::sdnotify
