/*
 * Exercises notify sockets against the real kernel. NewNotifySocket binds a socket under a
 * temporary run directory, Start gives it to a reader, SendDatagram writes to its path, and the
 * parsed messages come out of the queue behind Messages(). The creation tests compare error texts
 * in full or by prefix, so rewording an error breaks them. The later tests cover token checks,
 * truncation, order, full queues and the two ways reading ends: Close and the end of the context.
 * RecvFor bounds the waits for messages at 5 s, so a lost message fails a test rather than hanging
 * it.
 */
#include "services/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/context.h"
#include "quillet/quillet.h"
#include "services/notify_dir.h"
#include "services/test_support.h"
#include "support/idle_threads.h"

namespace hux::services {
namespace {

using namespace std::chrono_literals;
using testing::SendDatagram;
using testing::TempDir;

// lstat reports on a symbolic link itself, not its target. When it fails, the zeroed st makes the
// result 0 and the test goes on with a recorded failure.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A dangling link counts as existing, since lstat does not follow it; an lstat failure of whatever
// kind counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A context whose log lines land in a StringWriter.
struct LogCapture {
  // Must stay declared before ctx: members are initialized in declaration order, and ctx is built
  // from out.
  std::shared_ptr<quillet::StringWriter> out = quillet::NewStringWriter();
  // The debug level lets debug lines through as well, so an empty text shows that not even those
  // were written.
  Context ctx = quillet::ContextWithOutput(
      quillet::ContextWithLevel(Background(), quillet::Level::kDebug), out);
};

// Waits until the queue holds n messages.
bool WaitForLen(const std::shared_ptr<Chan<NotifyMessage>>& ch, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ch->Len() < n) {
    // The length is tested before the deadline on each pass, so a queue that fills during the last
    // sleep still counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ServiceNotifySocketTest, CreatesAWorldWritableSocketInASearchableDirectory) {
  TempDir tmp;
  std::string run_dir = tmp.Join("run/nested");  // missing parents are made
  auto s = NewNotifySocket(run_dir, "web", nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Path(), run_dir + "/hux/notify/web.sock");
  EXPECT_EQ((*s)->ServiceName(), "web");
  mode_t sock_mode = ModeOf((*s)->Path());
  EXPECT_TRUE(S_ISSOCK(sock_mode));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. On
  // Linux a sender needs write permission on the socket file and search permission on its
  // directories, hence 0666 here and 0755 below.
  EXPECT_EQ(sock_mode & 07777, 0666u);
  EXPECT_EQ(ModeOf(run_dir + "/hux") & 07777, 0755u);
  EXPECT_EQ(ModeOf(run_dir + "/hux/notify") & 07777, 0755u);

  // An Error tests true when it holds a failure, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE(Exists((*s)->Path()));
}

TEST(ServiceNotifySocketTest, RefusesInvalidServiceNames) {
  TempDir tmp;
  // The last name gives its length, 3, because a string built from the bare literal would end at
  // the NUL and become the valid name "a".
  for (std::string name : {std::string(""), std::string("a/b"), std::string("a\\b"),
                           std::string(".."), std::string("a..b"), std::string("a\0b", 3)}) {
    auto s = NewNotifySocket(tmp.path(), name, nullptr);
    ASSERT_FALSE(s.ok()) << Quote(name);
    EXPECT_TRUE(Is(s.error(), ErrInvalidServiceName())) << s.error().Text();
    EXPECT_EQ(s.error().Text(), "validate service name: invalid service name: " + Quote(name));
  }
  // Nothing was created for them.
  EXPECT_FALSE(Exists(tmp.Join("hux")));
}

TEST(ServiceNotifySocketTest, PathLengthLimitCountsTheRunDirectory) {
  TempDir tmp;
  const std::string prefix = tmp.path() + "/hux/notify/";
  const size_t suffix = std::string(".sock").size();
  // Room is needed for a name of at least one character. Without this check the unsigned
  // subtraction below could wrap round to a huge length.
  if (prefix.size() + suffix + 1 > kMaxSocketPathLen) {
    GTEST_SKIP() << "temporary directory too long for any socket name: " << tmp.path();
  }
  // With a prefix of 40 bytes and a limit of 107, this is 107 - 40 - 5 = 62 characters of name.
  size_t longest = kMaxSocketPathLen - prefix.size() - suffix;

  auto fits = NewNotifySocket(tmp.path(), std::string(longest, 'a'), nullptr);
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  // With the terminating NUL, 107 bytes exactly fill the 108-byte sun_path of Linux.
  EXPECT_EQ((*fits)->Path().size(), 107u);

  // One character more makes a path of 108 bytes, the count that the error text ends with.
  std::string name(longest + 1, 'b');
  auto too_long = NewNotifySocket(tmp.path(), name, nullptr);
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(Is(too_long.error(), ErrNotifyPathTooLong()));
  EXPECT_EQ(too_long.error().Text(), "notify socket path exceeds AF_UNIX limit: " +
                                         Quote(prefix + name + ".sock") + " (108 chars)");
}

TEST(ServiceNotifySocketTest, ReplacesAStaleSocketButNothingElse) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/hux/notify";
  std::filesystem::create_directories(dir);

