/*
 * Fetches process records from the daemon and prints them as a table, as JSON or as a detail view.
 * The run callbacks of the two commands call listProcesses, listProcessesJSON or showProcess,
 * which send the request, hand the body to a renderer and write the finished text to stdout.
 * Decoding fills plain structs through readers that return an Error, and the first error in
 * reading order is the one reported. The renderers do no input or output of their own.
 */
#include "cmd/processes.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "cmd/client.h"
#include "cmd/commands.h"
#include "cmd/errors.h"
#include "cmd/json_decode.h"
#include "cmd/json_encode.h"
#include "cmd/table.h"

namespace hux::cmd {

namespace {

// Writes by length, so the view needs no terminating zero and a zero byte inside it does not cut
// the output short.
void Out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// ID, KIND, NAME, PID, PGID, STARTED, then UPTIME; a group's members: PID,
// STATE, then COMM.
constexpr size_t kListColumns[] = {28, 10, 14, 8, 8, 24};
// Each width array is one shorter than its rows, six widths for seven cells and two for three,
// since the last column has none.
constexpr size_t kMemberColumns[] = {8, 8};

// One record of the process table, with the members the client shows.
struct ProcessRecord {
  // An empty stage, like an empty command, means not set and is left out of the JSON output.
  std::string id, kind, name, stage;
  int64_t pid = 0, pgid = 0;
  std::string started_at;
  int64_t uptime_ms = 0;
  std::string command;
};

// One row of the process group section in the detail view.
struct GroupMember {
  int64_t pid = 0;
  std::string state, comm;
};

// Fills p in place. After an error p may be partly filled, and the callers here then drop it.
Error ReadProcess(const Json& j, ProcessRecord* p) {
  if (Error e = ExpectObject(j, "process")) return e;
  // The braced list is built in full before the loop starts, so each member is read even when an
  // earlier one failed. The loop then returns the first error in the order written.
  for (Error e :
       {ReadMember(j, "id", &p->id), ReadMember(j, "kind", &p->kind),
        ReadMember(j, "name", &p->name), ReadMember(j, "stage", &p->stage),
        ReadMember(j, "pid", &p->pid), ReadMember(j, "pgid", &p->pgid),
        ReadMember(j, "started_at", &p->started_at), ReadMember(j, "uptime_ms", &p->uptime_ms),
        ReadMember(j, "command", &p->command)}) {
    if (e) return e;
  }
  return {};
}

Error ReadGroupMember(const Json& j, GroupMember* m) {
  if (Error e = ExpectObject(j, "group member")) return e;
  // The same pattern as in ReadProcess: three reads first, then the first error among them.
  for (Error e : {ReadMember(j, "pid", &m->pid), ReadMember(j, "state", &m->state),
                  ReadMember(j, "comm", &m->comm)}) {
    if (e) return e;
  }
  return {};
}

// The members in record order; stage and command only when set.
nlohmann::ordered_json EncodeProcess(const ProcessRecord& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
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
  // Both must be declared before the loop, since the calls in its list fill them and the records
  // are read from items afterwards.
  Json j;
  std::vector<Json> items;
  // The list evaluates from left to right, so ParseJSON has filled j by the time the next two look
  // at it. Changing the order would check an unparsed value, and a parse failure would no longer
  // be reported first.
  for (Error e :
       {ParseJSON(body, &j), ExpectObject(j, "process list"), ReadMember(j, "processes", &items)}) {
    if (e) return Errorf("failed to parse response: %w", e);
  }
  std::vector<ProcessRecord> out;
  for (const Json& item : items) {
    ProcessRecord p;
    if (Error e = ReadProcess(item, &p)) {
      // Two layers of context give a text such as: failed to parse response: member \"processes\":
      // and then the cause.
      return Errorf("failed to parse response: %w", Errorf("member \"processes\": %w", e));
    }
    // Filtering follows the read, so a broken record of another kind still fails the list. An
    // empty kind keeps each record.
    if (kind.empty() || p.kind == kind) out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> GetProcesses(const Context& ctx) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doGet(rctx, "/api/v1/processes");
  // The context is finished with once doGet has returned, so it is cancelled before the result is
  // looked at.
  cancel();
  if (!body) return Errorf("list processes: %w", body.error());
  return body;
}

}  // namespace

// Works in whole seconds: 61000 ms is 61 s, which leaves 1 after one minute and gives \"1m1s\".
// With nothing left the seconds are omitted, so 3600000 gives \"60m\", as hours are not used.
std::string formatUptime(int64_t ms) {
  const int64_t secs = ms / 1000;
  const int64_t rest = secs % 60;
  if (rest != 0) return Format("%dm%ds", secs / 60, rest);
  return Format("%dm", secs / 60);
}

std::string processListHeader() {
  // Uses the same widths as renderProcessRows, which keeps headings and values aligned when a
  // column is resized.
  return TableRow(kListColumns, {"ID", "KIND", "NAME", "PID", "PGID", "STARTED", "UPTIME"});
}

Result<std::string> renderProcessRows(std::string_view body, const std::string& kind) {
  Result<std::vector<ProcessRecord>> list = DecodeProcessList(body, kind);
  if (!list) return list.error();
  // Also the answer when the table has records but none of the wanted kind.
  if (list->empty()) return std::string("No processes registered.\n");
  std::string out;
  for (const ProcessRecord& p : *list) {
    out +=
        TableRow(kListColumns, {p.id, p.kind, p.name, std::to_string(p.pid), std::to_string(p.pgid),
                                p.started_at, formatUptime(p.uptime_ms)});
  }
  return out;
}

Result<std::string> renderProcessesJSON(std::string_view body, const std::string& kind) {
  Result<std::vector<ProcessRecord>> list = DecodeProcessList(body, kind);
  if (!list) return list.error();
  // An empty table is an empty list, never null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["processes"] = nlohmann::ordered_json::array();
  // The records are encoded from the structs, so members the client does not know are not passed
  // on.
  for (const ProcessRecord& p : *list) out["processes"].push_back(EncodeProcess(p));
  Result<std::string> text = EncodeJSON(out);
  if (!text) return Errorf("failed to render response: %w", text.error());
  return *text + "\n";
}

// Nothing is written until all rows are rendered, so an error leaves no partial table.
Error listProcesses(const Context& ctx, const std::string& kind) {
  Result<std::string> body = GetProcesses(ctx);
  if (!body) return body.error();
  Result<std::string> rows = renderProcessRows(*body, kind);
  if (!rows) return rows.error();
  Out(*rows);
  return {};
}

Error listProcessesJSON(const Context& ctx, const std::string& kind) {
  Result<std::string> body = GetProcesses(ctx);
  if (!body) return body.error();
  Result<std::string> text = renderProcessesJSON(*body, kind);
  if (!text) return text.error();
  Out(*text);
  return {};
}

// Passes err through a chain in which each step runs only if the ones before succeeded, so the
// first failure is kept and reported once at the end.
Result<std::string> renderProcessDetail(std::string_view body) {
  Json j;
  ProcessRecord p;
  std::vector<Json> items;
  std::vector<GroupMember> members;
  Error err = ParseJSON(body, &j);
  if (!err) err = ExpectObject(j, "process detail");
  // contains is asked only of an object. Without a \"process\" member p keeps its defaults, and
  // the view shows blank text and zeros.
  if (!err && j.is_object() && j.contains("process")) {
    if (Error e = ReadProcess(j["process"], &p)) err = Errorf("member \"process\": %w", e);
  }
  if (!err) err = ReadMember(j, "group_members", &items);
  for (size_t i = 0; i < items.size() && !err; ++i) {
    GroupMember m;
    if (Error e = ReadGroupMember(items[i], &m)) err = Errorf("member \"group_members\": %w", e);
    // A member that failed to read is pushed too, but the loop then stops and the error return
    // below discards the list.
    members.push_back(std::move(m));
  }
  if (err) return Errorf("failed to parse response: %w", err);

  std::string out;
  out += FormatEscaped("ID         : %s\n", p.id);
  out += FormatEscaped("Kind       : %s\n", p.kind);
  out += FormatEscaped("Name       : %s\n", p.name);
  out += FormatEscaped("PID        : %d\n", p.pid);
  out += FormatEscaped("PGID       : %d\n", p.pgid);
  out += FormatEscaped("Started    : %s (uptime %s)\n", p.started_at, formatUptime(p.uptime_ms));
  if (!p.command.empty()) out += FormatEscaped("Command    : %s\n", p.command);
  if (!members.empty()) {
    out += "\nProcess group members:\n";
    // Heading and rows get the same two blanks in front, so the columns stay in line under the
    // section title.
    out += "  " + TableRow(kMemberColumns, {"PID", "STATE", "COMM"});
    for (const GroupMember& m : members) {
      out += "  " + TableRow(kMemberColumns, {std::to_string(m.pid), m.state, m.comm});
    }
  }
  return out;
}

Error showProcess(const Context& ctx, const std::string& ref, bool raw_json) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doGet(rctx, "/api/v1/processes/" + escapePathSegment(ref));
  cancel();
  if (!body) {
    // Only an error status is the daemon's refusal; anything else means it
    // could not be asked.
    if (!Is(body.error(), ErrAPIError()) && !Is(body.error(), ErrRequestFailed())) {
      return Errorf("%w: %w", ErrConnectionFailed(), body.error());
    }
    return Errorf("show process: %w", body.error());
  }
  // Raw output skips decoding, so it shows the daemon's answer as received, plus a line end.
  if (raw_json) {
    Out(*body + "\n");
    return {};
  }
  Result<std::string> text = renderProcessDetail(*body);
  if (!text) return text.error();
  Out(*text);
  return {};
}

std::unique_ptr<cli::Command> newListProcessesCommand() {
  auto cmd = std::make_unique<cli::Command>("list-processes", "List all tracked processes");
  cmd->long_help =
      "List all tracked processes.\n\nQueries the running huxd daemon for current process "
      "status.\n\nExamples:\n  huxctl list-processes\n  huxctl list-processes --json\n"
      "  huxctl list-processes --kind=service\n  huxctl list-processes --no-header";
  cmd->args = cli::ArbitraryArgs();
  cmd->Flags().Bool("json", 0, false, "Output raw JSON");
  cmd->Flags().String("kind", 0, "", "Filter by kind: service|timer|hook|other");
  cmd->Flags().Bool("no-header", 0, false, "Omit header line");
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) {
    const std::string kind = c.GetString("kind");
    // Chosen before the header is printed, so JSON output is not preceded by a heading, whatever
    // --no-header says.
    if (c.GetBool("json")) return listProcessesJSON(c.Context(), kind);
    // The header comes first, so a failed request leaves it above the error.
    if (!c.GetBool("no-header")) Out(processListHeader());
    return listProcesses(c.Context(), kind);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newShowProcessCommand() {
  auto cmd =
      std::make_unique<cli::Command>("show-process <pid|id>", "Show detailed process information");
  cmd->long_help =
      "Show detailed information about a tracked process.\n\nQueries the running huxd daemon for "
      "process details.\n\nExamples:\n  huxctl show-process 1234\n"
      "  huxctl show-process service:nginx\n  huxctl show-process 1234 --json";
  // Exactly one argument is required, which args[0] in the run callback relies on.
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().Bool("json", 0, false, "Output raw JSON");
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return showProcess(c.Context(), args[0], c.GetBool("json"));
  };
  return cmd;
}

}  // namespace hux::cmd
