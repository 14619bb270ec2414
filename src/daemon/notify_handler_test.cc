// The hook notify handler: who a message is attributed to, the line it is
// logged as, its event, and the messages it rejects.
#include "daemon/notify_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/endpoints.h"
#include "daemon/test_support.h"
#include "support/burst_count.h"
#include "support/datagram_sender.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hux::daemon {
namespace {

// The rows walk the fall-through order: a hook lacking its stage drops to the bare name, an
// unknown kind does too and ignores its stage, and a missing name empties the prefix whatever the
// kind.
TEST(LogMessagePrefix, NamesTheSender) {
  struct Case {
    authtoken::Payload payload;
    std::string prefix;
  };
  const Case cases[] = {
      {{"hook", "10-setup", "init"}, "[hook:init:10-setup] "},
      {{"hook", "10-setup", ""}, "[10-setup] "},
      {{"hook", "", "init"}, ""},
      {{"service", "web", ""}, "[service:web] "},
      {{"timer", "backup", ""}, "[timer:backup] "},
      {{"other", "x", "y"}, "[x] "},
      {{"service", "", ""}, ""},
      {{"", "", ""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logMessagePrefix(c.payload), c.prefix) << c.payload.Kind << "/" << c.payload.Name;
  }
}

// Each test gets a fresh fixture from gtest, so issued tokens, burst counters and recorded events
// do not carry over from one test to the next.
class NotifyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the handler is made, because the handler keeps its own copy of the options; a
    // later change to opts_ does not reach handler_.
    opts_.EventCallback = events_.Callback();
    handler_ = NewNotifyMessageHandler(registry_, opts_);
  }
  std::string Token(const std::string& kind, const std::string& name, const std::string& stage) {
    Result<std::string> t = registry_->Issue(kind, name, stage);
    EXPECT_TRUE(t.ok());
    // A failed Issue is recorded as a test failure and yields an empty token, which the handler
    // then rejects as missing.
    return t.ok() ? *t : "";
  }
  static notify::LogMessage Log(const std::string& token, const std::string& level,
                                const std::string& text) {
    notify::LogMessage m;
    m.Type = "log";
    m.Token = token;
    m.Level = level;
    m.Message = text;
    return m;
  }
  std::string Text() const { return out_->Text(); }

  // Members are initialised in the order declared, so out_ has to stand before ctx_, which is
  // built on it.
  std::shared_ptr<quillet::StringWriter> out_ = quillet::NewStringWriter();
  Context ctx_ = testing::TextLogContext(out_);
  std::shared_ptr<authtoken::Registry> registry_ = authtoken::NewRegistry();
  testing::EventLines events_;
  Options opts_;
  notify::MessageHandler handler_;
};

TEST_F(NotifyHandlerTest, LogLinesAtTheirLevelBehindTheSender) {
  const std::string hook = Token("hook", "10-setup", "init");
  struct Case {
    std::string level;
    std::string line;
  };
  const Case cases[] = {
      {"debug", "DEBUG   [hook:init:10-setup] text\n"},
      {"info", "INFO    [hook:init:10-setup] text\n"},
      {"notice", "NOTICE  [hook:init:10-setup] text\n"},
      {"warn", "WARN    [hook:init:10-setup] text\n"},
      {"error", "ERROR   [hook:init:10-setup] text\n"},
  };
  for (const Case& c : cases) {
    // Emptied for each row, so that Text() holds the line of this row alone.
    out_->Clear();
    handler_(ctx_, Log(hook, c.level, "text"));
    // Drops everything through the first space, so the comparison starts at the level name. With
    // no space at all, npos + 1 wraps to 0 and the whole text is compared.
    EXPECT_EQ(Text().substr(Text().find(' ') + 1), c.line) << c.level;
  }
  // The events are not cleared between rows, so the first one belongs to the "debug" row.
  EXPECT_EQ(events_.First("notify.log.received"),
            R"(notify.log.received {"level":"debug","message":"text","kind":"hook",)"
            R"("name":"10-setup","stage":"init"})");
}

