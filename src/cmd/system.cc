/*
 * Sends one request to the daemon for each system command and turns the answer into console output
 * and an Error. An operation opens a request context, makes its call, and cancels the context
 * before it looks at the result, so the failure path releases it too. The builders at the end wrap
 * the operations as commands through one shared helper, which passes on the command's context.
 */
#include "cmd/system.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/escape.h"
#include "base/format.h"
#include "cmd/client.h"
#include "cmd/commands.h"
#include "cmd/console.h"
#include "cmd/errors.h"
#include "cmd/json_decode.h"

namespace hux::cmd {

Error systemShutdown(const Context& ctx) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doPost(rctx, "/api/v1/system/shutdown");
  cancel();
  if (!body) return Errorf("shutdown request failed: %w", body.error());
  // The body is not decoded: a post without an error counts as acceptance, even if the answer is
  // not JSON.
  printInfo("Shutdown initiated");
  return {};
}

Error health(const Context& ctx) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<HTTPResponse> answer = doHealthGet(rctx, "/health");
  cancel();
  if (!answer) return Errorf("health check: %w", answer.error());
  // Decoded whatever the HTTP status: an unhealthy daemon answers 503 with
  // the same record.
  Json j;
  std::string status, reason;
  // A braced list is evaluated left to right, so ParseJSON has filled j before the later calls
  // read it. All four calls run before the first test, and the earliest error is the one reported.
  for (Error e : {ParseJSON(answer->body, &j), ExpectObject(j, "health answer"),
                  ReadMember(j, "status", &status), ReadMember(j, "reason", &reason)}) {
    if (e) return Errorf("failed to parse response: %w", e);
  }
  const bool healthy = status == "healthy";
  // Escaped first and coloured second: the colour codes are control sequences themselves and would
  // show up as text if the escaping came last.
  const std::string line =
      Format("Status: %s\n", colorize(healthy ? kColorGreen : kColorRed, EscapeControls(status)));
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (!reason.empty()) printWarning("Reason: " + reason);
  if (!healthy || answer->status != 200) return ErrUnhealthy();
  return {};
}

Error triggerHealthcheck(const Context& ctx) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doPost(rctx, "/api/v1/health/check");
  cancel();
  if (!body) return Errorf("trigger healthcheck request failed: %w", body.error());
  Json j;
  bool triggered = false;
  int64_t hooks = 0;
  for (Error e : {ParseJSON(*body, &j), ExpectObject(j, "trigger result"),
                  ReadMember(j, "triggered", &triggered), ReadMember(j, "hooks_count", &hooks)}) {
    if (e) return Errorf("failed to parse response: %w", e);
  }
  // When triggered is false nothing is printed and the command still succeeds.
  if (triggered) printSuccess(Format("Healthcheck triggered (%d hooks)", hooks));
  return {};
}

namespace {

std::unique_ptr<cli::Command> NewSystemCommand(const char* use, const char* short_help,
                                               const char* long_help, Error (*op)(const Context&)) {
  auto cmd = std::make_unique<cli::Command>(use, short_help);
  cmd->long_help = long_help;
  cmd->args = cli::ArbitraryArgs();
  // op is captured by value because the command outlives this call. Words after the command name
  // are accepted and ignored.
  cmd->run = [op](cli::Command& c, const std::vector<std::string>&) { return op(c.Context()); };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newSystemShutdownCommand() {
  return NewSystemCommand(
      "system-shutdown", "Initiate graceful shutdown of huxd",
      "Initiate a graceful shutdown of the huxd daemon.\n\nThis command signals huxd to stop all "
      "services and timers, then exit.\n\nExamples:\n  huxctl system-shutdown",
      systemShutdown);
}

std::unique_ptr<cli::Command> newHealthCommand() {
  return NewSystemCommand("health", "Query health status of huxd",
                          "Query the health status of the running huxd daemon.\n\nReturns the "
                          "health status and reason if unhealthy.\n\nExamples:\n  huxctl health",
                          health);
}

std::unique_ptr<cli::Command> newTriggerHealthcheckCommand() {
  return NewSystemCommand("trigger-healthcheck", "Manually trigger healthcheck hooks",
                          "Manually trigger healthcheck hooks to run immediately.\n\nExamples:\n"
                          "  huxctl trigger-healthcheck",
                          triggerHealthcheck);
}

}  // namespace hux::cmd
