/*
 * Carries out the service commands and builds their command-line definitions. The live functions
 * fetch JSON from the daemon, decode it into ServiceSummary or ServiceDetail and print it; the
 * static ones read the unit files and need no daemon. The builders at the end declare arguments
 * and flags, and their run functions choose between the two sources. Text is collected in a string
 * and written after the last step that can fail, so a failed command leaves standard output empty.
 */
#include "cmd/services.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "cmd/client.h"
#include "cmd/commands.h"
#include "cmd/console.h"
#include "cmd/environment.h"
#include "cmd/huxd.h"
#include "cmd/json_decode.h"
#include "cmd/table.h"
#include "cmd/unit_files.h"
#include "config/loader.h"

namespace hux::cmd {

namespace {

// Writes by length, so the view needs no terminating NUL and a percent sign in the text is not
// taken for a format.
void Out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string ServicesDir() { return JoinPath(getConfigDir(), "services.d"); }

// NAME, STATUS, PID, UPTIME, then RESTARTS; offline NAME, FILE, then STATUS.
constexpr size_t kLiveColumns[] = {14, 12, 8, 12};
// Both arrays hold one width fewer than their rows have cells: the last cell ends the line and is
// not padded.
constexpr size_t kStaticColumns[] = {14, 24};

// The zeros matter: a member missing from the answer leaves its field as set here, and a pid of 0
// is later shown as a blank cell.
struct ServiceSummary {
  std::string name, status, uptime;
  int64_t pid = 0, restarts = 0;
};

struct ServiceDetail {
  std::string name, status, uptime, start_time, ready_time, notify_type;
  int64_t pid = 0, restarts = 0;
  std::optional<EnvironmentBreakdown> environment;
};

// The braced list is built before the loop starts, so all five members are read even when the
// first one fails. The loop then reports the first error in the order listed, not in the order of
// the JSON text.
Error ReadSummary(const Json& j, ServiceSummary* s) {
  if (Error e = ExpectObject(j, "service")) return e;
  for (Error e : {ReadMember(j, "name", &s->name), ReadMember(j, "status", &s->status),
                  ReadMember(j, "pid", &s->pid), ReadMember(j, "uptime", &s->uptime),
                  ReadMember(j, "restarts", &s->restarts)}) {
    if (e) return e;
  }
  return {};
}

// Decodes strictly within records but leniently around them. A missing or null "services" is an
// empty list, while a value of another type is an error. One bad record, such as {"pid":"1"},
// fails the whole list, so the caller never prints a partial table.
Result<std::vector<ServiceSummary>> DecodeServiceList(std::string_view body) {
  Json j;
  if (Error e = ParseJSON(body, &j)) return e;
  if (Error e = ExpectObject(j, "service list")) return e;
  std::vector<ServiceSummary> out;
  // ExpectObject can let through a value that is not an object; it is treated as an empty list
  // here, before find is used on it.
  if (!j.is_object()) return out;
  auto it = j.find("services");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return NewError("member \"services\": expected a list");
  for (const Json& item : *it) {
    ServiceSummary s;
    if (Error e = ReadSummary(item, &s)) return Errorf("member \"services\": %w", e);
    out.push_back(std::move(s));
  }
  return out;
}

Result<ServiceDetail> DecodeServiceDetail(std::string_view body) {
  Json j;
  if (Error e = ParseJSON(body, &j)) return e;
  if (Error e = ExpectObject(j, "service detail")) return e;
  ServiceDetail d;
  for (Error e :
       {ReadMember(j, "name", &d.name), ReadMember(j, "status", &d.status),
        ReadMember(j, "pid", &d.pid), ReadMember(j, "uptime", &d.uptime),
        ReadMember(j, "restarts", &d.restarts), ReadMember(j, "start_time", &d.start_time),
        ReadMember(j, "ready_time", &d.ready_time), ReadMember(j, "notify_type", &d.notify_type),
        ReadEnvironment(j, &d.environment)}) {
    if (e) return e;
  }
  return d;
}

}  // namespace

Error listServicesLive(const Context& ctx) {
  // The body is a string of its own by the time doGet returns, so the request context is cancelled
  // at once, ahead of the error check, and no return path can skip it.
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doGet(rctx, "/api/v1/services");
  cancel();
  if (!body) return Errorf("list services: %w", body.error());
  Result<std::vector<ServiceSummary>> list = DecodeServiceList(*body);
  if (!list) return Errorf("failed to parse response: %w", list.error());
  std::string out = TableRow(kLiveColumns, {"NAME", "STATUS", "PID", "UPTIME", "RESTARTS"});
  for (const ServiceSummary& s : *list) {
    // A service without a process has pid 0 and gets an empty cell, not a "0"; a missing uptime
    // becomes "-". The restart count is shown even when it is 0.
    out += TableRow(kLiveColumns, {s.name, s.status, s.pid > 0 ? std::to_string(s.pid) : "",
                                   s.uptime.empty() ? "-" : s.uptime, std::to_string(s.restarts)});
  }
  Out(out);
  return {};
}

// Works from directory names alone and opens no unit file, so a broken one is still listed. A
// services.d that does not exist counts as having no services: the header is printed and the call
// succeeds. Other failures, such as services.d being a regular file, are errors.
Error listServicesStatic() {
  const std::string header = TableRow(kStaticColumns, {"NAME", "FILE", "STATUS"});
  Result<std::vector<std::string>> names = listDirNames(ServicesDir());
  if (!names) {
    if (IsErrno(names.error(), ENOENT)) {
      Out(header);
      return {};
    }
    return Errorf("failed to read services directory: %w", names.error());
  }
  std::string out = header;
  for (const std::string& n : *names) {
    if (!isYAMLFile(n)) continue;
    // The name is cut at the last dot only: "a.b.yml" is listed as "a.b", with the full file name
    // in the next column.
    out += TableRow(kStaticColumns, {std::string_view(n).substr(0, n.rfind('.')), n, "configured"});
  }
  Out(out);
  return {};
}

// Escaping keeps the name within one path segment: "a/b" is sent as a%2Fb and cannot select
// another route.
Error showServiceLive(const Context& ctx, const std::string& name) {
  return showServiceLiveAtURL(ctx, "/api/v1/services/" + escapePathSegment(name));
}

Error showServiceLiveWithEnvironment(const Context& ctx, const std::string& name) {
  return showServiceLiveAtURL(ctx, "/api/v1/services/" + escapePathSegment(name) + "?showEnv=true");
}

// Sends path as it stands, so the caller must have escaped the name already; escaping here would
// also spoil the query part.
Error showServiceLiveAtURL(const Context& ctx, const std::string& path) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doGet(rctx, path);
  cancel();
  if (!body) return Errorf("show service: %w", body.error());
  Result<ServiceDetail> d = DecodeServiceDetail(*body);
  if (!d) return Errorf("failed to parse response: %w", d.error());
  std::string out =
      FormatEscaped("Name:        %s\n", d->name) + FormatEscaped("Status:      %s\n", d->status);
  // Lines for pid, uptime and the two times appear only when there is a value. Name, Status,
  // Restarts and Notify Type are printed even when empty or 0, so they can be relied on to be
  // there.
  if (d->pid > 0) out += FormatEscaped("PID:         %d\n", d->pid);
  if (!d->uptime.empty()) out += FormatEscaped("Uptime:      %s\n", d->uptime);
  out += FormatEscaped("Restarts:    %d\n", d->restarts);
  if (!d->start_time.empty()) out += FormatEscaped("Start Time:  %s\n", d->start_time);
  if (!d->ready_time.empty()) out += FormatEscaped("Ready Time:  %s\n", d->ready_time);
  out += FormatEscaped("Notify Type: %s\n", d->notify_type);
  Out(out);
  // Prints its own sections, so it has to come after Out or the environment would stand above the
  // service it belongs to.
  printEnvironmentBreakdown(d->environment);
  return {};
}

