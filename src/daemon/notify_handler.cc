/*
 * Turns a received notify message into a log line and, when a callback is set, an event. The token
 * is verified first, and the sender's kind, name and stage come from the verified payload, not
 * from fields of the message. The log line is written before the event is emitted, and the two are
 * independent: a level or action that maps to nothing silences the line while the event still goes
 * out.
 */
#include "daemon/notify_handler.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/escape.h"
#include "base/format.h"
#include "events/events.h"
#include "quillet/quillet.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

// The match is exact and case-sensitive: "warn" gives kWarn, while "WARN" or an empty string gives
// nullopt, on which logHookMessage returns without a line.
std::optional<quillet::Level> LogLevelOf(std::string_view level) {
  if (level == "debug") return quillet::Level::kDebug;
  if (level == "info") return quillet::Level::kInfo;
  if (level == "notice") return quillet::Level::kNotice;
  if (level == "warn") return quillet::Level::kWarn;
  if (level == "error") return quillet::Level::kError;
  return std::nullopt;
}

std::optional<quillet::Level> TestLevelOf(std::string_view action) {
  if (action == "fail") return quillet::Level::kError;
  if (action == "pass") return quillet::Level::kNotice;
  if (action == "alert") return quillet::Level::kWarn;
  if (action == "start" || action == "progress" || action == "info") {
    return quillet::Level::kInfo;
  }
  return std::nullopt;
}

// The WARN lines of rejected messages: any local process may send them, so
// each kind is logged for the first of a burst, then once a second with a
// count.
struct Rejections {
  // Log and test messages share these two counters; the kind of message changes just the text of
  // the line.
  quillet::BurstLog missing, invalid;
};

// The sender named by the token, or nothing after the WARN line of a
// rejected message ("log" or "test").
std::optional<authtoken::Payload> Authenticate(const Context& ctx, const authtoken::Registry* reg,
                                               Rejections& rejected, const std::string& token,
                                               const char* what) {
  // Checked ahead of Verify so that senders without a token are counted apart from those whose
  // token fails.
  if (token.empty()) {
    rejected.missing.Note(quillet::FromContext(ctx), quillet::Level::kWarn,
                          Format("Rejected %s message with missing HUX_TOKEN", what));
    return std::nullopt;
  }
  Result<authtoken::Payload> payload = authtoken::Verify(reg, token);
  if (!payload.ok()) {
    rejected.invalid.Note(quillet::FromContext(ctx), quillet::Level::kWarn,
                          Format("Rejected %s message with invalid HUX_TOKEN", what));
    return std::nullopt;
  }
  return *payload;
}

class NotifyMessageHandler {
 public:
  NotifyMessageHandler(std::shared_ptr<authtoken::Registry> registry, Options opts)
      : registry_(std::move(registry)),
        opts_(std::move(opts)),
        rejected_(std::make_shared<Rejections>()) {}

  // A message that holds neither alternative is passed over without a line or an event.
  void operator()(const Context& ctx, const notify::Message& m) const {
    if (const auto* log = std::get_if<notify::LogMessage>(&m)) {
      HandleLog(ctx, *log);
    } else if (const auto* test = std::get_if<notify::TestMessage>(&m)) {
      HandleTest(ctx, *test);
    }
  }

 private:
  void HandleLog(const Context& ctx, const notify::LogMessage& msg) const {
    std::optional<authtoken::Payload> p =
        Authenticate(ctx, registry_.get(), *rejected_, msg.Token, "log");
    if (!p) return;
    logHookMessage(ctx, msg, *p);
    if (!opts_.EventCallback) return;
    // An ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the event; the tests compare that text literally.
    json data = json::object();
    data["level"] = msg.Level;
    data["message"] = msg.Message;
    data["kind"] = p->Kind;
    data["name"] = p->Name;
    data["stage"] = p->Stage;
    events::EmitEvent(opts_.EventCallback,
                      events::NewEvent("notify.log.received", events::kPhaseHooks, data));
  }

  // Test results reach the test tracker only through the CI API; a datagram
  // is logged and reported, nothing more.
  void HandleTest(const Context& ctx, const notify::TestMessage& msg) const {
    std::optional<authtoken::Payload> p =
        Authenticate(ctx, registry_.get(), *rejected_, msg.Token, "test");
    if (!p) return;
    logTestMessage(ctx, msg, *p);
    if (!opts_.EventCallback) return;
    // Here "name" is the test's own name, which is why the sender's fields carry the "source_"
    // prefix.
    json data = json::object();
    data["action"] = msg.Action;
    data["name"] = msg.Name;
    data["description"] = msg.Description;
    data["source_name"] = p->Name;
    data["source_kind"] = p->Kind;
    data["source_stage"] = p->Stage;
    events::EmitEvent(opts_.EventCallback,
                      events::NewEvent("notify.test.received", events::kPhaseTests, data));
  }

  // Shared ownership keeps the registry alive as long as a copy of the handler exists;
  // Authenticate borrows the raw pointer for one call.
  const std::shared_ptr<authtoken::Registry> registry_;
  const Options opts_;
  // Shared by the copies of the handler.
  const std::shared_ptr<Rejections> rejected_;
};

}  // namespace

notify::MessageHandler NewNotifyMessageHandler(std::shared_ptr<authtoken::Registry> registry,
                                               const Options& opts) {
  return NotifyMessageHandler(std::move(registry), opts);
}

std::string logMessagePrefix(const authtoken::Payload& p) {
  // A hook needs both parts for the long form. With no stage it falls through to the last line, so
  // "10-setup" gives "[10-setup] "; with no name it gives an empty prefix.
  if (p.Kind == "hook" && !p.Stage.empty() && !p.Name.empty()) {
    return "[hook:" + p.Stage + ":" + p.Name + "] ";
  }
  if (p.Name.empty()) return "";
  if (p.Kind == "service") return "[service:" + p.Name + "] ";
  if (p.Kind == "timer") return "[timer:" + p.Name + "] ";
  return "[" + p.Name + "] ";
}

void logHookMessage(const Context& ctx, const notify::LogMessage& msg,
                    const authtoken::Payload& payload) {
  std::optional<quillet::Level> level = LogLevelOf(msg.Level);
  if (!level) return;
  auto log = quillet::FromContext(ctx);
  // Asked first so that a disabled level costs neither the prefix nor the escaping.
  if (!log.Enabled(*level)) return;
  quillet::RelayedLines relayed;
  log.Joined(*level, logMessagePrefix(payload), EscapeControls(msg.Message));
}

void logTestMessage(const Context& ctx, const notify::TestMessage& msg,
                    const authtoken::Payload& payload) {
  std::optional<quillet::Level> level = TestLevelOf(msg.Action);
  if (!level) return;
  auto log = quillet::FromContext(ctx);
  if (!log.Enabled(*level)) return;
  quillet::RelayedLines relayed;
  // The line carries the description alone; the test's name appears in the event, not in the log.
  log.Joined(*level, logMessagePrefix(payload), EscapeControls(msg.Description));
}

}  // namespace hux::daemon
