/*
 * Runs the hook commands against peers inside the test process: a datagram socket for log, small
 * HTTP servers on Unix sockets for set-env and test, and a pseudo-terminal for colours.
 * Environment variables choose the sockets and the token, so tests set them through ScopedEnv
 * before they run a command. Some tests call the operations directly, others go through Execute or
 * Huxctl to cover argument handling as well. They compare returned errors, output and what arrived
 * at the peer, which also shows that refused input was not sent.
 */
#include "cmd/hook_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/unix_socket.h"
#include "cmd/commands.h"
#include "cmd/errors.h"
#include "cmd/huxctl_for_test.h"
#include "cmd/json_decode.h"
#include "notify/message.h"
#include "notify/socket.h"
#include "support/capture_fd.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

using hux::testing::CaptureStderr;
using hux::testing::TempDir;
using hux::testing::WithFd;

// What one call wrote to each stream and the error it returned.
struct Captured {
  std::string out, err;
  Error result;
};
// The capture of standard error runs inside that of standard output, so one call of f fills all
// three fields.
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
  // A null value unsets the variable, which is not the same as setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since setenv may invalidate the pointer getenv gave. The comma
    // keeps both assignments under the if.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // had_ tells an unset variable from an empty one, so each comes back as it was. Nested objects
  // for one name unwind in reverse order and end at the first value.
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A bound hook notify socket that the test reads itself.
struct NotifyPeer {
  // Declared before path, which is built from it; members are initialized in this order.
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
    // Larger than the receive buffer size by 16 bytes, so a datagram slightly too long shows its
    // excess instead of being cut to the expected size.
    std::string buf(notify::kReceiveBufferSize + 16, '\0');
    // Fails at once when nothing is queued, where a plain recv would hang the test.
    ssize_t n = recv(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    return n < 0 ? "" : buf.substr(0, static_cast<size_t>(n));
  }
};

TEST(HookCommands, SetEnvValueKeepsAllButOneLineFeed) {
  // Only a final line feed is dropped: a second one, a carriage return and blanks stay.
  struct Case {
    std::string in, want;
  } cases[] = {{"myvalue\n", "myvalue"}, {"a\n\n", "a\n"},  {"", ""}, {"\n", ""},
               {"x\r\n", "x\r"},         {" y \t", " y \t"}};
  for (const Case& c : cases) EXPECT_EQ(setEnvValue(c.in), c.want) << c.in;
}

TEST(HookCommands, SetEnvChecksTypeBeforeReadingAndBoundsTheValue) {
  off_t pos = -1;
  Error err;
  WithFd(0, "value\n", [&] {
    err = setEnv(Background(), "env", "X");
    // The file offset shows how much was consumed; it is read inside the callback, while
    // descriptor 0 is still the test's input.
    pos = lseek(0, 0, SEEK_CUR);
  });
  EXPECT_EQ(err.Text(), "invalid env type: env (use: hook, service)");
  EXPECT_TRUE(Is(err, ErrInvalidEnvType()));
  // Nothing was read: the type failed first.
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
  // A working socket, so an empty queue at the end proves that the refusal came before the send.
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
  // The second round sets an empty token, which has to act like none.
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
    // Searched in the raw bytes, as the parsed Token is "" when the member is absent. The level
    // and message contain no "token" of their own.
    EXPECT_EQ(datagram.find("token") != std::string::npos, *token != '\0') << datagram;
  }
}

TEST(HookCommands, LogFailuresComeAfterTheLocalLine) {
  NotifyPeer peer;
  ScopedEnv sock("HUX_NOTIFY_SOCKET", peer.path.c_str());
  // Unset, because a token would add its member to each datagram and make the overhead computed
  // below too small.
  ScopedEnv tok("HUX_TOKEN", nullptr);
  // The largest message whose datagram still fits, and one byte more.
  const size_t overhead = notify::EncodeMessage(notify::LogMessage{{"log", "", "", ""}, "info", ""}).size();
  // Each m takes one byte in the encoding, so the filled message gives a datagram of overhead plus
  // the rest, exactly kMaxDatagramSize.
  const std::string fits(notify::kMaxDatagramSize - overhead, 'm');
  Captured c = Capture([&] { return sendLogMessage(Background(), "info", fits); });
  ASSERT_FALSE(c.result) << c.result.Text();
  EXPECT_EQ(peer.Next().size(), notify::kMaxDatagramSize);

  c = Capture([&] { return sendLogMessage(Background(), "info", fits + "m"); });
  EXPECT_EQ(c.result.Text(), "message exceeds maximum size of 65507 bytes");
  EXPECT_EQ(c.out, "[INFO] " + fits + "m\n");
  EXPECT_EQ(peer.Next(), "");

  // setenv copies the value, so the temporary path may go at the end of the line. gone is
  // destroyed before sock, which puts the earlier values back in order.
  ScopedEnv gone("HUX_NOTIFY_SOCKET", (peer.dir / "missing.sock").c_str());
  c = Capture([&] { return sendLogMessage(Background(), "error", "boom"); });
  EXPECT_TRUE(c.result.Text().starts_with("failed to connect to notify socket: "))
      << c.result.Text();
  EXPECT_TRUE(IsErrno(c.result, ENOENT));
  EXPECT_EQ(c.out, "[ERROR] boom\n");
}

