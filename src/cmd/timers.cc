/*
 * Backs list-timers, show-timer and trigger-timer. Static output comes from the files under
 * timers.d, live output from the daemon's JSON. A listing or detail answer is first decoded in
 * full into TimerSummary or TimerDetail records and only then rendered, so a bad member yields an
 * error and no partial output. A live operation opens a request context, calls the daemon and
 * cancels the context before it looks at the result. The builders at the end choose between the
 * static and live functions from the flags.
 */
#include "cmd/timers.h"

#include <cerrno>
#include <cstdio>
#include <optional>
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
#include "timers/calendar.h"

namespace hux::cmd {

namespace {

// Writes by length, so a NUL byte inside the text does not cut it short.
void Out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Flushes stdout first so that a warning lands after the rows printed before it when both streams
// share a terminal or file. The line has to bring its own newline.
void Warn(const std::string& line) {
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

constexpr const char* kListLong =
    "List all configured timers.\n\nShows timers from the configuration directory. Use --live to "
    "query\nthe running huxd daemon for current status.\n\nExamples:\n  huxctl list-timers\n"
    "  huxctl list-timers --live";
constexpr const char* kShowLong =
    "Show detailed information about a specific timer.\n\nDisplays timer configuration and "
    "optionally runtime status.\n\nExamples:\n  huxctl show-timer mytimer\n"
    "  huxctl show-timer mytimer --live\n  huxctl show-timer mytimer --live --show-env";
constexpr const char* kTriggerLong =
    "Manually trigger a timer to run immediately.\n\nExamples:\n  huxctl trigger-timer mytimer";

std::string TimersDir() { return JoinPath(getConfigDir(), "timers.d"); }

// NAME, STATUS, LAST RUN, NEXT RUN, then LAST EXIT; offline NAME, FILE, then
// SCHEDULE.
constexpr size_t kLiveColumns[] = {18, 10, 20, 20};
// Each list has one width fewer than its rows have cells, which leaves the last cell unpadded.
// With shorter values FILE starts at offset 18 and SCHEDULE at 42; a name of 18 characters or more
// is followed by one blank and moves the rest of its row right.
constexpr size_t kStaticColumns[] = {18, 24};

std::string Joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// An empty cell would come out as blanks alone, and a tool that splits the row on blanks would
// then count one field too few.
std::string DashIfEmpty(const std::string& s) { return s.empty() ? "-" : s; }

struct TimerSummary {
  std::string name, status, next_trigger, last_run;
  int64_t last_exit_code = 0;
};

// Holds one decoded answer for show-timer. The numbers and the flag have initial values, so a
// member that its reader leaves untouched still prints as zero or false; environment stays
// disengaged unless ReadEnvironment sets it.
struct TimerDetail {
  std::string name, status, schedule, next_trigger, last_run;
  int64_t last_exit_code = 0, randomized_delay = 0, total_runs = 0, failed_runs = 0;
  bool running = false;
  std::optional<EnvironmentBreakdown> environment;
};

// Fills *t member by member, so after an error it may be partly written and has to be dropped, as
// DecodeTimerList does. All five reads run before the first error is returned.
Error ReadSummary(const Json& j, TimerSummary* t) {
  if (Error e = ExpectObject(j, "timer")) return e;
  for (Error e :
       {ReadMember(j, "name", &t->name), ReadMember(j, "status", &t->status),
        ReadMember(j, "next_trigger", &t->next_trigger), ReadMember(j, "last_run", &t->last_run),
        ReadMember(j, "last_exit_code", &t->last_exit_code)}) {
    if (e) return e;
  }
  return {};
}

Result<std::vector<TimerSummary>> DecodeTimerList(std::string_view body) {
  Json j;
  std::vector<Json> items;
  // A braced list is evaluated left to right, so j is parsed before ExpectObject and ReadMember
  // look at it. Those two run even when parsing has failed; the parse error still wins because it
  // comes first.
  for (Error e :
       {ParseJSON(body, &j), ExpectObject(j, "timer list"), ReadMember(j, "timers", &items)}) {
    if (e) return e;
  }
  std::vector<TimerSummary> out;
  for (const Json& item : items) {
    TimerSummary t;
    // One bad timer fails the whole list instead of silently losing a row, and the added text
    // names the member that held it.
    if (Error e = ReadSummary(item, &t)) return Errorf("member \"timers\": %w", e);
    out.push_back(std::move(t));
  }
  return out;
}

// Serves both renderTimerDetail and showTimerLiveRequest, so the two accept the same answers. The
// parse and object tests return early here, before any member is read.
Result<TimerDetail> DecodeTimerDetail(std::string_view body) {
  Json j;
  if (Error e = ParseJSON(body, &j)) return e;
  if (Error e = ExpectObject(j, "timer detail")) return e;
  TimerDetail d;
  for (Error e :
       {ReadMember(j, "name", &d.name), ReadMember(j, "status", &d.status),
        ReadMember(j, "schedule", &d.schedule), ReadMember(j, "next_trigger", &d.next_trigger),
        ReadMember(j, "last_run", &d.last_run), ReadMember(j, "last_exit_code", &d.last_exit_code),
        ReadMember(j, "randomized_delay", &d.randomized_delay),
        ReadMember(j, "total_runs", &d.total_runs), ReadMember(j, "failed_runs", &d.failed_runs),
        ReadMember(j, "running", &d.running), ReadEnvironment(j, &d.environment)}) {
    if (e) return e;
  }
  return d;
}

// Leaves out the environment, which showTimerLiveRequest prints after this text. The labels are
// padded so that values start at offset 18; a randomized delay is given in seconds, so 90 prints
// as 90s, and zero drops the line.
std::string RenderDetail(const TimerDetail& d) {
  std::string out;
  out += FormatEscaped("Name:             %s\n", d.name);
  out += FormatEscaped("Status:           %s\n", d.status);
  out += FormatEscaped("Schedule:         %s\n", d.schedule);
  if (!d.next_trigger.empty()) out += FormatEscaped("Next Trigger:     %s\n", d.next_trigger);
  if (!d.last_run.empty()) out += FormatEscaped("Last Run:         %s\n", d.last_run);
  out += FormatEscaped("Last Exit Code:   %d\n", d.last_exit_code);
  if (d.randomized_delay > 0) out += FormatEscaped("Randomized Delay: %ds\n", d.randomized_delay);
  out += FormatEscaped("Total Runs:       %d\n", d.total_runs);
  out += FormatEscaped("Failed Runs:      %d\n", d.failed_runs);
  out += FormatEscaped("Running:          %t\n", d.running);
  return out;
}

}  // namespace

// Condenses a schedule to one cell of the static table. The tests run in order of precedence: the
// first calendar expression, then the startup delay, then the trigger delay. With two calendar
// expressions the second is not shown, and a timer that has none of these settings gives a dash.
std::string getTimerScheduleString(const config::TimerConfig& t) {
  if (!t.OnCalendar.empty()) return t.OnCalendar.front();
  if (t.OnStartupDelay > Duration::zero()) return "startup+" + FormatDuration(t.OnStartupDelay);
  if (t.OnTriggerDelay > Duration::zero()) return "interval " + FormatDuration(t.OnTriggerDelay);
  return "-";
}

Result<std::string> renderTimerList(std::string_view body) {
  Result<std::vector<TimerSummary>> list = DecodeTimerList(body);
  if (!list) return Errorf("failed to parse response: %w", list.error());
  std::string out = TableRow(kLiveColumns, {"NAME", "STATUS", "LAST RUN", "NEXT RUN", "LAST EXIT"});
  for (const TimerSummary& t : *list) {
    out += TableRow(kLiveColumns, {t.name, t.status, DashIfEmpty(t.last_run),
                                   DashIfEmpty(t.next_trigger), std::to_string(t.last_exit_code)});
  }
  return out;
}

Error listTimersLive(const Context& ctx) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doGet(rctx, "/api/v1/timers");
  // The answer is already held in body, so the context can be cancelled before the error check and
  // no return path skips it.
  cancel();
  if (!body.ok()) return Errorf("list timers: %w", body.error());
  Result<std::string> text = renderTimerList(*body);
  if (!text.ok()) return text.error();
  Out(*text);
  return Error();
}

Error listTimersStatic() {
  const std::string dir = TimersDir();
  Result<std::vector<std::string>> names = listDirNames(dir);
  // ENOENT is let through: without a timers.d directory there are no timers to list, so the header
  // is printed and the command succeeds.
  if (!names.ok() && !IsErrno(names.error(), ENOENT)) {
    return Errorf("failed to read timers directory: %w", names.error());
  }
  Out(TableRow(kStaticColumns, {"NAME", "FILE", "SCHEDULE"}));
  if (!names.ok()) return Error();
  for (const std::string& name : *names) {
    // A name that isYAMLFile rejects is passed over silently, while an accepted file that cannot
    // be read or parsed gets a warning and the listing goes on.
    if (!isYAMLFile(name)) continue;
    const std::string path = JoinPath(dir, name);
    Result<std::string> data = config::ReadUnitFile(path);
    if (!data.ok()) {
      Warn(FormatEscaped("Warning: skipping unreadable timer %s: %v\n", name, data.error()));
      continue;
    }
    Result<config::TimerConfig> t =
        config::ParseTimerFile(*data, path, timers::ValidateCalendarExpr);
    if (!t.ok()) {
      Warn(FormatEscaped("Warning: skipping malformed timer %s: %v\n", name, t.error()));
      continue;
    }
    Out(TableRow(kStaticColumns, {t->Name, name, getTimerScheduleString(*t)}));
  }
  return Error();
}

Result<std::string> renderTimerDetail(std::string_view body) {
  Result<TimerDetail> d = DecodeTimerDetail(body);
  if (!d) return Errorf("failed to parse response: %w", d.error());
  return RenderDetail(*d);
}

// Decodes once and uses the record twice, for the detail text and for the environment after it.
// Nothing is printed until the whole answer has been decoded, a malformed environment included.
Error showTimerLiveRequest(const Context& ctx, const std::string& path) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doGet(rctx, path);
  cancel();
  if (!body) return Errorf("show timer: %w", body.error());
  Result<TimerDetail> d = DecodeTimerDetail(*body);
  if (!d) return Errorf("failed to parse response: %w", d.error());
  Out(RenderDetail(*d));
  printEnvironmentBreakdown(d->environment);
  return {};
}