TEST_F(NotifyHandlerTest, TheTokenNamesTheSenderNotTheMessage) {
  // The message claims another hook and stage than its token was issued for; the payload has to
  // win in the line.
  notify::LogMessage m = Log(Token("service", "web", ""), "info", "ready");
  m.Hook = "99-forged";
  m.Stage = "init";
  handler_(ctx_, m);
  EXPECT_NE(Text().find("INFO    [service:web] ready\n"), std::string::npos) << Text();
  EXPECT_EQ(Text().find("forged"), std::string::npos);
}

TEST_F(NotifyHandlerTest, ControlCharactersCannotForgeLines) {
  // The newline would start a second line that looks like a daemon error, and the escape byte
  // would begin a terminal control sequence. Both must come out as visible text on one line.
  handler_(ctx_, Log(Token("timer", "t", ""), "info", "one\nERROR   forged\x1b[2J"));
  EXPECT_NE(Text().find("INFO    [timer:t] one\\nERROR   forged\\x1b[2J\n"), std::string::npos)
      << Text();
  // The event keeps the message as sent.
  EXPECT_NE(events_.First("notify.log.received").find(R"("message":"one\nERROR   forged)"),
            std::string::npos);
}

TEST_F(NotifyHandlerTest, RejectedMessages) {
  // Issued and then revoked, so this token was once valid, unlike "not-a-token", which the
  // registry has not issued; both count as invalid.
  const std::string revoked = Token("hook", "10-gone", "init");
  registry_->Revoke(revoked);
  notify::TestMessage test;
  test.Type = "test";
  test.Action = "pass";
  test.Name = "t1";
  test.Description = "d";

  // Missing tokens: one log message, then one test message, hence "1 more". Invalid tokens: two
  // log messages, then one test message, hence "2 more". The last of each kind is a test message,
  // so the count lines say "test" though they also cover a log message in the invalid case.
  handler_(ctx_, Log("", "info", "x"));
  handler_(ctx_, Log(revoked, "info", "x"));
  handler_(ctx_, Log("not-a-token", "info", "x"));
  handler_(ctx_, test);
  test.Token = revoked;
  handler_(ctx_, test);
  // The first of each kind as it is; the rest, a second later, in a count
  // line with the last one's text.
  ASSERT_TRUE(hux::testing::Eventually(
      [&] {
        return Text().find("(2 more like it)") != std::string::npos &&
               Text().find("(1 more like it)") != std::string::npos;
      },
      std::chrono::seconds(30)));
  const std::string text = Text();
  for (const char* line :
       {"WARN    Rejected log message with missing HUX_TOKEN\n",
        "WARN    Rejected log message with invalid HUX_TOKEN\n",
        "WARN    Rejected test message with missing HUX_TOKEN (1 more like it)\n",
        "WARN    Rejected test message with invalid HUX_TOKEN (2 more like it)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The rejected log messages were sent at "info", so an INFO line would mean that their content
  // got through.
  EXPECT_EQ(text.find("INFO"), std::string::npos) << text;
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(NotifyHandlerTest, TestResultsAreLoggedAndReported) {
  const std::string hook = Token("hook", "20-check", "tests");
  struct Case {
    std::string action;
    std::string level;  // empty: not logged
  };
  const Case cases[] = {{"fail", "ERROR   "},  {"pass", "NOTICE  "},     {"alert", "WARN    "},
                        {"start", "INFO    "}, {"progress", "INFO    "}, {"info", "INFO    "},
                        {"bogus", ""}};
  for (const Case& c : cases) {
    out_->Clear();
    notify::TestMessage m;
    m.Type = "test";
    m.Token = hook;
    m.Action = c.action;
    m.Name = "db";
    m.Description = "database answers";
    handler_(ctx_, m);
    if (c.level.empty()) {
      // An unknown action must leave the log wholly empty, so the entire text is compared instead
      // of searched.
      EXPECT_EQ(Text(), "") << c.action;
    } else {
      EXPECT_NE(Text().find(c.level + "[hook:tests:20-check] database answers\n"),
                std::string::npos)
          << c.action << ": " << Text();
    }
  }
  // As the first row sent, "fail" supplies this event.
  EXPECT_EQ(events_.First("notify.test.received"),
            R"(notify.test.received {"action":"fail","name":"db","description":"database answers",)"
            R"("source_name":"20-check","source_kind":"hook","source_stage":"tests"})");
}

// Runs that log one line and end at once, on the daemon's own socket: each
// token is revoked right after its send returns, as when the run's exit is
// seen, and each line is still logged under its sender, none refused.
TEST_F(NotifyHandlerTest, ARunsLastLineIsLoggedBeforeItsTokenIsRevoked) {
  hux::testing::TempDir dir("hux-notify-revoke");
  opts_.RunDir = dir.path();
  Result<std::shared_ptr<notify::Socket>> made = setupNotifySocket(ctx_, registry_, opts_);
  // An assertion that ends the test here keeps the dereference below from touching a failed
  // result.
  ASSERT_TRUE(made.ok()) << Text();
  const std::shared_ptr<notify::Socket>& sock = *made;
  hux::testing::DatagramSender sender;
  constexpr int kRuns = 100;
  for (int i = 0; i < kRuns; ++i) {
    // The name is also the message text, so each run's line can be told from the others.
    const std::string name = "h" + std::to_string(i);
    const std::string token = Token("hook", name, "init");
    ASSERT_EQ(sender.Send(sock->Path(), notify::EncodeMessage(Log(token, "info", name))), 0);
    registry_->Revoke(token);
  }
  // Closed before the log is read: nothing else in this test waits for the queued messages to be
  // handled.
  closeNotifySocket(ctx_, sock, opts_, false);
  const std::string text = Text();
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "h" + std::to_string(i);
    // The closing bracket and the newline keep "h1" from matching the line of "h10".
    EXPECT_NE(text.find("INFO    [hook:init:" + name + "] " + name + "\n"), std::string::npos)
        << name;
  }
  EXPECT_EQ(text.find("Rejected"), std::string::npos) << text;
}

// Any local process may flood the socket with forged datagrams: 50,000 of
// them cost a handful of WARN lines, which count every one.
TEST_F(NotifyHandlerTest, AFloodOfForgedDatagramsCostsAHandfulOfLines) {
  hux::testing::TempDir dir("hux-notify-flood");
  opts_.RunDir = dir.path();
  Result<std::shared_ptr<notify::Socket>> made = setupNotifySocket(ctx_, registry_, opts_);
  ASSERT_TRUE(made.ok()) << Text();
  const std::shared_ptr<notify::Socket>& sock = *made;
  hux::testing::DatagramSender sender;
  constexpr size_t kForged = 50000;
  const auto start = std::chrono::steady_clock::now();
  // Encoded once, outside the loop, so that the loop does little but send. The empty token leads
  // to the missing-token rejection.
  const std::string forged = notify::EncodeMessage(Log("", "info", "forged"));
  for (size_t i = 0; i < kForged; ++i) ASSERT_EQ(sender.Send(sock->Path(), forged), 0);
  // Every one is rejected by the handler or dropped by the full queue, and
  // counted.
  auto counted = [&] {
    const std::vector<std::string> lines = out_->Lines();
    return hux::testing::BurstCount(lines, "Rejected log message with missing HUX_TOKEN") +
           hux::testing::BurstCount(lines, "notify handler queue full, dropping message");
  };
  // Equality, not a lower bound: a datagram counted twice would fail the test just as a lost one
  // would.
  EXPECT_TRUE(
      hux::testing::Eventually([&] { return counted() == kForged; }, std::chrono::seconds(60)))
      << counted();
  // Taken after the wait, so it covers the sending and the last count lines. The cast rounds down,
  // and the 2 added below allows for the first line and the cut fraction: 3.9 s becomes 3 and
  // permits 2 * (3 + 2) = 10 lines.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Two kinds, each a first line and at most a count line a second.
  EXPECT_LE(out_->Lines().size(), 2 * (static_cast<size_t>(seconds.count()) + 2)) << Text();
  closeNotifySocket(ctx_, sock, opts_, false);
}

}  // namespace
}  // namespace hux::daemon