// The local lines on a terminal: the whole line in the word's colour.
TEST(HookCommands, LabelColoursOnATerminal) {
  // isatty has to be true for descriptor 1, which a file or pipe cannot give. O_NOCTTY keeps the
  // test process from taking the pair as its controlling terminal.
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
  // Text still in the stdio buffer belongs to the old descriptor; left there it would come out on
  // the terminal.
  std::fflush(stdout);
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  dup2(slave, 1);
  std::string got;
  for (const Case& c : cases) {
    c.print();
    // Pushes the line out while descriptor 1 is still the terminal.
    std::fflush(stdout);
  }
  // Restored before the comparison, so a failure report does not land in the terminal.
  dup2(saved, 1);
  close(saved);
  close(slave);
  // The terminal turns each line feed into CR LF.
  std::string want;
  for (const Case& c : cases) want += c.want + "\r\n";
  char buf[4096];
  // A read may return part of the output, so the pieces are gathered up to the expected size.
  while (got.size() < want.size()) {
    ssize_t n = read(master, buf, sizeof buf);
    // With the last slave descriptor closed, a read of the master ends with an error once the
    // output is drained, so output that is too short fails the comparison instead of blocking.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(got, want);
}

// Runs huxctl with this standard input.
Outcome HuxctlWithInput(const std::string& input, const std::vector<std::string>& args) {
  Outcome o;
  WithFd(0, input, [&] { o = Huxctl(args); });
  return o;
}

Json BodyOf(const hux::testing::FakeHTTPServer::Request& req) {
  Json j;
  // ParseJSON returns an error, so false means that the body parsed.
  EXPECT_FALSE(ParseJSON(req.body, &j)) << req.body;
  return j;
}

TEST(HookCommands, SetEnvPostsTheValue) {
  TempDir dir;
  ScopedEnv sock("HUX_SOCKET", (dir / "huxd.sock").c_str());
  hux::testing::FakeHTTPServer server(dir / "huxd.sock");
  struct Case {
    std::string type, input, value;
  };
  // The last value is exactly the limit and still goes through; the empty input is sent as an
  // empty value, not refused.
  const Case cases[] = {
      {"hook", "myvalue\n", "myvalue"},
      {"service", "a\n\n", "a\n"},
      {"hook", "", ""},
      {"service", std::string(kMaxSetEnvValueSize, 'v'), std::string(kMaxSetEnvValueSize, 'v')},
  };
  for (const Case& c : cases) {
    Outcome o = HuxctlWithInput(c.input, {"set-env", c.type, "MY_VAR"});
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.out + o.err_out, "");
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method + " " + req.target, "POST /api/v1/internal/set-env");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(BodyOf(req), (Json{{"type", c.type}, {"name", "MY_VAR"}, {"value", c.value}}));
  }
  // Compared after the refused calls: an unchanged count shows that none reached the server.
  const size_t sent = server.Requests().size();

  // Over the limit, or a type outside the two: nothing is sent.
  Outcome o = HuxctlWithInput(std::string(kMaxSetEnvValueSize + 1, 'v'), {"set-env", "hook", "X"});
  EXPECT_TRUE(Is(o.err, ErrSetEnvValueTooLarge())) << o.err.Text();
  o = HuxctlWithInput("v", {"set-env", "env", "X"});
  EXPECT_TRUE(Is(o.err, ErrInvalidEnvType())) << o.err.Text();
  EXPECT_EQ(HuxctlWithInput("v", {"set-env", "hook"}).err.Text(), "accepts 2 arg(s), received 1");
  EXPECT_EQ(server.Requests().size(), sent);

  // A refusal of the daemon, and no daemon at all.
  server.Respond(403,
                 R"({"error":"caller PID 77 is not authorized to set environment variables"})");
  o = HuxctlWithInput("v\n", {"set-env", "hook", "X"});
  EXPECT_EQ(o.err.Text(),
            "set-env rejected: API error: caller PID 77 is not authorized to set environment "
            "variables");
  // The rejection wraps the daemon's answer without hiding it.
  EXPECT_TRUE(Is(o.err, ErrSetEnvRejected()) && Is(o.err, ErrAPIError()));
  ScopedEnv gone("HUX_SOCKET", (dir / "none.sock").c_str());
  o = HuxctlWithInput("v\n", {"set-env", "hook", "X"});
  EXPECT_TRUE(o.err.Text().starts_with("failed to connect to " + (dir / "none.sock") + ": "))
      << o.err.Text();
  // A daemon that was not reached has rejected nothing.
  EXPECT_FALSE(Is(o.err, ErrSetEnvRejected()));
}

