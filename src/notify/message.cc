#include "notify/message.h"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>

#include "base/format.h"

namespace hux::notify {

namespace {

constexpr std::array<std::string_view, 5> kLogLevels = {"debug", "info", "notice", "warn", "error"};
constexpr std::array<std::string_view, 6> kTestActions = {"start", "progress", "pass",
                                                          "info",  "alert",    "fail"};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A text member of the record being decoded: its JSON key (lower case) and
// where its value goes.
struct Field {
  std::string_view key;
  std::string* out;
};

// The text of a syntax error: where it is and what kind it is, never what
// was read. The socket is open to every local user, so the library's own
// text, which quotes the token it read ("; last read: '...'"), would let a
// sender without a token write its bytes into the daemon's log.
std::string SyntaxErrorText(size_t position, const std::string& last_read, std::string what) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (size_t tag = what.find("] "); !what.empty() && what.front() == '[' && tag != what.npos) {
    what.erase(0, tag + 2);
  }
  const std::string quoted = "; last read: '" + last_read + "'";
  if (size_t at = what.find(quoted); at != what.npos) what.erase(at, quoted.size());
  // What is left is the library's fixed wording: position, context, kind. A
  // form not foreseen here is cut down to the position alone.
  bool fixed = what.find("last read") == what.npos;
  for (unsigned char c : what) fixed = fixed && c >= 0x20 && c < 0x7f;
  if (fixed) return what;
  return Format("parse error at byte %d: syntax error", position);
}

using Json = nlohmann::json;

// Streams one JSON text and fills the text members of one record from the
// top-level object, without building a document: memory stays flat whatever
// the nesting of the members it skips. A syntax error wins over a member of
// the wrong type, and the first wrongly typed member is the one reported.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  explicit RecordReader(std::span<const Field> fields) : fields_(fields) {}

  Error Result() const { return syntax_err_ ? syntax_err_ : type_err_; }

  bool null() override {
    pending_ = nullptr;  // a null member leaves the field as it is
    return true;
  }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool string(string_t& v) override {
    if (depth_ == 0) return Mismatch("string");
    if (depth_ == 1 && pending_ != nullptr) *pending_->out = std::move(v);
    pending_ = nullptr;
    return true;
  }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && pending_ != nullptr) Mismatch("object");
    pending_ = nullptr;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    pending_ = nullptr;
    for (const Field& f : fields_) {
      if (EqualFoldASCII(k, f.key)) pending_ = &f;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && pending_ != nullptr)) Mismatch("array");
    pending_ = nullptr;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::detail::exception& ex) override {
    syntax_err_ = NewError(SyntaxErrorText(position, last_read, ex.what()));
    return false;
  }

 private:
  bool Scalar(const char* kind) {
    if (depth_ == 0 || (depth_ == 1 && pending_ != nullptr)) Mismatch(kind);
    pending_ = nullptr;
    return true;
  }
  bool Mismatch(const char* kind) {
    if (!type_err_) {
      type_err_ = depth_ == 0 ? Errorf("json: cannot unmarshal %s into an object", kind)
                              : Errorf("json: cannot unmarshal %s into member %q of type string",
                                       kind, pending_->key);
    }
    return true;  // read on: a syntax error further on is the one to report
  }

  std::span<const Field> fields_;
  int depth_ = 0;
  const Field* pending_ = nullptr;  // the field named by the last key at depth 1
  Error type_err_;
  Error syntax_err_;
};

Error Decode(std::string_view data, std::span<const Field> fields) {
  RecordReader reader(fields);
  Json::sax_parse(data.begin(), data.end(), &reader);
  return reader.Result();
}

Error ValidateLog(const LogMessage& m) {
  if (!IsValidLogLevel(m.Level)) return Errorf("%w: %q", ErrInvalidNotifyLogLevel(), m.Level);
  if (m.Message.empty()) return ErrLogMessageRequired();
  return Error();
}

Error ValidateTest(const TestMessage& m) {
  if (!IsValidTestAction(m.Action)) {
    return Errorf("%w: %q", ErrInvalidNotifyTestAction(), m.Action);
  }
  if (m.Name.empty()) return ErrTestNameRequired();
  if (m.Description.empty()) return ErrTestDescriptionRequired();
  return Error();
}

void PutBase(nlohmann::ordered_json& j, const BaseMessage& b) {
  j["type"] = b.Type;
  if (!b.Hook.empty()) j["hook"] = b.Hook;
  if (!b.Stage.empty()) j["stage"] = b.Stage;
  if (!b.Token.empty()) j["token"] = b.Token;
}

}  // namespace

MessageType TypeOf(const Message& m) {
  return std::holds_alternative<LogMessage>(m) ? "log" : "test";
}

const Error& ErrMessageTypeRequired() {
  static const Error e = NewError("message type is required");
  return e;
}
const Error& ErrUnknownMessageType() {
  static const Error e = NewError("unknown message type");
  return e;
}
const Error& ErrInvalidNotifyLogLevel() {
  static const Error e = NewError("invalid notify log level");
  return e;
}
const Error& ErrLogMessageRequired() {
  static const Error e = NewError("log message is required");
  return e;
}
const Error& ErrInvalidNotifyTestAction() {
  static const Error e = NewError("invalid test action");
  return e;
}
const Error& ErrTestNameRequired() {
  static const Error e = NewError("test name is required");
  return e;
}
const Error& ErrTestDescriptionRequired() {
  static const Error e = NewError("test description is required");
  return e;
}

bool IsValidLogLevel(std::string_view level) {
  for (std::string_view l : kLogLevels) {
    if (l == level) return true;
  }
  return false;
}

bool IsValidTestAction(std::string_view action) {
  for (std::string_view a : kTestActions) {
    if (a == action) return true;
  }
  return false;
}

Result<Message> ParseMessage(std::string_view data) {
  BaseMessage base;
  const Field base_fields[] = {
      {"type", &base.Type}, {"hook", &base.Hook}, {"stage", &base.Stage}, {"token", &base.Token}};
  if (Error err = Decode(data, base_fields)) return Errorf("invalid JSON: %w", err);
  if (base.Type.empty()) return ErrMessageTypeRequired();

  if (base.Type == "log") {
    LogMessage m;
    const Field fields[] = {{"type", &m.Type},   {"hook", &m.Hook},   {"stage", &m.Stage},
                            {"token", &m.Token}, {"level", &m.Level}, {"message", &m.Message}};
    if (Error err = Decode(data, fields)) return Errorf("invalid log message: %w", err);
    if (Error err = ValidateLog(m)) return Errorf("validate log message: %w", err);
    return Message(std::move(m));
  }
  if (base.Type == "test") {
    TestMessage m;
    const Field fields[] = {{"type", &m.Type},
                            {"hook", &m.Hook},
                            {"stage", &m.Stage},
                            {"token", &m.Token},
                            {"action", &m.Action},
                            {"name", &m.Name},
                            {"description", &m.Description}};
    if (Error err = Decode(data, fields)) return Errorf("invalid test message: %w", err);
    if (Error err = ValidateTest(m)) return Errorf("validate test message: %w", err);
    return Message(std::move(m));
  }
  return Errorf("%w: %q", ErrUnknownMessageType(), base.Type);
}

std::string EncodeMessage(const Message& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (const auto* log = std::get_if<LogMessage>(&m)) {
    PutBase(j, *log);
    j["level"] = log->Level;
    j["message"] = log->Message;
  } else {
    const auto& test = std::get<TestMessage>(m);
    PutBase(j, test);
    j["action"] = test.Action;
    j["name"] = test.Name;
    j["description"] = test.Description;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hux::notify