// Finds, reads and parses the file in turn; each step wraps its error in its own words, so the
// message tells which one failed.
Error showServiceStatic(const std::string& name) {
  Result<std::string> path = findConfigFile(ServicesDir(), name);
  if (!path) return Errorf("find service config: %w", path.error());
  Result<std::string> data = config::ReadUnitFile(*path);
  if (!data) return Errorf("failed to read service file: %w", data.error());
  Result<config::ServiceConfig> sc = config::ParseServiceFile(*data, *path);
  if (!sc) return Errorf("failed to parse service file: %w", sc.error());
  const config::ServiceConfig& c = *sc;
  std::string out = FormatEscaped("Name:          %s\n", c.Name);
  if (!c.Description.empty()) out += FormatEscaped("Description:   %s\n", c.Description);
  out += FormatEscaped("Command:       %s\n", c.Command);
  if (!c.Args.empty()) {
    std::string args;
    // Arguments are joined by single blanks without quoting: "-c" and "exec sleep 100" print as
    // "-c exec sleep 100", so the line does not show where one argument ends.
    for (size_t i = 0; i < c.Args.size(); ++i) args += (i ? " " : "") + c.Args[i];
    out += FormatEscaped("Args:          %s\n", args);
  }
  if (!c.WorkingDir.empty()) out += FormatEscaped("Working Dir:   %s\n", c.WorkingDir);
  if (!c.User.empty()) out += FormatEscaped("User:          %s\n", c.User);
  if (!c.Group.empty()) out += FormatEscaped("Group:         %s\n", c.Group);
  out += FormatEscaped("Restart:       %s\n", c.Restart);
  out += FormatEscaped("Start Timeout: %s\n", FormatDuration(c.StartTimeout));
  out += FormatEscaped("Stop Timeout:  %s\n", FormatDuration(c.StopTimeout));
  out += FormatEscaped("Notify Type:   %s\n", c.NotifyType);
  if (c.WatchdogTimeout > Duration::zero()) {
    out += FormatEscaped("Watchdog:      %s\n", FormatDuration(c.WatchdogTimeout));
  }
  // The formatted text is tested rather than c.Env, because the formatter can leave entries out;
  // the heading then never stands over an empty section.
  if (const std::string env = FormatEnvEntries(c.Env); !env.empty()) {
    out += "Environment:\n" + env;
  }
  out += FormatEscaped("Source File:   %s\n", c.SourceFile);
  Out(out);
  return {};
}