Error showTimerLive(const Context& ctx, const std::string& name) {
  return showTimerLiveRequest(ctx, "/api/v1/timers/" + escapePathSegment(name));
}

// Only the name is escaped, so the question mark added after it still starts the query.
Error showTimerLiveWithEnv(const Context& ctx, const std::string& name) {
  return showTimerLiveRequest(ctx, "/api/v1/timers/" + escapePathSegment(name) + "?showEnv=true");
}

// Lists the settings of a parsed file in groups, leaving out most optional ones when they are
// empty or zero. Values line up at offset 15, except after Path Not Exists and File Not Empty,
// whose labels are longer.
std::string renderTimerStaticInfo(const config::TimerConfig& t) {
  auto dur = [](Duration d) { return FormatDuration(d); };
  std::string out = FormatEscaped("Name:          %s\n", t.Name);
  if (!t.Description.empty()) out += FormatEscaped("Description:   %s\n", t.Description);
  // Schedule.
  if (!t.OnCalendar.empty())
    out += FormatEscaped("On Calendar:   %s\n", Joined(t.OnCalendar, ", "));
  if (t.OnStartupDelay > Duration::zero())
    out += FormatEscaped("On Startup:    %s\n", dur(t.OnStartupDelay));
  if (t.OnTriggerDelay > Duration::zero())
    out += FormatEscaped("On Trigger:    %s\n", dur(t.OnTriggerDelay));
  if (t.OnStoppedDelay > Duration::zero())
    out += FormatEscaped("On Stopped:    %s\n", dur(t.OnStoppedDelay));
  // The fixed duration wins when both are set, so at most one Random Delay line appears. A
  // percentage is rounded for display: 12.6 prints as 13%.
  if (t.RandomizedDelayDuration > Duration::zero()) {
    out += FormatEscaped("Random Delay:  %s\n", dur(t.RandomizedDelayDuration));
  } else if (t.RandomizedDelayPercent > 0) {
    out += FormatEscaped("Random Delay:  %.0f%%\n", t.RandomizedDelayPercent);
  }
  // Execution.
  out += FormatEscaped("Command:       %s\n", t.Command);
  if (!t.Args.empty()) out += FormatEscaped("Args:          %s\n", Joined(t.Args, " "));
  if (!t.WorkingDir.empty()) out += FormatEscaped("Working Dir:   %s\n", t.WorkingDir);
  if (!t.User.empty()) out += FormatEscaped("User:          %s\n", t.User);
  if (!t.Group.empty()) out += FormatEscaped("Group:         %s\n", t.Group);
  if (t.RuntimeMax > Duration::zero())
    out += FormatEscaped("Runtime Max:   %s\n", dur(t.RuntimeMax));
  // Behaviour.
  out += FormatEscaped("Concurrent:    %t\n", t.Concurrent);
  out += FormatEscaped("Max Instances: %d\n", t.MaxInstances);
  out += FormatEscaped("Queue Depth:   %d\n", t.QueueDepth);
  // Conditions.
  if (!t.PathExists.empty())
    out += FormatEscaped("Path Exists:   %s\n", Joined(t.PathExists, ", "));
  if (!t.PathNotExists.empty())
    out += FormatEscaped("Path Not Exists: %s\n", Joined(t.PathNotExists, ", "));
  if (!t.FileNotEmpty.empty())
    out += FormatEscaped("File Not Empty: %s\n", Joined(t.FileNotEmpty, ", "));
  if (!t.DirectoryNotEmpty.empty())
    out += FormatEscaped("Dir Not Empty: %s\n", Joined(t.DirectoryNotEmpty, ", "));
  // The test is on the formatted text, not on t.Env, so the heading appears only when there is
  // something to put under it.
  if (const std::string env = FormatEnvEntries(t.Env); !env.empty()) {
    out += "Environment:\n" + env;
  }
  out += FormatEscaped("Source File:   %s\n", t.SourceFile);
  return out;
}

