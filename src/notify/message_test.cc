/*
 * Feeds raw datagram text to ParseMessage and checks the record or the error that comes out, then
 * covers the level check and the encoder. Parsing runs in two passes, first over the shared
 * members and then over those of the kind that "type" names, and the error prefixes pinned here
 * show which pass or check refused the input. The error tables compare wording as well as
 * identity, so a change to a message in message.cc has to be matched here. One group is about what
 * an error must not contain: bytes taken from the sender.
 */
#include "notify/message.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace hux::notify {
namespace {

TEST(ParseMessage, DecodesBothKindsLeniently) {
  // "TYPE" and "Level" reach their fields because keys are compared with ASCII case folded.
  // "extra" and "n" name no field, so their values are skipped, and the keys inside "extra" sit
  // below depth 1, where no key is looked up.
  Result<Message> log = ParseMessage(
      R"({"TYPE":"log","Level":"warn","message":"disk almost full","token":"t0k",)"
      R"("hook":"10-setup","stage":"init","extra":{"nested":[1,2,{"a":null}]},"n":3})");
  ASSERT_TRUE(log.ok()) << log.error().Text();
  ASSERT_EQ(TypeOf(*log), "log");
  const auto& l = std::get<LogMessage>(*log);
  EXPECT_EQ(l.Type, "log");
  EXPECT_EQ(l.Level, "warn");
  EXPECT_EQ(l.Message, "disk almost full");
  EXPECT_EQ(l.Token, "t0k");
  EXPECT_EQ(l.Hook, "10-setup");
  EXPECT_EQ(l.Stage, "init");

  // No token is fine here (the handler refuses it); a later member naming the
  // same field wins, a null one leaves it as it was.
  Result<Message> test = ParseMessage(
      R"({"type":"test","action":"start","name":"old","Name":"db-up","description":"d",)"
      R"("description":null})");
  ASSERT_TRUE(test.ok()) << test.error().Text();
  ASSERT_EQ(TypeOf(*test), "test");
  const auto& t = std::get<TestMessage>(*test);
  EXPECT_EQ(t.Action, "start");
  EXPECT_EQ(t.Name, "db-up");
  EXPECT_EQ(t.Description, "d");
  EXPECT_TRUE(t.Token.empty());
}

// Rows with several faults pin the order of the checks: the "skip" row also lacks a name and a
// description, yet the action is reported. A bare null is valid JSON that fills nothing, so it
// ends at the missing type just as {} does.
TEST(ParseMessage, ErrorTexts) {
  const struct {
    std::string data;
    std::string text;
    const Error* sentinel;
  } cases[] = {
      {R"({"type":"log","level":"verbose","message":"x"})",
       R"(validate log message: invalid notify log level: "verbose")", &ErrInvalidNotifyLogLevel()},
      {R"({"type":"log","message":"x"})", R"(validate log message: invalid notify log level: "")",
       &ErrInvalidNotifyLogLevel()},
      {R"({"type":"log","level":"INFO","message":"x"})",
       R"(validate log message: invalid notify log level: "INFO")", &ErrInvalidNotifyLogLevel()},
      {R"({"type":"log","level":"info"})", "validate log message: log message is required",
       &ErrLogMessageRequired()},
      {R"({"type":"test","action":"pass","name":"a"})",
       "validate test message: test description is required", &ErrTestDescriptionRequired()},
      {R"({"type":"test","action":"pass","description":"d"})",
       "validate test message: test name is required", &ErrTestNameRequired()},
      {R"({"type":"test","action":"skip"})",
       R"(validate test message: invalid test action: "skip")", &ErrInvalidNotifyTestAction()},
      {R"({"type":"ping"})", R"(unknown message type: "ping")", &ErrUnknownMessageType()},
      {R"({"type":"Log"})", R"(unknown message type: "Log")", &ErrUnknownMessageType()},
      {"{}", "message type is required", &ErrMessageTypeRequired()},
      {"null", "message type is required", &ErrMessageTypeRequired()},
  };
  for (const auto& c : cases) {
    Result<Message> m = ParseMessage(c.data);
    ASSERT_FALSE(m.ok()) << c.data;
    EXPECT_EQ(m.error().Text(), c.text) << c.data;
    // The sentinel must still be found through the wrapping, which is two layers deep for a bad
    // level or action: the "validate ..." prefix around the sentinel with its quoted value.
    EXPECT_TRUE(Is(m.error(), *c.sentinel)) << c.data;
  }
}

// The "invalid JSON" prefix covers more than syntax: {"type":7} and an object as token parse well
// but fail the first pass, since both are shared members. A wrongly typed "level" or "name" is
// unknown to that pass and fails only in the second.
TEST(ParseMessage, MalformedInputNamesItsStage) {
  const struct {
    std::string data;
    std::string prefix;
  } cases[] = {
      {"not json", "invalid JSON: "},
      {"", "invalid JSON: "},
      {R"({"type":"log")", "invalid JSON: "},
      {R"({"type":"log"} {})", "invalid JSON: "},
      {"[1,2]", "invalid JSON: "},
      {R"("log")", "invalid JSON: "},
      {R"({"type":7})", "invalid JSON: "},
      {R"({"token":{"a":1},"type":"log"})", "invalid JSON: "},
      {"{\"type\":\"log\",\"message\":\"\xff\"}", "invalid JSON: "},
      // The base members decode; the kind's own do not.
      {R"({"type":"log","level":["info"],"message":"x"})", "invalid log message: "},
      {R"({"type":"test","action":"pass","name":1,"description":"d"})", "invalid test message: "},
  };
  for (const auto& c : cases) {
    Result<Message> m = ParseMessage(c.data);
    ASSERT_FALSE(m.ok()) << c.data;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(m.error().Text().rfind(c.prefix, 0), 0u) << m.error().Text();
    EXPECT_GT(m.error().Text().size(), c.prefix.size()) << c.data;
  }
  // Deep nesting in an ignored member neither recurses nor fails.
  std::string deep = R"({"type":"log","level":"info","message":"m","x":)" +
                     std::string(60000, '[') + std::string(60000, ']') + "}";
  // Each pass only counts depth_ up to 60001, the object plus 60000 arrays, and back to 0.
  EXPECT_TRUE(ParseMessage(deep).ok());
}

// The socket is open to everyone: a syntax error names where it is and what
// kind it is, and repeats nothing of what the sender wrote.
TEST(ParseMessage, SyntaxErrorsRepeatNoneOfTheSendersBytes) {
  // A text direction override, two C1 control characters and DEL: all encode to bytes outside the
  // printable ASCII range that the loop at the end demands.
  const std::string bidi = "\u202e", c1 = "\u0085\u009b", del = "\x7f";
  // The position is that of the offending byte: in the second row, 25 characters up to the opening
  // quote and the four of EVIL put the escape byte at column 30.
  const struct {
    std::string data;
    std::string text;  // the whole text, where it is worth pinning
  } cases[] = {
      {"EVIL" + bidi + c1 + del,
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {"{\"type\":\"log\",\"message\":\"EVIL\x1b[2J\"}",
       "invalid JSON: parse error at line 1, column 30: syntax error while parsing value - "
       "invalid string: control character U+001B (ESC) must be escaped to \\u001B"},
      {"{\"type\":\"log\",\"message\":\"EVIL" + bidi + c1 + del + std::string(60000, 'A'), ""},
      {"{\"type\":\"log\",\"message\":\"EVIL\xff\"}", ""},
      {"{\"type\":\"log\",\"message\":\"EVIL\\u12G4\"}", ""},
      {"{\"type\":\"log\",\"message\":\"EVIL\\ud800\"}", ""},
      {"{\"EVIL" + bidi + "\" 1}", ""},
      {"{\"type\":tEVIL" + bidi + "}", ""},
      {"{\"type\":-EVIL}", ""},
      {"{\"type\":\"log\"}EVIL" + bidi, ""},
      {"[\"EVIL\"", ""},
      {"\n\n{\"type\":\"log\",nEVIL\u2066}",
       "invalid JSON: parse error at line 3, column 16: syntax error while parsing object key - "
       "invalid literal; expected string literal"},
  };
  for (const auto& c : cases) {
    Result<Message> m = ParseMessage(c.data);
    ASSERT_FALSE(m.ok()) << c.data;
    const std::string text = m.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    // This also proves that syntax errors take precedence: the unclosed array is first noted as a
    // wrong type at the top level, but the parse error is what must come out.
    EXPECT_EQ(text.rfind("invalid JSON: parse error at ", 0), 0u) << text;
    // Each input carries EVIL as a marker, so finding it in the text means that input was echoed.
    EXPECT_EQ(text.find("EVIL"), std::string::npos) << text;
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    for (unsigned char ch : text) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << text;
  }
}

TEST(IsValidLogLevel, ExactNamesOnly) {
  for (const char* l : {"debug", "info", "notice", "warn", "error"})
    EXPECT_TRUE(IsValidLogLevel(l));
  // Unlike member names, values are matched with case and spaces intact, hence "Info" and "info "
  // fail.
  for (const char* l : {"", "warning", "Info", "trace", "fatal", "info "}) {
    EXPECT_FALSE(IsValidLogLevel(l)) << l;
  }
}

TEST(EncodeMessage, RoundTripsAndLeavesOutEmptyMembers) {
  LogMessage l;
  l.Type = "log";
  l.Level = "info";
  l.Message = "line \"quoted\"\n";
  // The whole string is compared, so member order counts: type first, then the kind's own members
  // in the order they are inserted.
  EXPECT_EQ(EncodeMessage(l), R"({"type":"log","level":"info","message":"line \"quoted\"\n"})");
  l.Token = "tok";
  l.Stage = "init";
  Result<Message> back = ParseMessage(EncodeMessage(l));
  ASSERT_TRUE(back.ok());
  // Equality includes the BaseMessage part. Hook was left empty, so it is not written at all and
  // must come back as the empty string.
  EXPECT_EQ(std::get<LogMessage>(*back), l);

  TestMessage t;
  t.Type = "test";
  t.Action = "fail";
  t.Name = "n";
  t.Description = "d";
  EXPECT_EQ(EncodeMessage(t), R"({"type":"test","action":"fail","name":"n","description":"d"})");
}

}  // namespace
}  // namespace hux::notify
