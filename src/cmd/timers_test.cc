/*
 * Checks the exact text and errors of the timer commands at three levels. The offline tests run a
 * command against unit files in a temporary directory, handed over through the process-wide
 * configDir. The render tests pass literal JSON or a TimerConfig straight to the functions that
 * build the text, with no daemon or files. The live tests run whole huxctl command lines that
 * reach a fake HTTP server over the socket named in HUX_SOCKET. Successful output is mostly
 * compared character for character, so a changed column width or blank fails here. Both configDir
 * and HUX_SOCKET are shared state, so these tests must not run concurrently in one process.
 */
#include "cmd/timers.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/errors.h"
#include "cmd/huxctl_for_test.h"
#include "cmd/huxd.h"
#include "config/loader.h"
#include "support/capture_fd.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "timers/calendar.h"

namespace hux::cmd {
namespace {

using hux::testing::CaptureStderr;
using hux::testing::TempDir;
using hux::testing::WithFd;

// Both name and schedule are pasted into the YAML unquoted, so callers pass text that is valid
// there, such as a flow mapping for the schedule. The text in extra starts on a fresh line after
// exec; a further key of spec needs two leading blanks in it.
std::string TimerFile(const std::string& name, const std::string& schedule,
                      const std::string& extra = "") {
  return "apiVersion: v1\nkind: Timer\nmetadata: {name: " + name +
         "}\nspec:\n  schedule: " + schedule + "\n  exec: {command: /bin/true}\n" + extra;
}

// Runs f with the configuration directory set to dir; returns stdout and
// stores stderr and the error.
struct Captured {
  std::string out, err;
  Error result;
};
template <class F>
Captured InConfigDir(const std::string& dir, F f) {
  Captured r;
  configDir = dir;
  // The stderr capture sits inside the stdout capture, so a single call of f fills all three
  // fields, and text printed to the wrong stream shows up in the wrong field.
  r.out = WithFd(1, "", [&] { r.err = CaptureStderr([&] { r.result = f(); }); });
  // The setting is emptied, not restored to its former value, so the next test does not inherit a
  // directory that is about to be deleted.
  configDir.clear();
  return r;
}

TEST(TimerCommands, OfflineListSkipsBadFilesAndShowsSchedules) {
  TempDir dir;
  // Two expressions, of which the column shows just the first, "daily".
  dir.Write("timers.d/a.yaml", TimerFile("nightly", "{onCalendar: [daily, hourly]}"));
  dir.Write("timers.d/b.yml", TimerFile("boot", "{onStartupDelay: 90s}"));
  dir.Write("timers.d/c.YAML", TimerFile("poll-every-five-minutes", "{onTriggerDelay: 5m}"));
  dir.Write("timers.d/d.yaml", TimerFile("broken", "{onCalendar: [not-a-calendar]}"));
  // A delay after stopping has no form in the SCHEDULE column, so this valid timer is listed with
  // "-".
  dir.Write("timers.d/e.yaml", TimerFile("after", "{onStoppedDelay: 1m}"));
  // A directory passes the check on the extension and fails only when it is read, which gives the
  // "unreadable" warning instead of the "malformed" one.
  dir.Mkdir("timers.d/f.yaml");
  // Dropped for its extension without a warning; the exact comparison of stderr below would catch
  // one.
  dir.Write("timers.d/notes.txt", "not a timer");

  Captured r = InConfigDir(dir.path(), [] { return listTimersStatic(); });
  ASSERT_FALSE(r.result) << r.result.Text();
  // The NAME column is the timer's own name, padded but never cut, and a
  // blank after it when it fills or passes the column.
  EXPECT_EQ(r.out,
            "NAME              FILE                    SCHEDULE\n"
            "nightly           a.yaml                  daily\n"
            "boot              b.yml                   startup+1m30s\n"
            "poll-every-five-minutes c.YAML                  interval 5m0s\n"
            "after             e.yaml                  -\n");
  // The expected warnings are built by making the same parse and read calls on the same paths, so
  // the test pins the text around the errors and not the wording of the parser or the system. The
  // warnings come in name order, d.yaml before f.yaml, and neither bad file fails the command.
  const std::string d_path = dir / "timers.d/d.yaml";
  Result<config::TimerConfig> bad = config::ParseTimerFile(
      TimerFile("broken", "{onCalendar: [not-a-calendar]}"), d_path, timers::ValidateCalendarExpr);
  ASSERT_FALSE(bad.ok());
  Result<std::string> dir_read = config::ReadUnitFile(dir / "timers.d/f.yaml");
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(r.err, "Warning: skipping malformed timer d.yaml: " + bad.error().Text() + "\n" +
                       "Warning: skipping unreadable timer f.yaml: " + dir_read.error().Text() +
                       "\n");
}

TEST(TimerCommands, OfflineListWithoutDirectory) {
  TempDir dir;
  // There is no timers.d yet, which counts as having no timers: the header alone and success.
  Captured r = InConfigDir(dir.path(), [] { return listTimersStatic(); });
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.out, "NAME              FILE                    SCHEDULE\n");

