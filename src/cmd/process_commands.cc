/*
 * Implements the huxctl commands that list and show tracked processes, shut the daemon down, query
 * its health and trigger healthchecks. Each command's run callback calls a function that sends one
 * request under a 30 s timeout and turns the answer into terminal output. Listing runs from
 * GetProcesses through DecodeProcessList to one of two renderers, which map a body to text and so
 * work without a daemon. Member readers throw inside decodeWith callbacks; outside them, failures
 * travel as error values.
 */
#include "cmd/process_commands.h"

#include <chrono>
#include <vector>

#include "base/format.h"
#include "cmd/client_pending.h"
#include "cmd/errors.h"
#include "cmd/json_fields.h"

namespace hux::cmd {

namespace {

constexpr Duration kRequestTimeout = std::chrono::seconds(30);

constexpr const char* kListLong =
    "List all tracked processes.\n\nQueries the running huxd daemon for current process "
    "status.\n\nExamples:\n  huxctl list-processes\n  huxctl list-processes --json\n"
    "  huxctl list-processes --kind=service\n  huxctl list-processes --no-header";
constexpr const char* kShowLong =
    "Show detailed information about a tracked process.\n\nQueries the running huxd daemon for "
    "process details.\n\nExamples:\n  huxctl show-process 1234\n"
    "  huxctl show-process service:nginx\n  huxctl show-process 1234 --json";
constexpr const char* kShutdownLong =
    "Initiate a graceful shutdown of the huxd daemon.\n\nThis command signals huxd to stop all "
    "services and timers, then exit.\n\nExamples:\n  huxctl system-shutdown";
constexpr const char* kHealthLong =
    "Query the health status of the running huxd daemon.\n\nReturns the health status and reason "
    "if unhealthy.\n\nExamples:\n  huxctl health";
constexpr const char* kTriggerLong =
    "Manually trigger healthcheck hooks to run immediately.\n\nExamples:\n"
    "  huxctl trigger-healthcheck";

// One record of the process table, with the members the client shows.
struct ProcessRecord {
  // An empty stage counts as not set, and so does an empty command below: EncodeProcess leaves
  // them out.
  std::string id, kind, name, stage;
  int64_t pid = 0, pgid = 0;
  std::string started_at;
  // Milliseconds; formatUptime drops the part below a second, while the JSON output keeps the full
  // value.
  int64_t uptime_ms = 0;
  std::string command;
};

// Absent members end up as empty text or 0, but one of the wrong type makes a reader throw
// JsonFieldError. Call this only where that is caught, as in the decodeWith callbacks below.
ProcessRecord DecodeProcess(const Json& j) {
  ProcessRecord p;
  p.id = jsonString(j, "id");
  p.kind = jsonString(j, "kind");
  p.name = jsonString(j, "name");
  p.stage = jsonString(j, "stage");
  p.pid = jsonInt(j, "pid");
  p.pgid = jsonInt(j, "pgid");
  p.started_at = jsonString(j, "started_at");
  p.uptime_ms = jsonInt(j, "uptime_ms");
  p.command = jsonString(j, "command");
  return p;
}

// Json is an ordered type, so the order of these assignments is the order of the members in the
// output.
Json EncodeProcess(const ProcessRecord& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["kind"] = p.kind;
  j["name"] = p.name;
  if (!p.stage.empty()) j["stage"] = p.stage;
  j["pid"] = p.pid;
  j["pgid"] = p.pgid;
  j["started_at"] = p.started_at;
  j["uptime_ms"] = p.uptime_ms;
  if (!p.command.empty()) j["command"] = p.command;
  return j;
}

// The records of a list answer whose kind is kind (all when kind is empty),
// in the order received.
Result<std::vector<ProcessRecord>> DecodeProcessList(std::string_view body,
                                                     const std::string& kind) {
  // The callback holds kind by reference, which is fine because decodeWith runs it before
  // returning.
  Result<std::vector<ProcessRecord>> list =
      decodeWith<std::vector<ProcessRecord>>(body, [&](const Json& j) {
        std::vector<ProcessRecord> out;
        for (const Json& e : jsonObjects(j, "processes")) {
          ProcessRecord p = DecodeProcess(e);
          // The filter comes after decoding, so a malformed record fails the whole list even when
          // its kind would have been filtered out.
          if (kind.empty() || p.kind == kind) out.push_back(std::move(p));
        }
        return out;
      });
  if (!list.ok()) return Errorf("failed to parse response: %w", list.error());
  return list;
}

Result<std::string> GetProcesses(const Context& ctx) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body = doGet(rctx, "/api/v1/processes");
  // Cancelled once the request is over and before the error check, so both outcomes release the
  // timeout context. The other request functions here keep the same order.
  cancel();
  if (!body.ok()) return Errorf("list processes: %w", body.error());
  return body;
}

}  // namespace