  // A socket file left behind by an earlier run.
  {
    // Closing a bound Unix socket does not remove its file, so this block leaves a socket file
    // that nobody reads.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = dir + "/old.sock";
    // No terminator is copied: addr was zeroed, so the byte after the path is already NUL.
    std::memcpy(addr.sun_path, p.data(), p.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  auto s = NewNotifySocket(tmp.path(), "old", nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (*s)->Start(Background());
  // Delivery shows that the path now belongs to the new socket; a send to the leftover file would
  // have been refused.
  ASSERT_TRUE(SendDatagram((*s)->Path(), "READY=1"));
  auto m = (*s)->Messages()->RecvFor(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Ready);

  // Files of other kinds stay, and creation fails.
  {
    int fd = ::open((dir + "/file.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::close(fd);
  }
  ::mkdir((dir + "/dir.sock").c_str(), 0700);
  // The link leads to a live socket, so a check that followed links would take it for a
  // replaceable one. The link itself has to be examined.
  ASSERT_EQ(::symlink((*s)->Path().c_str(), (dir + "/link.sock").c_str()), 0);
  for (std::string name : {"file", "dir", "link"}) {
    auto r = NewNotifySocket(tmp.path(), name, nullptr);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(Is(r.error(), ErrNotifyPathNotSocket())) << r.error().Text();
    EXPECT_EQ(r.error().Text(),
              "remove stale notify socket: notify socket path is not a Unix socket: " +
                  Quote(dir + "/" + name + ".sock"));
    EXPECT_TRUE(Exists(dir + "/" + name + ".sock"));
  }
}

TEST(ServiceNotifySocketTest, DirectoryFailure) {
  TempDir tmp;
  std::string file = tmp.Join("plain");
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // A regular file stands where the run directory should be, so making a directory beneath it
  // fails with ENOTDIR.
  auto s = NewNotifySocket(file, "web", nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsErrno(s.error(), ENOTDIR)) << s.error().Text();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the text is left open.
  EXPECT_EQ(s.error().Text().rfind("create notify directory: ", 0), 0u) << s.error().Text();
}

// The notify directory is the daemon's own: one that another user could
// have made or could write to, or a link to one, is refused with its path;
// one of its own is used as it is.
TEST(ServiceNotifySocketTest, UsesOnlyANotifyDirectoryOfItsOwn) {
  // In each case, make prepares the run directory before the socket is created, and want is the
  // tail of the expected error. A fatal assertion inside make leaves only that lambda, not the
  // test.
  struct Case {
    const char* name;
    std::function<void(const std::string& run)> make;
    std::string want;  // after "create notify directory: unsafe notify directory: <run>/"
  } cases[] = {
      {"hux a link",
       [](const std::string& run) {
         ::mkdir((run + "/elsewhere").c_str(), 0755);
         ASSERT_EQ(::symlink((run + "/elsewhere").c_str(), (run + "/hux").c_str()), 0);
       },
       "hux is a symbolic link"},
      {"notify a link",
       [](const std::string& run) {
         ::mkdir((run + "/hux").c_str(), 0755);
         ASSERT_EQ(::symlink("/tmp", (run + "/hux/notify").c_str()), 0);
       },
       "hux/notify is a symbolic link"},
      {"notify a file",
       [](const std::string& run) {
         ::mkdir((run + "/hux").c_str(), 0755);
         ::close(::open((run + "/hux/notify").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
       },
       "hux/notify is not a directory"},
      {"world-writable",
       [](const std::string& run) {
         ::mkdir((run + "/hux").c_str(), 0755);
         ::mkdir((run + "/hux/notify").c_str(), 0755);
         ::chmod((run + "/hux/notify").c_str(), 0777);
       },
       "hux/notify is writable by group or others (mode 0777)"},
      {"group-writable with sticky bit",
       [](const std::string& run) {
         ::mkdir((run + "/hux").c_str(), 0755);
         ::chmod((run + "/hux").c_str(), 01775);
       },
       "hux is writable by group or others (mode 1775)"},
      {"another owner",
       [](const std::string& run) {
         ::mkdir((run + "/hux").c_str(), 0755);
         // Giving a directory to another user needs privilege, so the loop below leaves this case
         // out unless the tests run as root.
         ASSERT_EQ(::chown((run + "/hux").c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       "hux is owned by uid " + std::to_string(::geteuid() + 1) + ", not " +
           std::to_string(::geteuid())},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;
    TempDir tmp;
    c.make(tmp.path());
    auto s = NewNotifySocket(tmp.path(), "web", nullptr);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrUnsafeNotifyDirectory())) << c.name;
    EXPECT_EQ(s.error().Text(),
              "create notify directory: unsafe notify directory: " + tmp.path() + "/" + c.want)
        << c.name;
    // Had the linked hux been followed, notify would have been made inside its target.
    EXPECT_FALSE(Exists(tmp.path() + "/elsewhere/notify")) << c.name;
  }

  // Its own, made before (an earlier run's), with the umask's bits off.
  TempDir tmp;
  // These modes are narrower than the 0755 of a fresh directory, but they give group and others no
  // write permission, which is what counts.
  ASSERT_EQ(::mkdir(tmp.Join("hux").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("hux/notify").c_str(), 0750), 0);
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Path(), tmp.path() + "/hux/notify/web.sock");
  (void)(*s)->Close();
  // Close has removed the socket file by now, so both directories are empty and can go.
  RemoveNotifyDirectory(tmp.path());
  EXPECT_FALSE(Exists(tmp.Join("hux")));
}

// Runs f on a thread of its own whose chmod calls fail with EPERM (a seccomp
// filter binds only the thread that installs it). False when the filter
// cannot be installed.
bool WithChmodRefused(const std::function<void()>& f) {
  // Written by the thread and read only after join, so it needs no lock.
  bool installed = false;
  std::thread([&] {
    // A jump offset counts from the instruction after the jump. Numbering from 0, the comparisons
    // at 1, 2 and 3 skip 3, 2 and 1 instructions, so each match lands on 5, the EPERM return.
    // Without a match, control falls through to 4, which allows the call. An instruction added in
    // between means adjusting the offsets.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452 /* fchmodat2 */, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
    // An unprivileged thread may install a filter only after setting no_new_privs, so the order
    // matters. If either call fails, f never runs.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      return;
    }
    installed = true;
    // An installed filter cannot be taken off again; it goes when this thread ends, so later tests
    // can change modes as usual.
    f();
  }).join();
  return installed;
}

TEST(ServiceNotifySocketTest, AFailedChmodLeavesNoSocketFile) {
  TempDir tmp;
  {
    // Making the directories while chmod still works leaves the socket file's own mode as the step
    // that fails below.
    auto first = NewNotifySocket(tmp.path(), "web", nullptr);  // makes the directory
    ASSERT_TRUE(first.ok()) << first.error().Text();
    ASSERT_FALSE((*first)->Close());
  }
  // Holds an error until the lambda assigns the real result; if the filter cannot be installed,
  // the lambda does not run and the test is skipped.
  Result<std::shared_ptr<NotifySocket>> s = Error();
  if (!WithChmodRefused([&] { s = NewNotifySocket(tmp.path(), "web", nullptr); })) {
    GTEST_SKIP() << "no seccomp here";
  }
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsErrno(s.error(), EPERM)) << s.error().Text();
  EXPECT_EQ(s.error().Text().rfind("set notify socket permissions: ", 0), 0u) << s.error().Text();
  // The file exists from bind onwards, before its mode can be set, so the failure path has to
  // remove it.
  EXPECT_FALSE(Exists(tmp.Join("hux/notify/web.sock")));
}

TEST(ServiceNotifySocketTest, AcceptsOnlyThisServicesLiveToken) {
  TempDir tmp;
  auto reg = authtoken::NewRegistry();
  auto token = [&](const char* kind, const char* name, const char* stage) {
    auto t = reg->Issue(kind, name, stage);
    EXPECT_TRUE(t.ok());
    return *t;
  };
  // This token and the next are issued for the same kind and name. Revoking one must leave the
  // other valid.
  std::string good = token("service", "web", "");
  std::string revoked = token("service", "web", "");
  reg->Revoke(revoked);
  std::string other_service = token("service", "db", "");
  // The hook and timer tokens carry the name "web" too, so they are refused for their kind, not
  // their name.
  std::string hook = token("hook", "web", "init");
  std::string timer = token("timer", "web", "");

  LogCapture log;
  auto s = NewNotifySocket(tmp.path(), "web", RegistryVerifier(reg));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (*s)->Start(log.ctx);
  const std::vector<std::string> refused = {
      "READY=1",
      "HUX_TOKEN=\nREADY=1",
      "HUX_TOKEN=not-a-token\nREADY=1",
      "HUX_TOKEN=" + revoked + "\nREADY=1",
      "HUX_TOKEN=" + other_service + "\nREADY=1",
      "HUX_TOKEN=" + hook + "\nREADY=1",
      "HUX_TOKEN=" + timer + "\nREADY=1",
  };
  for (const std::string& d : refused) ASSERT_TRUE(SendDatagram((*s)->Path(), d));
  // Leaves out READY=1, unlike the refused datagrams, so Ready being false below also shows that
  // none of those came through. The token stands last here, so its position does not matter.
  ASSERT_TRUE(SendDatagram((*s)->Path(), "STATUS=accepted\nHUX_TOKEN=" + good));

  // Datagrams arrive in order, so the first queued message is the good one.
  auto m = (*s)->Messages()->RecvFor(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Status, "accepted");
  EXPECT_EQ(m->Token, good);
  EXPECT_FALSE(m->Ready);
  EXPECT_FALSE((*s)->Messages()->TryRecv().has_value());
  // Refusals leave no trace in the log.
  EXPECT_FALSE((*s)->Close());
  // Read after Close, when the reader has ended and can add no more lines.
  EXPECT_EQ(log.out->Text(), "");
  EXPECT_FALSE((*s)->ReadErr());
}

TEST(ServiceNotifySocketTest, WithoutAVerifierEveryDatagramIsAccepted) {
  TempDir tmp;
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->IsAuthorized(NotifyMessage{}));
  (*s)->Start(Background());
  // A datagram may be empty: reading 0 bytes from a datagram socket is a message, not the end of a
  // stream, and it must reach the queue as a default NotifyMessage.
  ASSERT_TRUE(SendDatagram((*s)->Path(), ""));
  ASSERT_TRUE(SendDatagram((*s)->Path(), "READY=1"));
  auto empty = (*s)->Messages()->RecvFor(5s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, NotifyMessage{});
  auto ready = (*s)->Messages()->RecvFor(5s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->Ready);
}

TEST(ServiceNotifySocketTest, ALongDatagramIsCutToTheBuffer) {
  TempDir tmp;
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->Start(Background());
  const std::string head = "READY=1\nSTATUS=";
  // The whole datagram is 15 + 6000 + 11 = 6026 bytes, longer than the read buffer, and the kernel
  // discards what does not fit.
  ASSERT_TRUE(SendDatagram((*s)->Path(), head + std::string(6000, 'x') + "\nSTOPPING=1"));
  auto m = (*s)->Messages()->RecvFor(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Ready);
  // The 15 bytes of head use up part of the buffer, so the status keeps kNotifyBufferSize - 15
  // characters.
  EXPECT_EQ(m->Status, std::string(kNotifyBufferSize - head.size(), 'x'));
  EXPECT_FALSE(m->Stopping);  // lost with the rest of the datagram
}

TEST(ServiceNotifySocketTest, AFullQueueMakesTheReaderWaitNotDrop) {
  TempDir tmp;
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->Start(Background());
  const int kSent = 20;
  for (int i = 0; i < kSent; i++) {
    // The send blocks while the kernel's queue for the socket is full. Nothing takes messages yet,
    // so a much larger kSent could hang this loop.
    ASSERT_TRUE(SendDatagram((*s)->Path(), "STATUS=" + std::to_string(i)));
  }
  auto ch = (*s)->Messages();
  ASSERT_TRUE(WaitForLen(ch, kNotifyQueueCapacity));
  // Gives the reader time to push past the capacity or drop something, if it were going to.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ch->Len(), kNotifyQueueCapacity);
  for (int i = 0; i < kSent; i++) {
    auto m = ch->RecvFor(5s);
    ASSERT_TRUE(m.has_value()) << i;
    // Consecutive numbers show both that nothing was lost and that the order held across the wait
    // for room.
    EXPECT_EQ(m->Status, std::to_string(i));
  }
}

TEST(ServiceNotifySocketTest, CloseWakesAReaderWaitingForRoom) {
  TempDir tmp;
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->Start(Background());
  // The bound is inclusive, so one datagram more than the queue can hold is sent and its message
  // finds no room.
  for (size_t i = 0; i <= kNotifyQueueCapacity; i++) {
    ASSERT_TRUE(SendDatagram((*s)->Path(), "STATUS=" + std::to_string(i)));
  }
  auto ch = (*s)->Messages();
  ASSERT_TRUE(WaitForLen(ch, kNotifyQueueCapacity));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The reader has ended by the time Close returns; what it queued stays.
  EXPECT_TRUE(ch->Closed());
  for (size_t i = 0; i < kNotifyQueueCapacity; i++) EXPECT_TRUE(ch->TryRecv().has_value());
  // A closed queue gives out what it holds and then returns empty at once, so this unbounded Recv
  // does not hang.
  EXPECT_FALSE(ch->Recv().has_value());
}

TEST(ServiceNotifySocketTest, CloseIsIdempotentAndEndsTheQueue) {
  TempDir tmp;
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok());
  auto ch = (*s)->Messages();
  // A consumer waiting on a socket that never started sees the end at once.
  std::optional<NotifyMessage> got{NotifyMessage{}};
  // got starts with a value, so finding it empty later proves that Recv returned and had nothing
  // to give.
  std::jthread consumer([&] { got = ch->Recv(); });
  // Makes it likely that the consumer is already blocked in Recv when Close is called.
  std::this_thread::sleep_for(20ms);

  // A directory in the file's place makes the removal fail.
  ASSERT_EQ(::unlink((*s)->Path().c_str()), 0);
  // unlink on a directory fails with EISDIR on Linux, even for root.
  ASSERT_EQ(::mkdir((*s)->Path().c_str(), 0700), 0);
  Error first = (*s)->Close();
  // Returns only if Close ended the queue although it could not remove the file; otherwise the
  // consumer would wait for ever.
  consumer.join();
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text().rfind("remove notify socket: ", 0), 0u) << first.Text();
  EXPECT_TRUE(IsErrno(first, EISDIR));
  EXPECT_EQ((*s)->Close(), first);  // the same error, not a new one

  // Start after Close does nothing.
  (*s)->Start(Background());
  EXPECT_TRUE(ch->Closed());
  ::rmdir((*s)->Path().c_str());
}

TEST(ServiceNotifySocketTest, CloseJoinsTheReaderBeforeTheDescriptorIsReused) {
  TempDir tmp;
  auto first = NewNotifySocket(tmp.path(), "first", nullptr);
  ASSERT_TRUE(first.ok());
  (*first)->Start(Background());
  EXPECT_FALSE((*first)->Close());
  EXPECT_TRUE((*first)->Messages()->Closed());

  // The next socket most likely gets the same descriptor number; a reader of
  // the closed socket must not be there to steal its datagrams.
  auto second = NewNotifySocket(tmp.path(), "second", nullptr);
  ASSERT_TRUE(second.ok());
  // The socket is bound from creation, so this datagram waits in the kernel until Start begins the
  // reading.
  ASSERT_TRUE(SendDatagram((*second)->Path(), "STATUS=mine"));
  std::this_thread::sleep_for(150ms);  // longer than one read deadline
  (*second)->Start(Background());
  auto m = (*second)->Messages()->RecvFor(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Status, "mine");
}

TEST(ServiceNotifySocketTest, TheContextsEndEndsTheReader) {
  TempDir tmp;
  auto s = NewNotifySocket(tmp.path(), "web", nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->Start(Context());  // an absent context starts nothing
  // The call with the absent context must not use up the one start that counts, or the cancel
  // below would end nothing.
  auto [ctx, cancel] = WithCancel(Background());
  (*s)->Start(ctx);
  (*s)->Start(ctx);  // only the first start counts
  cancel();
  auto start = std::chrono::steady_clock::now();
  // RecvFor is empty both on a time-out and on a closed queue; the Closed check and the 2 s bound
  // below tell the two apart.
  EXPECT_FALSE((*s)->Messages()->RecvFor(5s).has_value());
  EXPECT_TRUE((*s)->Messages()->Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // An ended context is an ordinary end of reading, not a read error.
  EXPECT_FALSE((*s)->ReadErr());
  EXPECT_TRUE(Exists((*s)->Path()));  // the file goes with Close
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE(Exists((*s)->Path()));
}

// One thread reads every started socket, and it sleeps while nothing is
// sent: no time-out wakes it to look at the sockets' contexts.
TEST(ServiceNotifySocketTest, OneSleepingThreadReadsEverySocket) {
  TempDir tmp;
  // Its only use is compiled out under the thread sanitizer, hence maybe_unused.
  [[maybe_unused]] const int before = hux::testing::ThreadCount();
  std::vector<std::shared_ptr<NotifySocket>> socks;
  auto [ctx, cancel] = WithCancel(Background());
  for (int i = 0; i < 20; i++) {
    auto s = NewNotifySocket(tmp.path(), "svc" + std::to_string(i), nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    (*s)->Start(i % 2 == 0 ? Background() : ctx);
    // Even-numbered sockets run under the background context and odd-numbered ones under ctx,
    // which the cancel below relies on.
    socks.push_back(*s);
  }
  for (size_t i = 0; i < socks.size(); i++) {
    ASSERT_TRUE(SendDatagram(socks[i]->Path(), "STATUS=" + std::to_string(i)));
  }
  for (size_t i = 0; i < socks.size(); i++) {
    auto m = socks[i]->Messages()->RecvFor(5s);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->Status, std::to_string(i));
  }
#ifndef __SANITIZE_THREAD__  // its runtime starts a thread of its own, which wakes every 100 ms
  // An upper bound, not an equality, because the reading thread may already have been running when
  // before was taken.
  EXPECT_LE(hux::testing::ThreadCount(), before + 1);
  EXPECT_TRUE(hux::testing::OtherThreadsSleep());
#endif

  // The end of a context ends its readers only.
  cancel();
  for (size_t i = 1; i < socks.size(); i += 2) {
    EXPECT_FALSE(socks[i]->Messages()->RecvFor(5s).has_value()) << i;
  }
  // Socket 0 has an even number, so it must still be read after the cancel.
  ASSERT_TRUE(SendDatagram(socks[0]->Path(), "READY=1"));
  auto m = socks[0]->Messages()->RecvFor(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Ready);
}

// A socket whose consumer does not keep up is no longer read once its queue
// is full (its datagrams wait in the kernel's buffer, in order); the loop
// goes on reading the others.
TEST(ServiceNotifySocketTest, AFullQueueHoldsUpOnlyItsOwnSocket) {
  TempDir tmp;
  auto slow = NewNotifySocket(tmp.path(), "slow", nullptr);
  auto quick = NewNotifySocket(tmp.path(), "quick", nullptr);
  ASSERT_TRUE(slow.ok() && quick.ok());
  (*slow)->Start(Background());
  (*quick)->Start(Background());
  // The four extra datagrams stay in the kernel's buffer; the number is small so that the sends do
  // not block.
  const size_t kSent = kNotifyQueueCapacity + 4;
  for (size_t i = 0; i < kSent; i++) {
    ASSERT_TRUE(SendDatagram((*slow)->Path(), "STATUS=" + std::to_string(i)));
  }
  auto held = (*slow)->Messages();
  ASSERT_TRUE(WaitForLen(held, kNotifyQueueCapacity));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(SendDatagram((*quick)->Path(), "STATUS=q" + std::to_string(i)));
    // If the loop were stuck on the slow socket's full queue, this would time out.
    auto m = (*quick)->Messages()->RecvFor(5s);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->Status, "q" + std::to_string(i));
  }
  // Still exactly full: serving the other socket neither dropped nor squeezed in a message here.
  EXPECT_EQ(held->Len(), kNotifyQueueCapacity);
  // Taking one message at a time lets the rest in, none lost, none out of
  // order.
  for (size_t i = 0; i < kSent; i++) {
    auto m = held->RecvFor(5s);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->Status, std::to_string(i));
  }
  EXPECT_FALSE(held->TryRecv().has_value());
}

}  // namespace
}  // namespace hux::services
