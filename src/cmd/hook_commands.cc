/*
 * Carries a value or message from a hook to the daemon: each command checks its type, level or
 * action word, prints a local line where it has one, and then sends. set-env and test build a JSON
 * body and share PostBody, which makes the HTTP request over a Unix socket and tells a refusal
 * from a daemon that was not reached; log goes to the notify socket instead. The word is checked
 * before any input is read or line printed. The builders at the end only bind argument positions
 * to these operations.
 */
#include "cmd/hook_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "cmd/client.h"
#include "cmd/commands.h"
#include "cmd/console.h"
#include "cmd/errors.h"
#include "cmd/json_encode.h"
#include "cmd/notify_message.h"
#include "cmd/sockets.h"
#include "notify/message.h"

namespace hux::cmd {

namespace {

constexpr const char* kSetEnvLong =
    "Set an environment variable in the huxd daemon.\n\nReads the value from stdin. The variable "
    "type determines where the\nenvironment variable is set.\n\nValid types: hook (hook-only), "
    "service (service environment)\n\nExamples:\n  echo \"myvalue\" | huxctl set-env hook MY_VAR\n"
    "  echo \"myvalue\" | huxctl set-env service MY_VAR";
constexpr const char* kLogLong =
    "Send a log message to the huxd daemon via the notify socket.\n\nThis command is used by "
    "hooks to log messages with different severity levels.\n\nValid levels: error, warn, notice, "
    "info, debug\n\nExamples:\n  huxctl log info \"Service started successfully\"\n"
    "  huxctl log warn \"High memory usage detected\"";
constexpr const char* kTestLong =
    "Send test result messages to huxd via the CI socket.\n\nThis command is used by CI hooks to "
    "report test results.\n\nValid actions: start, progress, pass, info, alert, fail\n\n"
    "Examples:\n  huxctl test start mytest \"Starting test suite\"\n"
    "  huxctl test pass mytest \"All tests passed\"";

// An unset variable and an empty one look the same to callers: both count as not given.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char above 0x7f may
  // become.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Label(const std::string& word) { return "[" + Upper(word) + "]"; }

// The level is taken to be checked already: any word not named here gets the debug colour.
std::string_view LogLevelColor(const std::string& level) {
  if (level == "error") return kColorRed;
  if (level == "warn") return kColorYellow;
  if (level == "notice") return kColorBlue;
  if (level == "info") return kColorWhite;
  return kColorCyan;  // debug
}

std::string_view TestActionColor(const std::string& action) {
  if (action == "fail") return kColorRed;
  if (action == "pass") return kColorGreen;
  if (action == "alert") return kColorYellow;
  return kColorBlue;  // start, progress, info
}

// Blanks inside an argument are kept: {"info", "a  b", "c"} from 1 gives "a  b c". With from at or
// past the end the result is empty.
std::string JoinWords(const std::vector<std::string>& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) {
    if (i > from) out += ' ';
    out += args[i];
  }
  return out;
}

// Whether the error is the daemon's answer (an error status) rather than a
// failure to reach it.
bool IsRefusal(const Error& err) { return Is(err, ErrAPIError()) || Is(err, ErrRequestFailed()); }

using Body = OrderedJson;

Result<std::string> EncodeBody(const Body& body) {
  Result<std::string> text = EncodeJSON(body);
  if (!text) return Errorf("failed to marshal request: %w", text.error());
  return text;
}

// POSTs body to path on the socket; a refusal (an error status) wraps
// rejected, a failure to reach the daemon is returned as it is.
Error PostBody(const Context& ctx, const UnixClient& client, std::string_view path,
               const Body& body, const Error& rejected) {
  Result<std::string> encoded = EncodeBody(body);
  if (!encoded) return encoded.error();
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> answer =
      doRequest(rctx, "POST", path, client, client.socket_path, "application/json", *encoded);
  cancel();
  if (answer) return {};
  // Both errors stay in the chain, so a caller can ask for the rejection as well as for
  // ErrAPIError.
  if (IsRefusal(answer.error())) return Errorf("%w: %w", rejected, answer.error());
  return answer.error();
}

// Reads standard input to its end, at most limit bytes.
Result<std::string> ReadStdin(size_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    // Never asks for more than is left to limit. With 262145 and full reads that is four times
    // 65536 bytes and then one byte.
    const size_t want = std::min(sizeof buf, limit - data.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      // A signal that interrupted the read before any data came is no failure.
      if (errno == EINTR) continue;
      return SysError("read /dev/stdin", errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::string setEnvValue(std::string input) {
  if (!input.empty() && input.back() == '\n') input.pop_back();
  return input;
}

Error setEnv(const Context& ctx, const std::string& type, const std::string& name) {
  // Checked first, so that a wrong type fails at once instead of waiting for standard input to
  // end.
  if (type != "hook" && type != "service") {
    return Errorf("%w: %s (use: hook, service)", ErrInvalidEnvType(), type);
  }
  // The one byte more tells a value of exactly the limit from a longer one without reading the
  // rest. The trailing line feed counts, since it is dropped only after the size check: 262144
  // bytes plus a line feed are refused.
  Result<std::string> input = ReadStdin(kMaxSetEnvValueSize + 1);
  if (!input.ok()) return Errorf("failed to read value from stdin: %w", input.error());
  if (input->size() > kMaxSetEnvValueSize) {
    return Errorf("%w: maximum is %d bytes", ErrSetEnvValueTooLarge(), kMaxSetEnvValueSize);
  }
  return sendSetEnvRequest(ctx, type, name, setEnvValue(std::move(*input)));
}

// Checks neither type nor size; setEnv does that before it calls.
Error sendSetEnvRequest(const Context& ctx, const std::string& type, const std::string& name,
                        const std::string& value) {
  Body body = Body::object();
  body["type"] = type;
  body["name"] = name;
  body["value"] = value;
  return PostBody(ctx, newUnixClient(), "/api/v1/internal/set-env", body, ErrSetEnvRejected());
}

void printLogOutput(const std::string& level, const std::string& message) {
  printHookOutput(LogLevelColor(level), Label(level), message);
}

void printTestOutput(const std::string& action, const std::string& name,
                     const std::string& description) {
  printHookOutput(TestActionColor(action), Label(action), name + ": " + description);
}

Error sendLogMessage(const Context& ctx, const std::string& level, const std::string& message) {
  if (!notify::IsValidLogLevel(level)) {
    // The list in the text is written by hand and has to follow IsValidLogLevel.
    return Errorf("%w: %s (use: error, warn, notice, info, debug)", ErrInvalidLogLevel(), level);
  }
  // Printed before sending, so the hook's output holds the line even when the send fails.
  printLogOutput(level, message);
  if (Env("HUX_NOTIFY_SOCKET").empty()) {
    // Without a socket the command still succeeds; the warning goes to standard error and leaves
    // standard output to the line itself.
    printWarning("HUX_NOTIFY_SOCKET is not set; log message was printed locally");
    return {};
  }
  return sendNotifyMessage(ctx, level, message);
}

Error sendTestMessage(const Context& ctx, const std::string& action, const std::string& name,
                      const std::string& description) {
  const UnixClient client = newUnixClientForSocket(getCISocketPath());
  if (!notify::IsValidTestAction(action)) {
    return Errorf("%w: %s (use: start, progress, pass, info, alert, fail)", ErrInvalidTestAction(),
                  action);
  }
  printTestOutput(action, name, description);
  Body body = Body::object();
  body["action"] = action;
  body["name"] = name;
  body["description"] = description;
  // An empty token leaves the member out altogether rather than sending "".
  if (std::string token = Env("HUX_TOKEN"); !token.empty()) body["token"] = token;
  return PostBody(ctx, client, "/api/v1/internal/test", body, ErrTestMessageRejected());
}

std::unique_ptr<cli::Command> newSetEnvCommand() {
  auto cmd = std::make_unique<cli::Command>("set-env <hook|service> <name>",
                                            "Set an environment variable in huxd");
  cmd->long_help = kSetEnvLong;
  cmd->args = cli::ExactArgs(2);
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return setEnv(c.Context(), args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newLogCommand() {
  auto cmd = std::make_unique<cli::Command>("log <level> <message>", "Send a log message to huxd");
  cmd->long_help = kLogLong;
  // Words after the second are joined to the message, so it needs no quotes.
  cmd->args = cli::MinimumNArgs(2);
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return sendLogMessage(c.Context(), args[0], JoinWords(args, 1));
  };
  return cmd;
}

std::unique_ptr<cli::Command> newTestCommand() {
  auto cmd = std::make_unique<cli::Command>("test <action> <name> <description>",
                                            "Send test result messages to huxd (CI mode)");
  cmd->long_help = kTestLong;
  // The third and later words form the description; with fewer than three it, or args[1], would be
  // missing.
  cmd->args = cli::MinimumNArgs(3);
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return sendTestMessage(c.Context(), args[0], args[1], JoinWords(args, 2));
  };
  return cmd;
}

}  // namespace hux::cmd