// Unlike the listing, a file that cannot be found, read or parsed ends the command here, with a
// message that tells the three steps apart.
Error showTimerStatic(const std::string& name) {
  Result<std::string> path = findConfigFile(TimersDir(), name);
  if (!path.ok()) return Errorf("find timer config: %w", path.error());
  Result<std::string> data = config::ReadUnitFile(*path);
  if (!data.ok()) return Errorf("failed to read timer file: %w", data.error());
  Result<config::TimerConfig> t =
      config::ParseTimerFile(*data, *path, timers::ValidateCalendarExpr);
  if (!t.ok()) return Errorf("failed to parse timer file: %w", t.error());
  Out(renderTimerStaticInfo(*t));
  return Error();
}

Error triggerTimer(const Context& ctx, const std::string& name) {
  auto [rctx, cancel] = requestContext(ctx);
  Result<std::string> body = doPost(rctx, "/api/v1/timers/" + escapePathSegment(name) + "/trigger");
  cancel();
  if (!body.ok()) return Errorf("trigger timer request failed: %w", body.error());
  Json j;
  bool triggered = false;
  std::string timer;
  for (Error e : {ParseJSON(*body, &j), ExpectObject(j, "trigger result"),
                  ReadMember(j, "triggered", &triggered), ReadMember(j, "timer", &timer)}) {
    if (e) return Errorf("failed to parse response: %w", e);
  }
  // Prints the timer name from the answer instead of the argument. When triggered is false the
  // command prints nothing and still returns success.
  if (triggered) printSuccess(Format("Timer '%s' triggered", timer));
  return {};
}