// Integer division drops the milliseconds, and the seconds are written only when not zero. 125000
// ms is 125 s, giving 2 minutes with 5 left, \"2m5s\"; 120000 gives \"2m\" and 999 gives \"0m\".
// Minutes are not folded into hours, so 3723000 gives \"62m3s\".
std::string formatUptime(int64_t ms) {
  const int64_t secs = ms / 1000;
  const int64_t rest = secs % 60;
  if (rest != 0) return Format("%dm%ds", secs / 60, rest);
  return Format("%dm", secs / 60);
}

std::string processListHeader() {
  // The widths must stay equal to those in renderProcessRows, or the headings no longer stand over
  // their columns.
  return Format("%-28s%-10s%-14s%-8s%-8s%-24s%s\n", "ID", "KIND", "NAME", "PID", "PGID",
                "STARTED", "UPTIME");
}

Result<std::string> renderProcessRows(std::string_view body, const std::string& kind) {
  Result<std::vector<ProcessRecord>> list = DecodeProcessList(body, kind);
  if (!list.ok()) return list.error();
  // A list emptied by the kind filter gives the same text as a table with no processes.
  if (list->empty()) return std::string("No processes registered.\n");
  std::string out;
  for (const ProcessRecord& p : *list) {
    // The widths pad but do not cut: a nine-digit pid overfills its 8 columns, touches the next
    // value and shifts the rest of the row.
    out += Format("%-28s%-10s%-14s%-8d%-8d%-24s%s\n", p.id, p.kind, p.name, p.pid, p.pgid,
                  p.started_at, formatUptime(p.uptime_ms));
  }
  return out;
}

// Decodes and encodes again instead of passing the body through, so the kind filter applies and
// members outside ProcessRecord are dropped.
Result<std::string> renderProcessesJSON(std::string_view body, const std::string& kind) {
  Result<std::vector<ProcessRecord>> list = DecodeProcessList(body, kind);
  if (!list.ok()) return list.error();
  // An empty table is an empty list, never null.
  Json out = Json::object();
  out["processes"] = Json::array();
  for (const ProcessRecord& p : *list) out["processes"].push_back(EncodeProcess(p));
  try {
    // An indent of -1 writes everything on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, which under the default strict handler would throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const Json::exception& e) {
    return Errorf("failed to render response: %s", e.what());
  }
}

// Prints the rows only after the whole body has decoded, so a bad record never leaves half a table
// behind.
Error listProcesses(const Context& ctx, const std::string& kind) {
  Result<std::string> body = GetProcesses(ctx);
  if (!body.ok()) return body.error();
  Result<std::string> rows = renderProcessRows(*body, kind);
  if (!rows.ok()) return rows.error();
  printOut(*rows);
  return Error();
}

Error listProcessesJSON(const Context& ctx, const std::string& kind) {
  Result<std::string> body = GetProcesses(ctx);
  if (!body.ok()) return body.error();
  Result<std::string> text = renderProcessesJSON(*body, kind);
  if (!text.ok()) return text.error();
  printOut(*text);
  return Error();
}

// Lays out one process and, when there are any, the members of its group. An absent or null
// \"process\" decodes as an empty record, which prints blank text, zeros and an uptime of \"0m\".
Result<std::string> renderProcessDetail(std::string_view body) {
  // The text is built inside the callback because the group member readers can throw as late as
  // the last row; the partial text is then discarded and the error returned.
  Result<std::string> text = decodeWith<std::string>(body, [](const Json& j) {
    ProcessRecord p = DecodeProcess(jsonObject(j, "process"));
    std::string out;
    out += Format("ID         : %s\n", p.id);
    out += Format("Kind       : %s\n", p.kind);
    out += Format("Name       : %s\n", p.name);
    out += Format("PID        : %d\n", p.pid);
    out += Format("PGID       : %d\n", p.pgid);
    out += Format("Started    : %s (uptime %s)\n", p.started_at, formatUptime(p.uptime_ms));
    if (!p.command.empty()) out += Format("Command    : %s\n", p.command);
    std::vector<Json> members = jsonObjects(j, "group_members");
    // An empty, null or absent list leaves out the heading as well as the rows.
    if (!members.empty()) {
      out += "\nProcess group members:\n";
      out += Format("  %-8s%-8s%s\n", "PID", "STATE", "COMM");
      for (const Json& m : members) {
        out += Format("  %-8d%-8s%s\n", jsonInt(m, "pid"), jsonString(m, "state"),
                      jsonString(m, "comm"));
      }
    }
    return out;
  });
  if (!text.ok()) return Errorf("failed to parse response: %w", text.error());
  return text;
}

// Accepts a pid or an id: ref is not told apart here but goes into the request path either way.
Error showProcess(const Context& ctx, const std::string& ref, bool raw_json) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body = doGet(rctx, "/api/v1/processes/" + escapePathSegment(ref));
  cancel();
  if (!body.ok()) {
    // Only an answer of the daemon is a refusal; anything else means it
    // could not be asked.
    if (!Is(body.error(), ErrAPIError()) && !Is(body.error(), ErrRequestFailed())) {
      return Errorf("%w: %w", ErrConnectionFailed(), body.error());
    }
    return Errorf("show process: %w", body.error());
  }
  if (raw_json) {
    // The body is printed undecoded, so members unknown to this client are kept and its shape is
    // not checked.
    printOut(*body + "\n");
    return Error();
  }
  Result<std::string> text = renderProcessDetail(*body);
  if (!text.ok()) return text.error();
  printOut(*text);
  return Error();
}

