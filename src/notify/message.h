// The messages of the hook notify socket: one JSON object per datagram,
// either a log line or a test result, and their decoding.
//
// JSON form: the members of BaseMessage stand at the top level beside the
// kind's own ("type", "hook", "stage", "token", then "level" and "message" or
// "action", "name" and "description"). Decoding is lenient: members that the
// record does not declare are ignored, member names match without regard to
// ASCII case, a null member is taken as absent, and a later member wins over
// an earlier one that names the same field. The token is carried but never
// checked here; attributing a message to its sender is the handler's job.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace hux::notify {

using MessageType = std::string;  // "log" or "test"
using LogLevel = std::string;     // "debug", "info", "notice", "warn", "error"
using TestAction = std::string;   // "start", "progress", "pass", "info", "alert", "fail"

struct BaseMessage {
  MessageType Type;
  std::string Hook;   // carried, never read: the token names the sender
  std::string Stage;  // carried, never read
  std::string Token;

  friend bool operator==(const BaseMessage&, const BaseMessage&) = default;
};

struct LogMessage : BaseMessage {
  LogLevel Level;
  std::string Message;

  friend bool operator==(const LogMessage&, const LogMessage&) = default;
};

struct TestMessage : BaseMessage {
  TestAction Action;
  std::string Name;
  std::string Description;

  friend bool operator==(const TestMessage&, const TestMessage&) = default;
};

// One decoded datagram.
using Message = std::variant<LogMessage, TestMessage>;

// "log" for a LogMessage, "test" for a TestMessage.
MessageType TypeOf(const Message& m);

// The fixed errors of decoding, recognised with Is().
const Error& ErrMessageTypeRequired();      // "message type is required"
const Error& ErrUnknownMessageType();       // "unknown message type"
const Error& ErrInvalidNotifyLogLevel();    // "invalid notify log level"
const Error& ErrLogMessageRequired();       // "log message is required"
const Error& ErrInvalidNotifyTestAction();  // "invalid test action"
const Error& ErrTestNameRequired();         // "test name is required"
const Error& ErrTestDescriptionRequired();  // "test description is required"

// Decodes and validates one datagram. Errors: "invalid JSON: ...",
// ErrMessageTypeRequired, "<ErrUnknownMessageType>: \"<type>\"", and for the
// kinds "invalid log message: ..." / "invalid test message: ..." (a member of
// the wrong JSON type) or "validate log message: ..." / "validate test
// message: ..." around the first failed check (level, then message; action,
// then name, then description).
Result<Message> ParseMessage(std::string_view data);

// True for the five log levels, compared exactly.
bool IsValidLogLevel(std::string_view level);
// True for the six test actions, compared exactly.
bool IsValidTestAction(std::string_view action);

// The JSON object of a message, as senders write it; "hook", "stage" and
// "token" are left out when empty.
std::string EncodeMessage(const Message& m);

}  // namespace hux::notify