std::unique_ptr<cli::Command> newListTimersCommand() {
  auto cmd = std::make_unique<cli::Command>("list-timers", "List all configured timers");
  cmd->long_help = kListLong;
  cmd->args = cli::ArbitraryArgs();
  cmd->Flags().Bool("live", 0, false, "Query huxd for runtime status");
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) {
    return c.GetBool("live") ? listTimersLive(c.Context()) : listTimersStatic();
  };
  return cmd;
}

std::unique_ptr<cli::Command> newShowTimerCommand() {
  auto cmd = std::make_unique<cli::Command>("show-timer <name>", "Show detailed timer information");
  cmd->long_help = kShowLong;
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().Bool("live", 0, false, "Query huxd for runtime status");
  cmd->Flags().Bool("show-env", 0, false, "Display environment variables");
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    // --show-env is looked at only after --live, so on its own it changes nothing and the file is
    // shown.
    if (!c.GetBool("live")) return showTimerStatic(args[0]);
    return c.GetBool("show-env") ? showTimerLiveWithEnv(c.Context(), args[0])
                                 : showTimerLive(c.Context(), args[0]);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newTriggerTimerCommand() {
  auto cmd = std::make_unique<cli::Command>("trigger-timer <name>", "Manually trigger a timer");
  cmd->long_help = kTriggerLong;
  cmd->args = cli::ExactArgs(1);
  // ExactArgs(1) above is what makes args[0] valid here; a looser rule would need a length test
  // first.
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return triggerTimer(c.Context(), args[0]);
  };
  return cmd;
}

}  // namespace hux::cmd
