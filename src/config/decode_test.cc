/*
 * Checks the decoder from both ends: what a good document leaves in the records, and the exact
 * text of the error for a bad one. The success tests call DecodeServiceFile and DecodeTimerFile
 * directly, while most failure tests go through ParseServiceFile and ParseTimerFile, whose errors
 * add "parse error: " in front. The error tables put short bodies after a fixed four-line head, so
 * the line numbers they expect depend on that head. An Error converts to true when it holds a
 * failure, so ASSERT_FALSE on one means success.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/errors.h"
#include "config/loader.h"

namespace hux::config {
namespace {

using namespace std::chrono_literals;

// Sets each key that a service file accepts, so a new key in the decoder's tables belongs here
// too. The forms are mixed on purpose: 8080 without quotes where a text is wanted, "33" with them,
// !TRACE as a bare tag, and conditions.file as a single text instead of a list.
const char kFullService[] = R"(apiVersion: v1
kind: Service
metadata:
  name: web
  description: The web server
spec:
  exec:
    command: /usr/bin/web
    args: [--port, 8080, "--verbose"]
    workingDir: /tmp
    env:
      MODE: prod
      PORT: 8080
    envAllowSysList: ["HUX_*"]
    envAllowHookList: [DB_URL, "*_PROXY"]
    user: www
    group: "33"
  conditions:
    env: [DEBUG, !TRACE, "MODE=prod"]
    file: "!/etc/maintenance"
  lifecycle:
    restart: on-failure
    startTimeout: 10s
    stopTimeout: 1m30s
    notifyType: sd-notify
    watchdogSec: 1.5s
    restartDelay: 250ms
    restartDelayMax: 2m
    restartDelayReset: 1h
  logging:
    level: warn
)";

// Sets all schedule, behavior, conditions and logging keys. Under exec it adds runtimeMax, which
// services refuse, and leaves out keys such as user and group that the service document covers.
// The conditions alternate between a single text and a list.
const char kFullTimer[] = R"(apiVersion: v1
kind: Timer
metadata:
  name: backup
  description: Nightly backup
spec:
  schedule:
    onCalendar:
      - daily
      - 2024-06-01
    onStartupDelay: 10s
    onTriggerDelay: 1m
    onStoppedDelay: 2m
    randomizedDelay: 25%
  exec:
    command: /bin/backup
    args: [-q]
    env: {TARGET: /srv}
    runtimeMax: 30m
  behavior:
    concurrent: true
    maxInstances: 3
    queueDepth: 0x10
  conditions:
    pathExists: /srv
    pathNotExists: [/srv/lock]
    fileNotEmpty: [/srv/list]
    directoryNotEmpty: /srv/in
  logging:
    level: debug
    captureOutput: false
)";

// Compares each field with its own distinct value where possible, so two keys bound to each
// other's fields would show up.
TEST(Decode, EveryServiceKey) {
  ServiceFile f;
  ASSERT_FALSE(DecodeServiceFile(kFullService, &f));
  EXPECT_EQ(f.APIVersion, "v1");
  EXPECT_EQ(f.Kind, "Service");
  EXPECT_EQ(f.Metadata.Name, "web");
  EXPECT_EQ(f.Metadata.Description, "The web server");
  const ExecConfig& e = f.Spec.Exec;
  EXPECT_EQ(e.Command, "/usr/bin/web");
  // The unquoted 8080 arrives as text, just like the quoted "--verbose" beside it.
  EXPECT_EQ(e.Args, (std::vector<std::string>{"--port", "8080", "--verbose"}));
  EXPECT_EQ(e.WorkingDir, "/tmp");
  EXPECT_EQ(e.Env, (std::map<std::string, std::string>{{"MODE", "prod"}, {"PORT", "8080"}}));
  EXPECT_EQ(e.EnvAllowSysList, std::vector<std::string>{"HUX_*"});
  EXPECT_EQ(e.EnvAllowHookList, (std::vector<std::string>{"DB_URL", "*_PROXY"}));
  EXPECT_EQ(e.User, "www");
  EXPECT_EQ(e.Group, "33");
  // !TRACE was written without quotes, so YAML reads it as a tag on an empty scalar; the decoder
  // has to turn it back into text.
  EXPECT_EQ(f.Spec.Conditions.Env, (StringOrSlice{"DEBUG", "!TRACE", "MODE=prod"}));
  EXPECT_EQ(f.Spec.Conditions.File, StringOrSlice{"!/etc/maintenance"});
  const LifecycleConfig& l = f.Spec.Lifecycle;
  EXPECT_EQ(l.Restart, "on-failure");
  EXPECT_EQ(l.StartTimeout, 10s);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(l.StopTimeout, 90s);
  EXPECT_EQ(l.NotifyType, "sd-notify");
  // Fractions are kept: 1.5s is 1500 milliseconds, not rounded to whole seconds.
  EXPECT_EQ(l.WatchdogSec, 1500ms);
  EXPECT_EQ(l.RestartDelay, 250ms);
  EXPECT_EQ(l.RestartDelayMax, 2min);
  EXPECT_EQ(l.RestartDelayReset, 1h);
  EXPECT_EQ(f.Spec.Logging.Level, "warn");
}

TEST(Decode, EveryTimerKey) {
  TimerFile f;
  ASSERT_FALSE(DecodeTimerFile(kFullTimer, &f));
  EXPECT_EQ(f.Kind, "Timer");
  EXPECT_EQ(f.Metadata.Name, "backup");
  const ScheduleConfig& s = f.Spec.Schedule;
  // An unquoted date stays the text as written.
  EXPECT_EQ(s.OnCalendar, (StringOrSlice{"daily", "2024-06-01"}));
  EXPECT_EQ(s.OnStartupDelay, 10s);
  EXPECT_EQ(s.OnTriggerDelay, 1min);
  EXPECT_EQ(s.OnStoppedDelay, 2min);
  // 25% must set both the percent flag and the number, since the same key also takes a duration.
  EXPECT_TRUE(s.RandomizedDelay.IsPercent);
  EXPECT_EQ(s.RandomizedDelay.Percentage, 25);
  EXPECT_EQ(f.Spec.Exec.Command, "/bin/backup");
  EXPECT_EQ(f.Spec.Exec.Args, std::vector<std::string>{"-q"});
  EXPECT_EQ(f.Spec.Exec.Env.at("TARGET"), "/srv");
  EXPECT_EQ(f.Spec.Exec.RuntimeMaxSec, 30min);
  EXPECT_TRUE(f.Spec.Behavior.Concurrent);
  EXPECT_EQ(f.Spec.Behavior.MaxInstances, 3);
  // 0x10 is read in base 16, giving 1 * 16 + 0 = 16.
  EXPECT_EQ(f.Spec.Behavior.QueueDepth, 16);
  // A single text and a one-item list give the same result, as this line and the next show.
  EXPECT_EQ(f.Spec.Conditions.PathExists, StringOrSlice{"/srv"});
  EXPECT_EQ(f.Spec.Conditions.PathNotExists, StringOrSlice{"/srv/lock"});
  EXPECT_EQ(f.Spec.Conditions.FileNotEmpty, StringOrSlice{"/srv/list"});
  EXPECT_EQ(f.Spec.Conditions.DirectoryNotEmpty, StringOrSlice{"/srv/in"});
  EXPECT_EQ(f.Spec.Logging.Level, "debug");
  // The file says false, which must differ from saying nothing. The ASSERT stops the test before
  // an empty optional is dereferenced.
  ASSERT_TRUE(f.Spec.Logging.CaptureOutput.has_value());
  EXPECT_FALSE(*f.Spec.Logging.CaptureOutput);
}

// Covers three ways to write a null: nothing after the colon, ~ and the word null. An
// onStartupDelay of ~ that reached the duration parser as text would be at risk of failing there,
// so success shows that it was skipped.
TEST(Decode, NullLeavesZeroAndSkipsTextForms) {
  TimerFile f;
  ASSERT_FALSE(DecodeTimerFile(
      "apiVersion: v1\nkind: Timer\nmetadata: {name: t, description: ~}\n"
      "spec:\n  schedule:\n    onCalendar:\n    onStartupDelay: ~\n    randomizedDelay: null\n"
      "  exec: {command: x, args: ~, env: ~}\n  behavior: {concurrent: ~}\n"
      "  logging: {captureOutput: ~}\n",
      &f));
  EXPECT_TRUE(f.Spec.Schedule.OnCalendar.empty());
  EXPECT_EQ(f.Spec.Schedule.OnStartupDelay, 0s);
  EXPECT_FALSE(f.Spec.Schedule.RandomizedDelay.IsPercent);
  // The optional must stay empty; going through Bool alone would have stored false.
  EXPECT_FALSE(f.Spec.Logging.CaptureOutput.has_value());
  EXPECT_TRUE(f.Spec.Exec.Args.empty());
}

// A null reached through an alias is a null too: the field stays unset and no
// text form or mapping check sees it.
TEST(Decode, AliasOfNullIsNull) {
  // One anchored null is used for a list, a map, texts, a duration and a whole section, so each
  // kind of handler has to resolve the alias before it tests the shape.
  ServiceFile f;
  Error err = DecodeServiceFile(
      "apiVersion: v1\nkind: Service\nmetadata: {name: web, description: &n ~}\n"
      "spec:\n  exec: {command: x, args: *n, env: *n, user: *n}\n"
      "  conditions: {env: *n, file: *n}\n"
      "  lifecycle: {startTimeout: *n, restart: *n}\n  logging: *n\n",
      &f);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.Spec.Lifecycle.StartTimeout, 0s);
  EXPECT_TRUE(f.Spec.Exec.Args.empty());
  // conditions.env normally refuses aliases. One that stands for a null is the exception, because
  // StrOrSlice tests for null before it looks at the node as written.
  EXPECT_TRUE(f.Spec.Conditions.Env.empty());

  // Here the whole lifecycle section is the alias, so it is Mapping itself that must accept the
  // null.
  ASSERT_FALSE(
      DecodeServiceFile("metadata: {name: web, description: &n ~}\nspec:\n"
                        "  exec: {command: x}\n  lifecycle: *n\n",
                        &f));

  // The same for the handlers that only timers use: the randomized delay, the integer, the boolean
  // and the optional boolean.
  TimerFile t;
  err = DecodeTimerFile(
      "metadata: {name: t, description: &n null}\nspec:\n"
      "  schedule: {onStartupDelay: *n, randomizedDelay: *n, onCalendar: *n}\n"
      "  exec: {command: x, runtimeMax: *n}\n  behavior: {concurrent: *n, queueDepth: *n}\n"
      "  logging: {captureOutput: *n}\n",
      &t);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(t.Spec.Logging.CaptureOutput.has_value());
  EXPECT_FALSE(t.Spec.Schedule.RandomizedDelay.IsPercent);
  EXPECT_TRUE(t.Spec.Schedule.OnCalendar.empty());
}

// Texts of conditions.env in its written forms.
TEST(Decode, StringOrSliceForms) {
  // value is pasted straight after "env: ". The block lists therefore begin with a line break and
  // indent their items by six spaces, deeper than the four of env.
  struct Case {
    const char* value;
    StringOrSlice want;
  } cases[] = {
      {"DEBUG", {"DEBUG"}},
      {"[\"DEBUG\", \"!TRACE\"]", {"DEBUG", "!TRACE"}},
      {"\n      - DEBUG\n      - !TRACE", {"DEBUG", "!TRACE"}},
      {"\n      - !DEBUG=1\n      - 8080\n      - 2024-06-01\n      - true",
       {"!DEBUG=1", "8080", "2024-06-01", "true"}},
      {"!DEBUG", {"!DEBUG"}},
      {"'!DEBUG'", {"!DEBUG"}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    // A new record per case, so that the expected empty list for [] cannot be confused with
    // entries left by the case before.
    ServiceFile f;
    std::string doc = std::string("spec:\n  conditions:\n    env: ") + c.value + "\n";
    Error err = DecodeServiceFile(doc, &f);
    ASSERT_FALSE(err) << doc << err.Text();
    EXPECT_EQ(f.Spec.Conditions.Env, c.want) << doc;
  }
}

const char kServiceHead[] = "apiVersion: v1\nkind: Service\nmetadata: {name: web}\nspec:\n";

// Full texts of decoding failures, as ParseServiceFile reports them.
TEST(Decode, ServiceDecodingErrors) {
  // Each case compares the complete message, so the wording, the line and the key path are all
  // fixed by this table. The cases marked whole need a document without the head: empty input, a
  // bad top-level key, or a root that is a list.
  struct Case {
    std::string body;  // appended to kServiceHead, or the whole file when whole is set
    std::string want;
    bool whole = false;
  } cases[] = {
      {"",
       "parse error: decode YAML: no document in the file (it is empty or holds only "
       "comments): EOF",
       true},
      {"# nothing but a comment\n\n",
       "parse error: decode YAML: no document in the file (it is "
       "empty or holds only comments): EOF",
       true},
      {"  exec: {command: a}\n---\n",
       "parse error: decode YAML: multiple documents are not supported"},
      {"  exec: {command: a}\n---\nkind: Service\n",
       "parse error: decode YAML: multiple documents are not supported"},
      {"  exec:\n    cmd: a\n",
       "parse error: decode YAML: line 6: unknown key \"cmd\" in spec.exec"},
      {"  extra: 1\n", "parse error: decode YAML: line 5: unknown key \"extra\" in spec"},
      {"colour: red\n", "parse error: decode YAML: line 1: unknown key \"colour\"", true},
      {"  exec:\n    command: a\n    command: b\n",
       "parse error: decode YAML: line 7: mapping key \"command\" already defined at line 6"},
      {"  exec:\n    command: [a]\n",
       "parse error: decode YAML: line 6: spec.exec.command: expected a text, got a sequence"},
      {"  exec: {command: a, env: [A]}\n",
       "parse error: decode YAML: line 5: spec.exec.env: expected a mapping of texts, got a "
       "sequence"},
      // Merge keys are not supported: "<<" is a key like any other.
      {"  exec: &e {command: a}\n  lifecycle: {<<: *e}\n",
       "parse error: decode YAML: line 6: unknown key \"<<\" in spec.lifecycle"},
      // A text form's own error follows the value's line and key path.
      {"  exec: {command: a}\n  lifecycle: {startTimeout: 30}\n",
       "parse error: decode YAML: line 6: spec.lifecycle.startTimeout: invalid duration: 30: "
       "time: missing unit in duration \"30\""},
      {"  exec: {command: a}\n  lifecycle: {startTimeout: -1s}\n",
       "parse error: decode YAML: line 6: spec.lifecycle.startTimeout: invalid duration: -1s "
       "must be non-negative"},
      {"  exec: {command: a}\n  lifecycle: {stopTimeout: 5 s}\n",
       "parse error: decode YAML: line 6: spec.lifecycle.stopTimeout: invalid duration: 5 s: "
       "time: unknown unit \" s\" in duration \"5 s\""},
      {"  exec: {command: a}\n  lifecycle:\n    restart: always\n    stopTimeout: 5 seconds\n",
       "parse error: decode YAML: line 8: spec.lifecycle.stopTimeout: invalid duration: 5 "
       "seconds: time: unknown unit \" seconds\" in duration \"5 seconds\""},
      {"  exec: {command: a}\n  lifecycle:\n    watchdogSec: 1d\n",
       "parse error: decode YAML: line 7: spec.lifecycle.watchdogSec: invalid duration: 1d: "
       "time: unknown unit \"d\" in duration \"1d\""},
      {"  exec: {command: a}\n  lifecycle:\n    restartDelay: -5s\n",
       "parse error: decode YAML: line 7: spec.lifecycle.restartDelay: invalid duration: -5s "
       "must be non-negative"},
      // Through an alias: the line of the anchored value, the path of the use.
      {"  exec: {command: a}\n  lifecycle:\n    restart: &t 2x\n    startTimeout: *t\n",
       "parse error: decode YAML: line 7: spec.lifecycle.startTimeout: invalid duration: 2x: "
       "time: unknown unit \"x\" in duration \"2x\""},
      {"  exec: {command: a}\n  lifecycle: {startTimeout: {a: 1}}\n",
       "parse error: decode YAML: unmarshal duration: line 6: spec.lifecycle.startTimeout: "
       "expected a text, got a mapping"},
      {"  exec: {command: a}\n  conditions: {env: {A: 1}}\n",
       "parse error: decode YAML: unmarshal string or slice: line 6: spec.conditions.env: "
       "expected string or list"},
      {"  exec: {command: a}\n  conditions: {env: [[A]]}\n",
       "parse error: decode YAML: unmarshal string or slice: line 6: spec.conditions.env: "
       "expected string"},
      {"  exec: {command: &c a}\n  conditions: {file: *c}\n",
       "parse error: decode YAML: unmarshal string or slice: line 6: spec.conditions.file: "
       "expected string or list"},
      {"  exec: {command: &c a}\n  conditions: {file: [*c]}\n",
       "parse error: decode YAML: unmarshal string or slice: line 6: spec.conditions.file: "
       "expected string"},
      {"- a\n", "parse error: decode YAML: line 1: expected a mapping, got a sequence", true},
      {"  exec: {command: a}\n  lifecycle: {restart: [\n",
       "parse error: decode YAML: line 7, column 1: did not find expected node content while "
       "parsing a flow node at line 7"},
  };
  for (const Case& c : cases) {
    // The whole cases count their lines from 1; the others count from the top of kServiceHead.
    const std::string doc = c.whole ? c.body : kServiceHead + c.body;
    Result<ServiceConfig> r = ParseServiceFile(doc, "/x/web.yaml");
    // ASSERT rather than EXPECT, because the next line reads the error, which a successful result
    // would not have.
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.error().Text(), c.want) << doc;
  }
}

// Callers tell failures apart with Is, not by their text. Each case here passes through the
// loader's wrapping, and most also through the decoder's, so a %w lost on the way would break it.
TEST(Decode, FixedErrorsKeepTheirIdentity) {
  Result<ServiceConfig> r = ParseServiceFile("", "/x/a.yaml");
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
  // The lone "---" opens a second document with nothing in it, and that is already enough to be
  // refused.
  r = ParseServiceFile(std::string(kServiceHead) + "  exec: {command: a}\n---\n", "/x/a.yaml");
  EXPECT_TRUE(Is(r.error(), ErrMultipleDocuments()));
  // The 9 has no unit, so it fails in the duration parser. Its identity must survive the line and
  // path put in front of it.
  r = ParseServiceFile(std::string(kServiceHead) + "  lifecycle: {stopTimeout: 9}\n", "/x/a.yaml");
  EXPECT_TRUE(Is(r.error(), ErrInvalidDuration()));
  Result<TimerConfig> t =
      ParseTimerFile("spec:\n  schedule: {randomizedDelay: 150%}\n", "/x/t.yaml");
  // 150% is well formed but above 100, so it has to give the range error and not a syntax error.
  EXPECT_TRUE(Is(t.error(), ErrPercentageRange()));
}

const char kTimerHead[] = "apiVersion: v1\nkind: Timer\nmetadata: {name: t}\nspec:\n";

TEST(Decode, TimerDecodingErrors) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"  schedule: {randomizedDelay: 101%}\n",
       "parse error: decode YAML: line 5: spec.schedule.randomizedDelay: percentage must be "
       "between 0 and 100: 101%"},
      {"  schedule:\n    onCalendar: daily\n    randomizedDelay: 150%\n",
       "parse error: decode YAML: line 7: spec.schedule.randomizedDelay: percentage must be "
       "between 0 and 100: 150%"},
      {"  schedule: {randomizedDelay: x%}\n",
       "parse error: decode YAML: line 5: spec.schedule.randomizedDelay: invalid percentage "
       "value: x%: parsing \"x\": invalid syntax"},
      {"  schedule: {randomizedDelay: 10}\n",
       "parse error: decode YAML: line 5: spec.schedule.randomizedDelay: invalid duration: 10: "
       "time: missing unit in duration \"10\""},
      {"  schedule: {onStartupDelay: 1d}\n",
       "parse error: decode YAML: line 5: spec.schedule.onStartupDelay: invalid duration: 1d: "
       "time: unknown unit \"d\" in duration \"1d\""},
      {"  schedule: {randomizedDelay: [1s]}\n",
       "parse error: decode YAML: unmarshal randomized delay: line 5: "
       "spec.schedule.randomizedDelay: expected a text, got a sequence"},
      {"  behavior: {maxInstances: two}\n",
       "parse error: decode YAML: line 5: spec.behavior.maxInstances: expected an integer, got "
       "\"two\""},
      // Quotes make a text of any scalar.
      {"  behavior: {queueDepth: '1'}\n",
       "parse error: decode YAML: line 5: spec.behavior.queueDepth: expected an integer, got "
       "the quoted string \"1\" (a quoted string is not an integer)"},
      {"  behavior:\n    concurrent: \"true\"\n",
       "parse error: decode YAML: line 6: spec.behavior.concurrent: expected true or false, got "
       "the quoted string \"true\" (a quoted string is not a boolean)"},
      {"  behavior: {maxInstances: 99999999999999999999}\n",
       "parse error: decode YAML: line 5: spec.behavior.maxInstances: expected an integer, got "
       "\"99999999999999999999\""},
      {"  behavior: {concurrent: maybe}\n",
       "parse error: decode YAML: line 5: spec.behavior.concurrent: expected true or false, got "
       "\"maybe\""},
      {"  exec: {command: a, runtimeMax: 1}\n",
       "parse error: decode YAML: line 5: spec.exec.runtimeMax: invalid duration: 1: time: "
       "missing unit in duration \"1\""},
      {"  logging: {captureOutput: 'no'}\n",
       "parse error: decode YAML: line 5: spec.logging.captureOutput: expected true or false, "
       "got the quoted string \"no\" (a quoted string is not a boolean)"},
  };
  for (const Case& c : cases) {
    // A body is mandatory in this table: the timer cases have no counterpart to the whole flag.
    const std::string doc = kTimerHead + c.body;
    Result<TimerConfig> r = ParseTimerFile(doc, "/x/t.yaml");
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.error().Text(), c.want) << doc;
  }
}

// The two file kinds share much of their layout but not their key sets, and a key of the other
// kind must be refused by name instead of being ignored.
TEST(Decode, ServiceKeysAreRefusedInTimersAndBack) {
  // The value {} is an empty mapping and would decode without trouble, so the error can only come
  // from the key lookup.
  Result<TimerConfig> t = ParseTimerFile(std::string(kTimerHead) + "  lifecycle: {}\n", "/t.yaml");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(),
            "parse error: decode YAML: line 5: unknown key \"lifecycle\" in spec");
  // The value 1s is a valid duration, which shows that the row for runtimeMax is really absent for
  // services and that its handler is not run.
  Result<ServiceConfig> s = ParseServiceFile(
      std::string(kServiceHead) + "  exec: {command: a, runtimeMax: 1s}\n", "/s.yaml");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "parse error: decode YAML: line 5: unknown key \"runtimeMax\" in spec.exec");
}

// Texts and durations follow an alias to the anchored value, in contrast to the string-or-list
// fields, which refuse one. The anchor on args is not used again; it shows that anchoring a list
// does not disturb its decoding.
TEST(Decode, AliasesResolveForPlainFields) {
  ServiceFile f;
  ASSERT_FALSE(
      DecodeServiceFile("metadata: {name: &n web}\nspec:\n  exec: {command: *n, args: &a [x, y]}\n"
                        "  lifecycle: {startTimeout: &d 5s, stopTimeout: *d}\n",
                        &f));
  EXPECT_EQ(f.Spec.Exec.Command, "web");
  EXPECT_EQ(f.Spec.Exec.Args, (std::vector<std::string>{"x", "y"}));
  // *d stands for the 5s written at startTimeout, so the text is parsed a second time for this
  // field.
  EXPECT_EQ(f.Spec.Lifecycle.StopTimeout, 5s);
}

TEST(Decode, ExcessiveAliasingIsRefused) {
  // A long anchored text referenced many times would expand to gigabytes.
  std::string doc = "spec:\n  exec:\n    args: [&a \"" + std::string(100000, 'x') + "\"";
  // The document grows by 4 bytes per alias, while each use costs 100001 units. Its 108032 bytes
  // give a budget of 16 * 108032 + 1048576 = 2777088, which covers 27 reads of the text, so the
  // 28th fails long before all 2001 are done.
  for (int i = 0; i < 2000; ++i) doc += ", *a";
  doc += "]\n";
  ServiceFile f;
  Error err = DecodeServiceFile(doc, &f);
  ASSERT_TRUE(err);
  // Searches for a part of the message only, as the decoder also puts a line number and its prefix
  // in front.
  EXPECT_NE(err.Text().find("document contains excessive aliasing"), std::string::npos)
      << err.Text();
}

}  // namespace
}  // namespace hux::config
