#include "cmd/hook_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/unix_socket.h"
#include "cmd/errors.h"
#include "notify/message.h"
#include "notify/socket.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

using hux::testing::CaptureStderr;
using hux::testing::TempDir;
using hux::testing::WithFd;

struct Captured {
  std::string out, err;
  Error result;
};
template <class F>
Captured Capture(F f) {
  Captured c;
  c.out = WithFd(1, "", [&] { c.err = CaptureStderr([&] { c.result = f(); }); });
  return c;
}

// Runs the command with these words as a user would type them after its name.
Error Execute(std::unique_ptr<cli::Command> cmd, const std::vector<std::string>& args) {
  cmd->silence_errors = cmd->silence_usage = true;
  return cmd->Execute(args);
}

// Sets an environment variable for one test; the value before is restored.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A bound hook notify socket that the test reads itself.
struct NotifyPeer {
  TempDir dir;
  std::string path = dir / "n.sock";
  UniqueFd fd;
  NotifyPeer() {
    Result<UniqueFd> r = BindUnixDatagram(path);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (r.ok()) fd = std::move(*r);
  }
  // The next datagram, or "" when none is queued.
  std::string Next() {
    std::string buf(notify::kReceiveBufferSize + 16, '\0');
    ssize_t n = recv(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    return n < 0 ? "" : buf.substr(0, static_cast<size_t>(n));
  }
};

TEST(HookCommands, SetEnvValueKeepsAllButOneLineFeed) {
  struct Case {
    std::string in, want;
  } cases[] = {{"myvalue\n", "myvalue"}, {"a\n\n", "a\n"},     {"", ""},
               {"\n", ""},               {"x\r\n", "x\r"},     {" y \t", " y \t"}};
  for (const Case& c : cases) EXPECT_EQ(setEnvValue(c.in), c.want) << c.in;
}

TEST(HookCommands, SetEnvChecksTypeBeforeReadingAndBoundsTheValue) {
  off_t pos = -1;
  Error err;
  WithFd(0, "value\n", [&] {
    err = setEnv(Background(), "env", "X");
    pos = lseek(0, 0, SEEK_CUR);
  });
  EXPECT_EQ(err.Text(), "invalid env type: env (use: hook, service)");
  EXPECT_TRUE(Is(err, ErrInvalidEnvType()));
  EXPECT_EQ(pos, 0);

  WithFd(0, std::string(kMaxSetEnvValueSize + 1, 'v'), [&] {
    err = setEnv(Background(), "hook", "X");
    pos = lseek(0, 0, SEEK_CUR);
  });
  EXPECT_EQ(err.Text(), "set-env value exceeds maximum size: maximum is 262144 bytes");
  EXPECT_TRUE(Is(err, ErrSetEnvValueTooLarge()));
  // It stops reading one byte past the limit.
  EXPECT_EQ(pos, static_cast<off_t>(kMaxSetEnvValueSize + 1));
}

TEST(HookCommands, LogWithoutNotifySocketPrintsLocally) {
  ScopedEnv sock("HUX_NOTIFY_SOCKET", "");
  // Separate words are joined with one blank; blanks inside one are kept.
  Captured c = Capture([] { return Execute(newLogCommand(), {"info", "a  b", "c"}); });
  EXPECT_FALSE(c.result) << c.result.Text();
  EXPECT_EQ(c.out, "[INFO] a  b c\n");
  EXPECT_EQ(c.err, "[WARNING] HUX_NOTIFY_SOCKET is not set; log message was printed locally\n");
}

TEST(HookCommands, LogAndTestRefuseUnknownWordsWithoutOutput) {
  NotifyPeer peer;
  ScopedEnv sock("HUX_NOTIFY_SOCKET", peer.path.c_str());
  struct Case {
    std::function<Error()> run;
    std::string text;
    const Error* sentinel;
  } cases[] = {
      {[] { return sendLogMessage(Background(), "INFO", "x"); },
       "invalid command log level: INFO (use: error, warn, notice, info, debug)",
       &ErrInvalidLogLevel()},
      {[] { return sendLogMessage(Background(), "warning", "x"); },
       "invalid command log level: warning (use: error, warn, notice, info, debug)",
       &ErrInvalidLogLevel()},
      {[] { return sendTestMessage(Background(), "skip", "t", "d"); },
       "invalid test action: skip (use: start, progress, pass, info, alert, fail)",
       &ErrInvalidTestAction()},
  };
  for (const Case& k : cases) {
    Captured c = Capture(k.run);
    EXPECT_EQ(c.result.Text(), k.text);
    EXPECT_TRUE(Is(c.result, *k.sentinel));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
  }
  EXPECT_EQ(peer.Next(), "");
}

TEST(HookCommands, LogSendsOneDatagramWithTheToken) {
  NotifyPeer peer;
  ScopedEnv sock("HUX_NOTIFY_SOCKET", peer.path.c_str());
  for (const char* token : {"tok-123", ""}) {
    ScopedEnv tok("HUX_TOKEN", token);
    Captured c = Capture([] { return Execute(newLogCommand(), {"warn", "disk", "70%"}); });
    ASSERT_FALSE(c.result) << c.result.Text();
    EXPECT_EQ(c.out, "[WARN] disk 70%\n");
    EXPECT_EQ(c.err, "");
    const std::string datagram = peer.Next();
    Result<notify::Message> m = notify::ParseMessage(datagram);
    ASSERT_TRUE(m.ok()) << datagram;
    const auto& log = std::get<notify::LogMessage>(*m);
    EXPECT_EQ(log.Type, "log");
    EXPECT_EQ(log.Level, "warn");
    EXPECT_EQ(log.Message, "disk 70%");
    EXPECT_EQ(log.Token, token);
    EXPECT_EQ(datagram.find("token") != std::string::npos, *token != '\0') << datagram;
  }
}

TEST(HookCommands, LogFailuresComeAfterTheLocalLine) {
  NotifyPeer peer;
  ScopedEnv sock("HUX_NOTIFY_SOCKET", peer.path.c_str());
  ScopedEnv tok("HUX_TOKEN", nullptr);
  // The largest message whose datagram still fits, and one byte more.
  const size_t overhead = notify::EncodeMessage(notify::LogMessage{{"log"}, "info", ""}).size();
  const std::string fits(notify::kMaxDatagramSize - overhead, 'm');
  Captured c = Capture([&] { return sendLogMessage(Background(), "info", fits); });
  ASSERT_FALSE(c.result) << c.result.Text();
  EXPECT_EQ(peer.Next().size(), notify::kMaxDatagramSize);

  c = Capture([&] { return sendLogMessage(Background(), "info", fits + "m"); });
  EXPECT_EQ(c.result.Text(), "message exceeds maximum size of 65507 bytes");
  EXPECT_EQ(c.out, "[INFO] " + fits + "m\n");
  EXPECT_EQ(peer.Next(), "");

  ScopedEnv gone("HUX_NOTIFY_SOCKET", (peer.dir / "missing.sock").c_str());
  c = Capture([&] { return sendLogMessage(Background(), "error", "boom"); });
  EXPECT_TRUE(c.result.Text().starts_with("failed to connect to notify socket: ")) << c.result.Text();
  EXPECT_TRUE(IsErrno(c.result, ENOENT));
  EXPECT_EQ(c.out, "[ERROR] boom\n");
}

// The local lines on a terminal: the whole line in the word's colour.
TEST(HookCommands, LabelColoursOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct Case {
    std::function<void()> print;
    std::string want;
  } cases[] = {
      {[] { printLogOutput("error", "m"); }, "\33[1;31m[ERROR] m\33[0m"},
      {[] { printLogOutput("warn", "m"); }, "\33[1;33m[WARN] m\33[0m"},
      {[] { printLogOutput("notice", "m"); }, "\33[1;34m[NOTICE] m\33[0m"},
      {[] { printLogOutput("info", "m"); }, "\33[1;37m[INFO] m\33[0m"},
      {[] { printLogOutput("debug", "m"); }, "\33[1;36m[DEBUG] m\33[0m"},
      {[] { printTestOutput("fail", "t", "d"); }, "\33[1;31m[FAIL] t: d\33[0m"},
      {[] { printTestOutput("pass", "unit-1", "all good"); },
       "\33[1;32m[PASS] unit-1: all good\33[0m"},
      {[] { printTestOutput("alert", "t", "d"); }, "\33[1;33m[ALERT] t: d\33[0m"},
      {[] { printTestOutput("start", "t", "d"); }, "\33[1;34m[START] t: d\33[0m"},
      {[] { printTestOutput("progress", "t", "d"); }, "\33[1;34m[PROGRESS] t: d\33[0m"},
      {[] { printTestOutput("info", "t", "d"); }, "\33[1;34m[INFO] t: d\33[0m"},
  };
  std::fflush(stdout);
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  dup2(slave, 1);
  std::string got;
  for (const Case& c : cases) {
    c.print();
    std::fflush(stdout);
  }
  dup2(saved, 1);
  close(saved);
  close(slave);
  // The terminal turns each line feed into CR LF.
  std::string want;
  for (const Case& c : cases) want += c.want + "\r\n";
  char buf[4096];
  while (got.size() < want.size()) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace hux::cmd