// Returns as soon as the request is answered. The message says initiated because nothing here
// waits for the daemon to exit.
Error systemShutdown(const Context& ctx) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body = doPost(rctx, "/api/v1/system/shutdown");
  cancel();
  if (!body.ok()) return Errorf("shutdown request failed: %w", body.error());
  printInfo("Shutdown initiated");
  return Error();
}

// Reports through both output and result: the status and any reason are printed first, then
// ErrUnhealthy is returned if the daemon is not healthy, so the user sees the cause as well as the
// failure.
Error health(const Context& ctx) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::pair<std::string, int>> answer = doHealthGet(rctx, "/health");
  cancel();
  if (!answer.ok()) return Errorf("health check: %w", answer.error());
  struct Health {
    std::string status, reason;
  };
  Result<Health> h = decodeWith<Health>(answer->first, [](const Json& j) {
    // The braces evaluate from left to right, so when both members have a wrong type the error
    // names status.
    return Health{jsonString(j, "status"), jsonString(j, "reason")};
  });
  if (!h.ok()) return Errorf("failed to parse response: %w", h.error());
  // The comparison is exact, so an absent status, read as empty text, counts as unhealthy.
  const bool healthy = h->status == "healthy";
  printOut(Format("Status: %s\n", colorize(healthy ? kColorGreen : kColorRed, h->status)));
  if (!h->reason.empty()) printWarning("Reason: " + h->reason);
  // Both signs must agree: a body saying \"healthy\" with a status code other than 200 is still
  // unhealthy.
  if (!healthy || answer->second != 200) return ErrUnhealthy();
  return Error();
}

Error triggerHealthcheck(const Context& ctx) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body = doPost(rctx, "/api/v1/health/check");
  cancel();
  if (!body.ok()) return Errorf("trigger healthcheck request failed: %w", body.error());
  struct Answer {
    bool triggered = false;
    int64_t hooks = 0;
  };
  Result<Answer> a = decodeWith<Answer>(*body, [](const Json& j) {
    return Answer{jsonBool(j, "triggered"), jsonInt(j, "hooks_count")};
  });
  if (!a.ok()) return Errorf("failed to parse response: %w", a.error());
  // An answer with triggered false or absent prints nothing and is not an error.
  if (a->triggered) printSuccess(Format("Healthcheck triggered (%d hooks)", a->hooks));
  return Error();
}

std::unique_ptr<cli::Command> newListProcessesCommand() {
  auto cmd = std::make_unique<cli::Command>("list-processes", "List all tracked processes");
  cmd->long_help = kListLong;
  cmd->args = cli::ArbitraryArgs();
  cmd->Flags().Bool("json", 0, false, "Output raw JSON");
  cmd->Flags().String("kind", 0, "", "Filter by kind: service|timer|hook|other");
  cmd->Flags().Bool("no-header", 0, false, "Omit header line");
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) {
    const std::string kind = c.GetString("kind");
    // JSON is handled before the header, so the table heading never mixes into it and --no-header
    // has no effect together with --json.
    if (c.GetBool("json")) return listProcessesJSON(c.Context(), kind);
    // The header comes first, so a failed request leaves it above the error.
    if (!c.GetBool("no-header")) printOut(processListHeader());
    return listProcesses(c.Context(), kind);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newShowProcessCommand() {
  auto cmd =
      std::make_unique<cli::Command>("show-process <pid|id>", "Show detailed process information");
  cmd->long_help = kShowLong;
  // This check is what lets the run callback read args[0] without testing the size.
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().Bool("json", 0, false, "Output raw JSON");
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return showProcess(c.Context(), args[0], c.GetBool("json"));
  };
  return cmd;
}

std::unique_ptr<cli::Command> newSystemShutdownCommand() {
  auto cmd =
      std::make_unique<cli::Command>("system-shutdown", "Initiate graceful shutdown of huxd");
  cmd->long_help = kShutdownLong;
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) {
    return systemShutdown(c.Context());
  };
  return cmd;
}

std::unique_ptr<cli::Command> newHealthCommand() {
  auto cmd = std::make_unique<cli::Command>("health", "Query health status of huxd");
  cmd->long_help = kHealthLong;
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) { return health(c.Context()); };
  return cmd;
}

std::unique_ptr<cli::Command> newTriggerHealthcheckCommand() {
  auto cmd = std::make_unique<cli::Command>("trigger-healthcheck",
                                            "Manually trigger healthcheck hooks");
  cmd->long_help = kTriggerLong;
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) {
    return triggerHealthcheck(c.Context());
  };
  return cmd;
}

}  // namespace hux::cmd
