/*
 * Implements the timer commands of the client: listing timers, showing one and triggering one.
 * Listing and showing have two sources. Without --live they read the files under timers.d in the
 * configuration directory and need no daemon; with --live they ask the daemon over HTTP and render
 * its JSON. Fetching and rendering are kept apart, so renderTimerList and renderTimerDetail take a
 * body and return text without printing it. Triggering goes to the daemon in every case. The
 * builders at the end pick the path from the flags.
 */
#include "cmd/timer_commands.h"

#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/paths.h"
#include "cmd/client_pending.h"
#include "cmd/dir_listing.h"
#include "cmd/huxd.h"
#include "cmd/json_fields.h"
#include "config/loader.h"
#include "timers/calendar.h"

namespace hux::cmd {

namespace {

using std::chrono::seconds;

// Limits each daemon request made in this file, so that a daemon which does not answer cannot hold
// the client indefinitely.
constexpr Duration kRequestTimeout = seconds(30);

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

std::string Joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

std::string DashIfEmpty(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// Picks one summary for the SCHEDULE column, in the order calendar, startup, interval. Only the
// first calendar expression is shown, and a zero delay counts as not set. A timer with both a
// startup and a trigger delay reads startup+ and the startup delay, without the interval. A timer
// with none of the three, for instance with only OnStoppedDelay, gives a dash.
std::string getTimerScheduleString(const config::TimerConfig& t) {
  if (!t.OnCalendar.empty()) return t.OnCalendar.front();
  if (t.OnStartupDelay > Duration::zero()) return "startup+" + FormatDuration(t.OnStartupDelay);
  if (t.OnTriggerDelay > Duration::zero()) return "interval " + FormatDuration(t.OnTriggerDelay);
  return "-";
}

Result<std::string> renderTimerList(std::string_view body) {
  // The table is built inside the callback and returned as a whole, so a body that fails to decode
  // gives an error and no partial table.
  Result<std::string> text = decodeWith<std::string>(body, [](const Json& list) {
    // The header and the rows must use the same widths. 18, 10, 20 and 20 put the columns at
    // offsets 0, 18, 28, 48 and 68 as long as no value passes its width.
    std::string out = Format("%-18s%-10s%-20s%-20s%s\n", "NAME", "STATUS", "LAST RUN",
                             "NEXT RUN", "LAST EXIT");
    for (const Json& t : jsonObjects(list, "timers")) {
      out += Format("%-18s%-10s%-20s%-20s%d\n", jsonString(t, "name"), jsonString(t, "status"),
                    DashIfEmpty(jsonString(t, "last_run")),
                    DashIfEmpty(jsonString(t, "next_trigger")), jsonInt(t, "last_exit_code"));
    }
    return out;
  });
  if (!text.ok()) return Errorf("failed to parse response: %w", text.error());
  return text;
}

Error listTimersLive(const Context& ctx) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body = doGet(rctx, "/api/v1/timers");
  // body already holds the answer, so the context can end here, ahead of the error check, and is
  // released whether or not the request worked.
  cancel();
  if (!body.ok()) return Errorf("list timers: %w", body.error());
  Result<std::string> text = renderTimerList(*body);
  if (!text.ok()) return text.error();
  printOut(*text);
  return Error();
}

Error listTimersStatic() {
  const std::string dir = TimersDir();
  Result<std::vector<std::string>> names = readDirNames(dir);
  // A missing directory means that no timers are configured: the header is still printed and the
  // command succeeds. Other errors, such as a lack of permission, are reported.
  if (!names.ok() && !IsErrno(names.error(), ENOENT)) {
    return Errorf("failed to read timers directory: %w", names.error());
  }
  printOut(Format("%-18s%-24s%s\n", "NAME", "FILE", "SCHEDULE"));
  if (!names.ok()) return Error();
  for (const std::string& name : *names) {
    if (!isYAMLFile(name)) continue;
    const std::string path = JoinPath(dir, name);
    Result<std::string> data = config::ReadUnitFile(path);
    if (!data.ok()) {
      // Flushing stdout first makes the warning appear after the rows already printed when both
      // streams go to the same terminal or file. The bad file is skipped and the listing goes on.
      std::fflush(stdout);
      std::fputs(Format("Warning: skipping unreadable timer %s: %v\n", name, data.error()).c_str(),
                 stderr);
      continue;
    }
    Result<config::TimerConfig> t = config::ParseTimerFile(*data, path, timers::ValidateCalendarExpr);
    if (!t.ok()) {
      std::fflush(stdout);
      std::fputs(Format("Warning: skipping malformed timer %s: %v\n", name, t.error()).c_str(),
                 stderr);
      continue;
    }
    printOut(Format("%-18s%-24s%s\n", t->Name, name, getTimerScheduleString(*t)));
  }
  return Error();
}

// Labels are padded so that values start at offset 18, the length of the longest label, Randomized
// Delay, with its colon and blank. Next Trigger and Last Run appear only when non-empty, and
// Randomized Delay only when above zero, in seconds: 90 prints as 90s.
Result<std::string> renderTimerDetail(std::string_view body) {
  Result<std::string> text = decodeWith<std::string>(body, [](const Json& d) {
    std::string out;
    out += Format("Name:             %s\n", jsonString(d, "name"));
    out += Format("Status:           %s\n", jsonString(d, "status"));
    out += Format("Schedule:         %s\n", jsonString(d, "schedule"));
    if (std::string s = jsonString(d, "next_trigger"); !s.empty())
      out += Format("Next Trigger:     %s\n", s);
    if (std::string s = jsonString(d, "last_run"); !s.empty())
      out += Format("Last Run:         %s\n", s);
    out += Format("Last Exit Code:   %d\n", jsonInt(d, "last_exit_code"));
    if (int64_t delay = jsonInt(d, "randomized_delay"); delay > 0)
      out += Format("Randomized Delay: %ds\n", delay);
    out += Format("Total Runs:       %d\n", jsonInt(d, "total_runs"));
    out += Format("Failed Runs:      %d\n", jsonInt(d, "failed_runs"));
    out += Format("Running:          %t\n", jsonBool(d, "running"));
    jsonObject(d, "environment");  // its type is checked with the rest
    return out;
  });
  if (!text.ok()) return Errorf("failed to parse response: %w", text.error());
  return text;
}

// Takes the detail and the environment from the same body, so one request serves both parts of the
// output. The two callers below differ only in the path they pass.
Error showTimerLiveRequest(const Context& ctx, const std::string& path) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body = doGet(rctx, path);
  cancel();
  if (!body.ok()) return Errorf("show timer: %w", body.error());
  Result<std::string> text = renderTimerDetail(*body);
  if (!text.ok()) return text.error();
  printOut(*text);
  Result<Json> detail = parseObject(*body);
  // env points into detail, which has to stay alive until the call below has finished. An absent
  // member and an explicit null both become a null pointer.
  const Json* env = detail->contains("environment") && !(*detail)["environment"].is_null()
                        ? &(*detail)["environment"]
                        : nullptr;
  printEnvironmentBreakdown(env);
  return Error();
}

Error showTimerLive(const Context& ctx, const std::string& name) {
  return showTimerLiveRequest(ctx, "/api/v1/timers/" + escapePathSegment(name));
}

// The name is escaped on its own before the query is added, so that the question mark written here
// still starts the query.
Error showTimerLiveWithEnv(const Context& ctx, const std::string& name) {
  return showTimerLiveRequest(ctx, "/api/v1/timers/" + escapePathSegment(name) + "?showEnv=true");
}

// Builds the text for a parsed timer file. Most optional settings are left out when empty or zero,
// while the name, command, source file and the three lines on concurrency and queueing are written
// whatever their value.
std::string renderTimerStaticInfo(const config::TimerConfig& t) {
  auto dur = [](Duration d) { return FormatDuration(d); };
  std::string out = Format("Name:          %s\n", t.Name);
  if (!t.Description.empty()) out += Format("Description:   %s\n", t.Description);
  // Schedule.
  if (!t.OnCalendar.empty()) out += Format("On Calendar:   %s\n", Joined(t.OnCalendar, ", "));
  if (t.OnStartupDelay > Duration::zero())
    out += Format("On Startup:    %s\n", dur(t.OnStartupDelay));
  if (t.OnTriggerDelay > Duration::zero())
    out += Format("On Trigger:    %s\n", dur(t.OnTriggerDelay));
  if (t.OnStoppedDelay > Duration::zero())
    out += Format("On Stopped:    %s\n", dur(t.OnStoppedDelay));
  // A fixed random delay takes precedence over a percentage, so at most one of the two lines
  // appears. The percentage is rounded to a whole number: 12.6 prints as 13%.
  if (t.RandomizedDelayDuration > Duration::zero()) {
    out += Format("Random Delay:  %s\n", dur(t.RandomizedDelayDuration));
  } else if (t.RandomizedDelayPercent > 0) {
    out += Format("Random Delay:  %.0f%%\n", t.RandomizedDelayPercent);
  }
  // Execution.
  out += Format("Command:       %s\n", t.Command);
  if (!t.Args.empty()) out += Format("Args:          %s\n", Joined(t.Args, " "));
  if (!t.WorkingDir.empty()) out += Format("Working Dir:   %s\n", t.WorkingDir);
  if (!t.User.empty()) out += Format("User:          %s\n", t.User);
  if (!t.Group.empty()) out += Format("Group:         %s\n", t.Group);
  if (t.RuntimeMax > Duration::zero()) out += Format("Runtime Max:   %s\n", dur(t.RuntimeMax));
  // Behaviour.
  out += Format("Concurrent:    %t\n", t.Concurrent);
  out += Format("Max Instances: %d\n", t.MaxInstances);
  out += Format("Queue Depth:   %d\n", t.QueueDepth);
  // Conditions.
  if (!t.PathExists.empty()) out += Format("Path Exists:   %s\n", Joined(t.PathExists, ", "));
  if (!t.PathNotExists.empty())
    out += Format("Path Not Exists: %s\n", Joined(t.PathNotExists, ", "));
  if (!t.FileNotEmpty.empty())
    out += Format("File Not Empty: %s\n", Joined(t.FileNotEmpty, ", "));
  if (!t.DirectoryNotEmpty.empty())
    out += Format("Dir Not Empty: %s\n", Joined(t.DirectoryNotEmpty, ", "));
  if (!t.Env.empty()) {
    out += "Environment:\n";
    for (const auto& [k, v] : t.Env) out += Format("  %s=%s\n", k, v);
  }
  out += Format("Source File:   %s\n", t.SourceFile);
  return out;
}

// Works from the file alone. Finding, reading and parsing each end the command with their own
// message on failure, unlike the listing, which warns and moves on to the next file.
Error showTimerStatic(const std::string& name) {
  Result<std::string> path = findConfigFile(TimersDir(), name);
  if (!path.ok()) return Errorf("find timer config: %w", path.error());
  Result<std::string> data = config::ReadUnitFile(*path);
  if (!data.ok()) return Errorf("failed to read timer file: %w", data.error());
  Result<config::TimerConfig> t =
      config::ParseTimerFile(*data, *path, timers::ValidateCalendarExpr);
  if (!t.ok()) return Errorf("failed to parse timer file: %w", t.error());
  printOut(renderTimerStaticInfo(*t));
  return Error();
}

Error triggerTimer(const Context& ctx, const std::string& name) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  Result<std::string> body =
      doPost(rctx, "/api/v1/timers/" + escapePathSegment(name) + "/trigger");
  cancel();
  if (!body.ok()) return Errorf("trigger timer request failed: %w", body.error());
  struct Answer {
    bool triggered = false;
    std::string timer;
  };
  Result<Answer> a = decodeWith<Answer>(*body, [](const Json& j) {
    return Answer{jsonBool(j, "triggered"), jsonString(j, "timer")};
  });
  if (!a.ok()) return Errorf("failed to parse response: %w", a.error());
  // The name printed is the one in the answer, not the argument. When triggered is false nothing
  // is printed and the command still succeeds.
  if (a->triggered) printSuccess(Format("Timer '%s' triggered", a->timer));
  return Error();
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
    // Without --live the file is shown and --show-env has no effect; the static text lists the
    // configured environment anyway.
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
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return triggerTimer(c.Context(), args[0]);
  };
  return cmd;
}

}  // namespace hux::cmd