  // A timers.d that is not a directory is an error, and nothing is printed.
  dir.Write("timers.d", "");
  r = InConfigDir(dir.path(), [] { return listTimersStatic(); });
  EXPECT_TRUE(r.result.Text().starts_with("failed to read timers directory: ")) << r.result.Text();
  // The errno must survive the "failed to read timers directory" wrapping, so that callers can
  // still tell the causes apart.
  EXPECT_TRUE(IsErrno(r.result, ENOTDIR));
  EXPECT_EQ(r.out, "");
}

TEST(TimerCommands, OfflineDetailOfEveryField) {
  TempDir dir;
  // The env keys are written as TARGET, MODE, HUX_TOKEN and expected back as MODE, TARGET: sorted,
  // with the token left out entirely. The path conditions appear both as a list and as a single
  // string, and both forms must parse.
  const std::string path = dir.Write("timers.d/backup.yml", R"(apiVersion: v1
kind: Timer
metadata: {name: backup, description: Nightly backup}
spec:
  schedule:
    onCalendar: [daily, "Mon *-*-* 02:00"]
    onStartupDelay: 10s
    onTriggerDelay: 1h
    onStoppedDelay: 2m
    randomizedDelay: 1.5s
  exec:
    command: /bin/backup
    args: [-q, --to, /srv]
    workingDir: /tmp
    user: nobody
    group: nogroup
    env: {TARGET: /srv, MODE: full, HUX_TOKEN: never-shown}
    runtimeMax: 30m
  behavior: {concurrent: true, maxInstances: 3, queueDepth: 2}
  conditions:
    pathExists: [/srv, /var]
    pathNotExists: /srv/lock
    fileNotEmpty: /srv/list
    directoryNotEmpty: /srv/in
)");
  Captured r = InConfigDir(dir.path(), [] { return showTimerStatic("backup"); });
  ASSERT_FALSE(r.result) << r.result.Text();
  EXPECT_EQ(r.out,
            "Name:          backup\n"
            "Description:   Nightly backup\n"
            "On Calendar:   daily, Mon *-*-* 02:00\n"
            "On Startup:    10s\n"
            "On Trigger:    1h0m0s\n"
            "On Stopped:    2m0s\n"
            "Random Delay:  1.5s\n"
            "Command:       /bin/backup\n"
            "Args:          -q --to /srv\n"
            "Working Dir:   /tmp\n"
            "User:          nobody\n"
            "Group:         nogroup\n"
            "Runtime Max:   30m0s\n"
            "Concurrent:    true\n"
            "Max Instances: 3\n"
            "Queue Depth:   2\n"
            "Path Exists:   /srv, /var\n"
            "Path Not Exists: /srv/lock\n"
            "File Not Empty: /srv/list\n"
            "Dir Not Empty: /srv/in\n"
            "Environment:\n"
            "  MODE=full\n"
            "  TARGET=/srv\n"
            "Source File:   " +
                path + "\n");
}

TEST(TimerCommands, OfflineDetailOptionalLinesAndPercentages) {
  config::TimerConfig t;
  t.Name = "t";
  t.OnTriggerDelay = std::chrono::minutes(5);
  t.Command = "/bin/true";
  t.MaxInstances = 1;
  t.SourceFile = "/etc/hux/timers.d/t.yaml";
  // Lines for unset text and zero delays are left out, while Concurrent, Max Instances and Queue
  // Depth are printed even when false or 0.
  const std::string plain =
      "Name:          t\n"
      "On Trigger:    5m0s\n"
      "Command:       /bin/true\n"
      "Concurrent:    false\n"
      "Max Instances: 1\n"
      "Queue Depth:   0\n"
      "Source File:   /etc/hux/timers.d/t.yaml\n";
  EXPECT_EQ(renderTimerStaticInfo(t), plain);

  // Works on a copy of t, so one case cannot affect the next. It returns the delay line without
  // its newline, or an empty string when there is no such line; calling substr with npos would
  // throw instead of failing the comparison.
  auto with_delay = [&](double percent, Duration d) {
    config::TimerConfig c = t;
    c.RandomizedDelayPercent = percent;
    c.RandomizedDelayDuration = d;
    std::string text = renderTimerStaticInfo(c);
    size_t at = text.find("Random Delay:  ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(with_delay(10, Duration::zero()), "Random Delay:  10%");
  // Halves go to the even neighbour.
  EXPECT_EQ(with_delay(12.5, Duration::zero()), "Random Delay:  12%");
  // Two ties are needed to pin the rule: 12.5 to 12 excludes rounding halves up, and 13.5 to 14
  // excludes truncation. Both values are exact in binary, so they are true ties.
  EXPECT_EQ(with_delay(13.5, Duration::zero()), "Random Delay:  14%");
  // A duration hides the percentage.
  EXPECT_EQ(with_delay(10, std::chrono::seconds(30)), "Random Delay:  30s");
}

TEST(TimerCommands, OfflineDetailErrors) {
  TempDir dir;
  dir.Write("timers.d/bad.yaml", TimerFile("bad", "{onCalendar: [nonsense]}"));
  struct Case {
    std::string name;
    std::string prefix;
    // Null when the text alone is checked, as for a file that is found but does not parse.
    const Error* sentinel;
  } cases[] = {
      {"missing", "find timer config: not found: timers.d 'missing'", &ErrConfigNotFound()},
      {"a/b", "find timer config: not found: invalid name \"a/b\"", &ErrConfigNotFound()},
      {"bad", "failed to parse timer file: validate timer schedule: ", nullptr},
  };
  for (const Case& c : cases) {
    Captured r = InConfigDir(dir.path(), [&] { return showTimerStatic(c.name); });
    EXPECT_TRUE(r.result.Text().starts_with(c.prefix)) << r.result.Text();
    if (c.sentinel) {
      // The match has to reach through the "find timer config: " prefix to the wrapped sentinel.
      EXPECT_TRUE(Is(r.result, *c.sentinel)) << c.name;
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST(TimerCommands, LiveListLayout) {
  // The second timer has no times and no exit code, which become "-" and 0, and its unknown key
  // "extra" is ignored.
  Result<std::string> text = renderTimerList(R"({"timers":[
      {"name":"nightly","status":"active","schedule":"daily","next_trigger":"2026-12-17T00:00:00Z",
       "last_run":"2026-12-16T00:00:03Z","last_exit_code":3},
      {"name":"a-very-long-timer-name","status":"inactive","extra":[1,2]}]})");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            "NAME              STATUS    LAST RUN            NEXT RUN            LAST EXIT\n"
            "nightly           active    2026-12-16T00:00:03Z 2026-12-17T00:00:00Z 3\n"
            "a-very-long-timer-name inactive  -                   -                   0\n");

  // A missing "timers" key reads as an empty list, unlike the wrong types below, which are errors.
  EXPECT_EQ(*renderTimerList("{}"),
            "NAME              STATUS    LAST RUN            NEXT RUN            LAST EXIT\n");
  for (const char* body : {"not json", "[]", R"({"timers":{}})", R"({"timers":[{"name":7}]})",
                           R"({"timers":[{"last_exit_code":"3"}]})"}) {
    Result<std::string> bad = renderTimerList(body);
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_TRUE(bad.error().Text().starts_with("failed to parse response: ")) << body;
  }
}

TEST(TimerCommands, LiveDetailLayout) {
  // The delay of 90 is printed as the plain count "90s", not as "1m30s" like the durations of the
  // offline view.
  Result<std::string> full = renderTimerDetail(
      R"({"name":"nightly","status":"running","schedule":"daily","next_trigger":"2026-12-17T00:00:00Z",
          "last_run":"2026-12-16T00:00:03Z","last_exit_code":1,"randomized_delay":90,
          "total_runs":12,"failed_runs":2,"running":true})");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(*full,
            "Name:             nightly\n"
            "Status:           running\n"
            "Schedule:         daily\n"
            "Next Trigger:     2026-12-17T00:00:00Z\n"
            "Last Run:         2026-12-16T00:00:03Z\n"
            "Last Exit Code:   1\n"
            "Randomized Delay: 90s\n"
            "Total Runs:       12\n"
            "Failed Runs:      2\n"
            "Running:          true\n");
  // Absent times and delay drop their lines, but an absent schedule keeps its label with nothing
  // after it, and absent counters read as 0.
  Result<std::string> sparse = renderTimerDetail(R"({"name":"t","status":"active"})");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(*sparse,
            "Name:             t\n"
            "Status:           active\n"
            "Schedule:         \n"
            "Last Exit Code:   0\n"
            "Total Runs:       0\n"
            "Failed Runs:      0\n"
            "Running:          false\n");
}

TEST(TimerCommands, ScheduleColumn) {
  struct Case {
    std::vector<std::string> calendar;
    Duration startup, trigger;
    std::string want;
  } cases[] = {
      {{"daily", "weekly"}, std::chrono::seconds(5), Duration::zero(), "daily"},
      {{}, std::chrono::seconds(90), std::chrono::minutes(5), "startup+1m30s"},
      {{}, Duration::zero(), std::chrono::milliseconds(1500), "interval 1.5s"},
      {{}, Duration::zero(), Duration::zero(), "-"},
  };
  for (const Case& c : cases) {
    config::TimerConfig t;
    t.OnCalendar = c.calendar;
    t.OnStartupDelay = c.startup;
    t.OnTriggerDelay = c.trigger;
    // Set in each case to show that it has no influence: the last case still gives "-".
    t.OnStoppedDelay = std::chrono::seconds(1);
    EXPECT_EQ(getTimerScheduleString(t), c.want);
  }
}

// Points huxctl at a socket path inside a temporary directory. GoogleTest builds a new fixture for
// each test, so no two tests share a path. Nothing listens there until a test starts a
// FakeHTTPServer on Sock().
class LiveTimersTest : public ::testing::Test {
 protected:
  // The final 1 overwrites a value inherited from the environment, which could otherwise lead the
  // tests to a real daemon.
  void SetUp() override { setenv("HUX_SOCKET", Sock().c_str(), 1); }
  void TearDown() override { unsetenv("HUX_SOCKET"); }
  std::string Sock() const { return dir_ / "huxd.sock"; }
  TempDir dir_;
};

TEST_F(LiveTimersTest, RequestsAndLayouts) {
  hux::testing::FakeHTTPServer server(Sock());
  server.Respond(200, R"({"timers":[{"name":"t","status":"active","last_exit_code":3}]})");
  Outcome o = Huxctl({"list-timers", "--live"});
  ASSERT_FALSE(o.err) << o.err.Text();
  // The expected text comes from the renderer itself, so this checks the fetching and printing;
  // LiveListLayout pins the layout.
  EXPECT_EQ(o.out,
            *renderTimerList(R"({"timers":[{"name":"t","status":"active","last_exit_code":3}]})"));

  // Just the static section is sent. The others print "- none -", the combined one included, so it
  // is not worked out from the static values.
  server.Respond(200, R"({"name":"a b","status":"active","schedule":"daily",
      "environment":{"static":{"K":"v","HUX_TOKEN":"never-shown"}}})");
  o = Huxctl({"show-timer", "a b", "--live", "--show-env"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out,
            "Name:             a b\nStatus:           active\nSchedule:         daily\n"
            "Last Exit Code:   0\nTotal Runs:       0\nFailed Runs:      0\n"
            "Running:          false\n"
            "\nEnvironment (defaults):\n  - none -\n\nEnvironment (static):\n  K=v\n"
            "\nEnvironment (system):\n  - none -\n\nEnvironment (hook):\n  - none -\n"
            "\nEnvironment (combined):\n  - none -\n");
  // The offline view refuses this name. Here the slash is sent as %2F, which keeps the name a
  // single path segment.
  o = Huxctl({"show-timer", "a/b", "--live"});
  ASSERT_FALSE(o.err) << o.err.Text();

  auto reqs = server.Requests();
  // Stops the test before the indexing below if a command sent no request or more than one.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/v1/timers");
  EXPECT_EQ(reqs[1].target, "/api/v1/timers/a%20b?showEnv=true");
  EXPECT_EQ(reqs[2].target, "/api/v1/timers/a%2Fb");
}

TEST_F(LiveTimersTest, Trigger) {
  hux::testing::FakeHTTPServer server(Sock());
  server.Respond(200, R"({"triggered":true,"timer":"nightly"})");
  Outcome o = Huxctl({"trigger-timer", "nightly"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out, "[OK] Timer 'nightly' triggered\n");
  // The answer is the same for any request, so the method, path and body have to be checked on the
  // recorded request.
  const auto req = server.Requests().back();
  EXPECT_EQ(req.method + " " + req.target, "POST /api/v1/timers/nightly/trigger");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "");

  // Not triggered: nothing printed, and still success.
  server.Respond(200, R"({"triggered":false,"timer":"nightly"})");
  o = Huxctl({"trigger-timer", "nightly"});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, "");
}