TEST(HookCommands, TestPostsTheResult) {
  TempDir dir;
  ScopedEnv sock("HUX_CI_SOCKET", (dir / "ci.sock").c_str());
  hux::testing::FakeHTTPServer server(dir / "ci.sock");
  {
    ScopedEnv tok("HUX_TOKEN", "tok-1");
    Outcome o = Huxctl({"test", "pass", "unit-1", "all", "good"});
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.out, "[PASS] unit-1: all good\n");
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method + " " + req.target, "POST /api/v1/internal/test");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(BodyOf(req), (Json{{"action", "pass"},
                                 {"name", "unit-1"},
                                 {"description", "all good"},
                                 {"token", "tok-1"}}));
  }
  // Without a token the member is left out, and the daemon's refusal comes
  // after the local line.
  ScopedEnv tok("HUX_TOKEN", nullptr);
  server.Respond(401, R"({"error":"invalid or missing token"})");
  Outcome o = Huxctl({"test", "fail", "unit-2", "broke"});
  EXPECT_EQ(o.err.Text(), "test message rejected: API error: invalid or missing token");
  EXPECT_TRUE(Is(o.err, ErrTestMessageRejected()));
  EXPECT_EQ(o.out, "[FAIL] unit-2: broke\n");
  // The whole object is compared, so a token member, even an empty one, would fail.
  EXPECT_EQ(BodyOf(server.Requests().back()),
            (Json{{"action", "fail"}, {"name", "unit-2"}, {"description", "broke"}}));

  // Outside CI mode there is no CI socket: the connect message names it.
  ScopedEnv none("HUX_CI_SOCKET", "");
  // With HUX_CI_SOCKET empty the path falls back to huxd-ci.sock in this directory, which no
  // server has bound.
  ScopedEnv run("HUX_RUN_DIR", dir.path().c_str());
  o = Huxctl({"test", "start", "t", "d"});
  EXPECT_TRUE(o.err.Text().starts_with("failed to connect to " + (dir / "huxd-ci.sock") + ": "))
      << o.err.Text();
  EXPECT_EQ(o.out, "[START] t: d\n");
}

// Bytes that are not UTF-8 (a Latin-1 value, a stray 0xff) are sent
// with U+FFFD in place of each bad byte instead of failing the command.
TEST(HookCommands, TextThatIsNotUTF8IsSentWithReplacements) {
  TempDir dir;
  ScopedEnv api("HUX_SOCKET", (dir / "huxd.sock").c_str());
  ScopedEnv ci("HUX_CI_SOCKET", (dir / "ci.sock").c_str());
  ScopedEnv tok("HUX_TOKEN", nullptr);
  hux::testing::FakeHTTPServer api_server(dir / "huxd.sock");
  hux::testing::FakeHTTPServer ci_server(dir / "ci.sock");
  NotifyPeer peer;
  ScopedEnv sock("HUX_NOTIFY_SOCKET", peer.path.c_str());
  // 0xe9 opens a three-byte sequence in UTF-8, yet a blank follows; the blank has to survive, so
  // only the one byte is replaced.
  const std::string bad = "caf\xe9 \xff";
  const std::string sent = "caf\uFFFD \uFFFD";

  Outcome o = HuxctlWithInput(bad, {"set-env", "service", "LAT"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(BodyOf(api_server.Requests().back()),
            (Json{{"type", "service"}, {"name", "LAT"}, {"value", sent}}));

  o = Huxctl({"test", "info", bad, bad});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(BodyOf(ci_server.Requests().back()),
            (Json{{"action", "info"}, {"name", sent}, {"description", sent}}));

  o = Huxctl({"log", "info", bad});
  ASSERT_FALSE(o.err) << o.err.Text();
  // log takes the datagram path, not the HTTP one, and has to give the same replacement.
  Result<notify::Message> m = notify::ParseMessage(peer.Next());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<notify::LogMessage>(*m).Message, sent);
}

}  // namespace
}  // namespace hux::cmd