Error serviceAction(const Context& ctx, const std::string& name, const std::string& action) {
  auto [rctx, cancel] = requestContext(ctx);
  // Name and action are escaped separately, so the slash between them stays a separator.
  Result<std::string> body = doPost(
      rctx, Format("/api/v1/services/%s/%s", escapePathSegment(name), escapePathSegment(action)));
  cancel();
  if (!body) return Errorf("service %s: %w", action, body.error());
  Json j;
  std::string message;
  bool success = false;
  // Each step runs only while e is still empty, so the first failure passes through to the single
  // return below with the shared prefix.
  Error e = ParseJSON(*body, &j);
  if (!e) e = ExpectObject(j, "action result");
  if (!e) e = ReadMember(j, "success", &success);
  if (!e) e = ReadMember(j, "message", &message);
  if (e) return Errorf("failed to parse response: %w", e);
  printSuccess(message);
  return {};
}

namespace {

constexpr const char* kLiveUsage = "Query huxd for runtime status";

// Builds the commands that differ only in their action word. The run function keeps the action
// pointer, not a copy of the text, so callers must pass a string that outlives the command; the
// three below pass literals.
std::unique_ptr<cli::Command> NewActionCommand(const char* action, const char* use,
                                               const char* short_help, const char* long_help) {
  auto c = std::make_unique<cli::Command>(use, short_help);
  c->long_help = long_help;
  c->args = cli::ExactArgs(1);
  c->run = [action](cli::Command& cmd, const std::vector<std::string>& args) {
    return serviceAction(cmd.Context(), args[0], action);
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> newListServicesCommand() {
  auto c = std::make_unique<cli::Command>("list-services", "List all configured services");
  c->long_help =
      "List all configured services.\n\nShows services from the configuration directory. Use "
      "--live to query\nthe running huxd daemon for current status.\n\nExamples:\n  huxctl "
      "list-services\n  huxctl list-services --live";
  // Extra words are accepted, and the run function ignores them.
  c->args = cli::ArbitraryArgs();
  c->Flags().Bool("live", 0, false, kLiveUsage);
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    if (cmd.GetBool("live")) return listServicesLive(cmd.Context());
    return listServicesStatic();
  };
  return c;
}

std::unique_ptr<cli::Command> newShowServiceCommand() {
  auto c =
      std::make_unique<cli::Command>("show-service <name>", "Show detailed service information");
  c->long_help =
      "Show detailed information about a specific service.\n\nDisplays service configuration "
      "and optionally runtime status.\n\nExamples:\n  huxctl show-service myservice\n  huxctl "
      "show-service myservice --live\n  huxctl show-service myservice --live --show-env";
  c->args = cli::ExactArgs(1);
  c->Flags().Bool("live", 0, false, kLiveUsage);
  c->Flags().Bool("show-env", 0, false, "Display environment variables");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    // Without --live the unit file is shown and --show-env has no effect, since the breakdown
    // comes from the daemon.
    if (!cmd.GetBool("live")) return showServiceStatic(args[0]);
    if (cmd.GetBool("show-env")) return showServiceLiveWithEnvironment(cmd.Context(), args[0]);
    return showServiceLive(cmd.Context(), args[0]);
  };
  return c;
}

std::unique_ptr<cli::Command> newStartCommand() {
  return NewActionCommand("start", "start <name>", "Start a service",
                          "Start a service by name.\n\nThe service must be configured in the "
                          "services.d directory.\n\nExamples:\n  huxctl start myservice");
}

std::unique_ptr<cli::Command> newStopCommand() {
  return NewActionCommand("stop", "stop <name>", "Stop a service",
                          "Stop a running service by name.\n\nExamples:\n  huxctl stop myservice");
}

// Restart is one request like the others; the client does not send a stop and a start of its own.
std::unique_ptr<cli::Command> newRestartCommand() {
  return NewActionCommand("restart", "restart <name>", "Restart a service",
                          "Restart a running service by name.\n\nStops the service if running, "
                          "then starts it again.\n\nExamples:\n  huxctl restart myservice");
}

}  // namespace hux::cmd