TEST_F(LiveTimersTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // empty: no daemon
    std::string want;
  };
  // One byte over the limit of 1048576 (1024 * 1024), so the size check is what fails.
  const std::string big(1048577, ' ');
  // The wanted texts are prefixes, which leaves the system's own wording after "failed to connect"
  // open. Connection, size and API errors name the failed command first; parse errors do not.
  const Case cases[] = {
      {{"list-timers", "--live"}, "", "list timers: failed to connect to " + Sock() + ": "},
      {{"show-timer", "t", "--live"}, "", "show timer: failed to connect to " + Sock() + ": "},
      {{"trigger-timer", "t"}, "", "trigger timer request failed: failed to connect to " + Sock()},
      {{"list-timers", "--live"},
       hux::testing::FakeHTTPServer::Response(200, big),
       "list timers: failed to read response: response exceeds maximum size: maximum is "
       "1048576 bytes"},
      {{"show-timer", "t", "--live"},
       hux::testing::FakeHTTPServer::Response(200, R"({"running":"yes"})"),
       "failed to parse response: "},
      {{"trigger-timer", "t"},
       hux::testing::FakeHTTPServer::Response(
           409, R"({"error":"Timer trigger failed","details":"timer t is already running"})"),
       "trigger timer request failed: API error: Timer trigger failed: timer t is already "
       "running"},
      {{"trigger-timer", "t"},
       hux::testing::FakeHTTPServer::Response(200, R"({"triggered":1})"),
       "failed to parse response: "},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so each case starts with its own server. It stays null for an empty
    // answer, and the connection then fails because nothing listens on the socket.
    std::unique_ptr<hux::testing::FakeHTTPServer> server;
    if (!c.answer.empty()) {
      server = std::make_unique<hux::testing::FakeHTTPServer>(Sock());
      server->RespondRaw(c.answer);
    }
    Outcome o = Huxctl(c.args);
    EXPECT_TRUE(o.err.Text().starts_with(c.want)) << o.err.Text();
    EXPECT_EQ(o.out, "") << c.want;
  }
}

}  // namespace
}  // namespace hux::cmd
