/*
 * Turns YAML text into records through ParseServiceFile and ParseTimerFile and checks that each
 * document yields either a flat, defaulted record or one exact error. Small builders put a
 * document head in front of the spec lines, so a test spells out just the part it varies. The
 * message tests run tables of faulty documents and compare both the full text and the fixed error
 * beneath the wrapping; some documents hold several faults to pin the order of the checks.
 * Condition entries are also parsed directly, and calendar texts run with and without a validator.
 * The working directory cases depend on the real file system.
 */
#include "config/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/errors.h"
#include "config/loader.h"
#include "helpers/glob.h"

namespace hux::config {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A service document: the head lines, then the given spec lines.
std::string Service(const std::string& spec, const std::string& name = "web",
                    const std::string& kind = "Service") {
  // The name goes in as raw YAML, so a caller brings its own quotes: '' makes an empty name, and a
  // double-quoted "a\nb" lets the YAML parser produce the line break. Spec lines must start with
  // two spaces to land under spec.
  return "apiVersion: v1\nkind: " + kind + "\nmetadata:\n  name: " + name + "\nspec:\n" + spec;
}

// The kind is fixed here; the wrong-kind timer case uses Service() with its third argument
// instead.
std::string Timer(const std::string& spec, const std::string& name = "tick") {
  return "apiVersion: v1\nkind: Timer\nmetadata:\n  name: " + name + "\nspec:\n" + spec;
}

// Ends inside the exec mapping, so appended text with four spaces of indent adds another exec key,
// while two spaces open a sibling such as lifecycle. As a char array it must be wrapped in
// std::string before a literal can be added with +.
const char kExec[] = "  exec:\n    command: /bin/true\n";

// Gives only the command, restart and notifyType; the durations and the log level checked below
// must come from the defaults.
TEST(ValidateService, DefaultsOfAMinimalService) {
  Result<ServiceConfig> r = ParseServiceFile(
      Service(std::string(kExec) +
              "  lifecycle:\n    restart: on-failure\n    notifyType: sd-notify\n"),
      "/etc/hux/services.d/web.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Name, "web");
  EXPECT_EQ(r->Command, "/bin/true");
  EXPECT_EQ(r->Restart, "on-failure");
  EXPECT_EQ(r->NotifyType, "sd-notify");
  EXPECT_EQ(r->StartTimeout, 30s);
  EXPECT_EQ(r->StopTimeout, 8s);
  EXPECT_EQ(r->WatchdogTimeout, 30s);
  EXPECT_EQ(r->RestartDelay, 1s);
  // The defaults of RestartDelay and RestartDelayMax are also the other side of the order check
  // when a document sets just one of them. Changing either alters the expected texts in the
  // Messages test.
  EXPECT_EQ(r->RestartDelayMax, 60s);
  EXPECT_EQ(r->RestartDelayReset, 300s);
  EXPECT_EQ(r->LogLevel, "info");
  EXPECT_EQ(r->SourceFile, "/etc/hux/services.d/web.yaml");

  // 0 and 0s mean "not given".
  r = ParseServiceFile(
      Service(std::string(kExec) + "  lifecycle: {startTimeout: 0, stopTimeout: 0s}\n"), "/w.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StartTimeout, 30s);
  EXPECT_EQ(r->StopTimeout, 8s);
}

// The durations and the log level differ from their defaults (2s, 3s and 4s against 1s, 60s and
// 300s for the restart delays), so a field that is dropped or swapped on the way into the record
// shows up.
TEST(ValidateService, FlattensEveryField) {
  // Validation looks the working directory up on disk, so the document needs one that exists on
  // the machine running the test.
  const std::string dir = std::filesystem::temp_directory_path();
  Result<ServiceConfig> r = ParseServiceFile(
      Service("  exec:\n    command: /bin/web\n    args: [a, b]\n    workingDir: " + dir +
              "\n    env: {A: '1'}\n    envAllowSysList: [HOME]\n    envAllowHookList: ['DB_*']\n"
              "    user: u\n    group: g\n"
              "  conditions:\n    env: [DEBUG, '!TRACE', MODE=prod]\n    file: [/a, '!/b']\n"
              "  lifecycle:\n    restart: always\n    watchdogSec: 5s\n    restartDelay: 2s\n"
              "    restartDelayMax: 3s\n    restartDelayReset: 4s\n"
              "  logging: {level: error}\n"),
      "/s/web.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(r->Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->WorkingDir, dir);
  // at() throws when the key is absent, so a lost variable can't pass as a freshly inserted empty
  // one.
  EXPECT_EQ(r->Env.at("A"), "1");
  EXPECT_EQ(r->EnvAllowSysList, std::vector<std::string>{"HOME"});
  EXPECT_EQ(r->EnvAllowHookList, std::vector<std::string>{"DB_*"});
  EXPECT_EQ(r->User, "u");
  EXPECT_EQ(r->Group, "g");
  // Must be an ASSERT: the lines below index the list, and a shorter one would be read out of
  // bounds.
  ASSERT_EQ(r->EnvConditions.size(), 3u);
  // The entry is quoted in the document because a bare leading "!" starts a YAML tag, and the
  // negation would never reach the condition parser.
  EXPECT_EQ(r->EnvConditions[1].Name, "TRACE");
  EXPECT_TRUE(r->EnvConditions[1].Negative);
  EXPECT_EQ(r->EnvConditions[2].Value, "prod");
  ASSERT_EQ(r->FileConditions.size(), 2u);
  EXPECT_EQ(r->FileConditions[0].Path, "/a");
  // File conditions store the wanted outcome instead of a negation flag: "/a" gives Exists true,
  // while "!/b" loses its mark and gives Exists false.
  EXPECT_TRUE(r->FileConditions[0].Exists);
  EXPECT_EQ(r->FileConditions[1].Path, "/b");
  EXPECT_FALSE(r->FileConditions[1].Exists);
  EXPECT_EQ(r->Restart, "always");
  EXPECT_EQ(r->WatchdogTimeout, 5s);
  EXPECT_EQ(r->RestartDelay, 2s);
  EXPECT_EQ(r->RestartDelayMax, 3s);
  EXPECT_EQ(r->RestartDelayReset, 4s);
  EXPECT_EQ(r->LogLevel, "error");
}

// Each document is valid up to the fault it is meant to show, since the first failing check hides
// the later ones. The head-only documents work because apiVersion and kind are checked before the
// name and the command.
TEST(ValidateService, Messages) {
  // The two restart delay cases show that the order check sees defaulted values: restartDelay 2m
  // alone fails against the default maximum of 1m, and restartDelayMax 500ms alone fails against
  // the default delay of 1s.
  struct Case {
    std::string doc;
    // A std::string, not a char pointer, because the text expected for the working directory
    // "/tmp\0/x" contains a NUL byte. Its literal carries the s suffix for the same reason;
    // without it the text would end at the NUL.
    std::string want;
    const Error* fixed;
  } cases[] = {
      {"apiVersion: v2\nkind: Service\n",
       "validate service: apiVersion: unsupported apiVersion: v2 (allowed: v1)",
       &ErrUnsupportedAPIVersion()},
      // A missing key shows its empty value as "".
      {"kind: Service\nmetadata: {name: web}\n",
       "validate service: apiVersion: unsupported apiVersion: \"\" (allowed: v1)",
       &ErrUnsupportedAPIVersion()},
      {"---\n", "validate service: apiVersion: unsupported apiVersion: \"\" (allowed: v1)",
       &ErrUnsupportedAPIVersion()},
      {Service(kExec, "web", "Timer"),
       "validate service: kind: invalid kind: expected Service, got Timer", &ErrInvalidKind()},
      {"apiVersion: v1\nmetadata: {name: web}\n",
       "validate service: kind: invalid kind: expected Service, got \"\"", &ErrInvalidKind()},
      {Service(kExec, "''"), "validate service: metadata.name is required", &ErrNameRequired()},
      {Service(kExec, "'..'"), "validate service: invalid resource name: \"..\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "'.'"), "validate service: invalid resource name: \".\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "a/b"), "validate service: invalid resource name: \"a/b\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "'a\\b'"), "validate service: invalid resource name: \"a\\\\b\"",
       &ErrInvalidResourceName()},
      // Control characters would write lines of their own into the log.
      {Service(kExec, "\"a\\nb\""), "validate service: invalid resource name: \"a\\nb\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "\"a\\rb\""), "validate service: invalid resource name: \"a\\rb\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "\"a\\tb\""), "validate service: invalid resource name: \"a\\tb\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "\"\\e[31mred\""),
       "validate service: invalid resource name: \"\\x1b[31mred\"", &ErrInvalidResourceName()},
      {Service(kExec, "\"a\\0b\""), "validate service: invalid resource name: \"a\\x00b\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "\"a\\x7fb\""), "validate service: invalid resource name: \"a\\x7fb\"",
       &ErrInvalidResourceName()},
      // C1 controls as C0 ones (U+009B is the one-character CSI).
      {Service(kExec, "\"a\\x85b\""), "validate service: invalid resource name: \"a\\u0085b\"",
       &ErrInvalidResourceName()},
      {Service(kExec, "\"a\\x9b2Jb\""), "validate service: invalid resource name: \"a\\u009b2Jb\"",
       &ErrInvalidResourceName()},
      {Service("  exec: {args: [x]}\n"), "validate service: spec.exec.command is required",
       &ErrCommandRequired()},
      {Service(std::string(kExec) + "    envAllowHookList: [OK, 'A*B']\n"),
       "validate service: validate hook patterns: invalid envAllowHookList pattern \"A*B\": "
       "invalid glob pattern: \"A*B\"",
       &ErrInvalidHookPattern()},
      {Service(std::string(kExec) + "    envAllowSysList: ['**']\n"),
       "validate service: invalid envAllowSysList pattern \"**\": invalid glob pattern: \"**\"",
       &ErrInvalidSysPattern()},
      {Service(std::string(kExec) + "    workingDir: /nonexistent/dir\n"),
       "validate service working dir: workingDir must exist and be a directory: /nonexistent/dir: "
       "stat /nonexistent/dir: no such file or directory",
       &ErrWorkingDir()},
      {Service(std::string(kExec) + "    workingDir: /proc/self/status\n"),
       "validate service working dir: workingDir must exist and be a directory: "
       "/proc/self/status is not a directory",
       &ErrWorkingDir()},
      {Service(std::string(kExec) + "    workingDir: \"/tmp\\0/x\"\n"),
       "validate service working dir: workingDir must exist and be a directory: /tmp\0/x: "
       "stat /tmp\0/x: invalid argument"s,
       &ErrWorkingDir()},
      {Service(std::string(kExec) + "  conditions: {env: [OK, 1ABC]}\n"),
       "spec.conditions.env: invalid service condition: invalid environment variable name: "
       "\"1ABC\"",
       &ErrInvalidServiceCondition()},
      {Service(std::string(kExec) + "  conditions: {env: '1DEBUG'}\n"),
       "spec.conditions.env: invalid service condition: invalid environment variable name: "
       "\"1DEBUG\"",
       &ErrInvalidServiceCondition()},
      {Service(std::string(kExec) + "  conditions: {file: '!'}\n"),
       "spec.conditions.file: invalid service condition: file path is empty: \"!\"",
       &ErrInvalidServiceCondition()},
      {Service(std::string(kExec) + "  conditions: {file: ['']}\n"),
       "spec.conditions.file: invalid service condition: file path is empty: \"\"",
       &ErrInvalidServiceCondition()},
      {Service(std::string(kExec) + "  lifecycle: {restart: Always}\n"),
       "spec.lifecycle.restart: invalid restart policy: Always (allowed: never, always, "
       "on-failure)",
       &ErrInvalidRestartPolicy()},
      {Service(std::string(kExec) + "  lifecycle: {restart: on-abnormal}\n"),
       "spec.lifecycle.restart: invalid restart policy: on-abnormal (allowed: never, always, "
       "on-failure)",
       &ErrInvalidRestartPolicy()},
      {Service(std::string(kExec) + "  lifecycle: {notifyType: notify}\n"),
       "spec.lifecycle.notifyType: invalid notifyType: notify (allowed: none, sd-notify)",
       &ErrInvalidNotifyType()},
      {Service(std::string(kExec) + "  logging: {level: trace}\n"),
       "spec.logging.level: invalid config log level: trace (allowed: debug, info, notice, "
       "warn, error)",
       &ErrInvalidLogLevel()},
      {Service(std::string(kExec) + "  logging: {level: warning}\n"),
       "spec.logging.level: invalid config log level: warning (allowed: debug, info, notice, "
       "warn, error)",
       &ErrInvalidLogLevel()},
      {Service(std::string(kExec) + "  lifecycle: {restartDelay: 2m}\n"),
       "validate service restart delays: restartDelay must be <= restartDelayMax: 2m0s > 1m0s",
       &ErrRestartDelayOrder()},
      {Service(std::string(kExec) + "  lifecycle: {restartDelayMax: 500ms}\n"),
       "validate service restart delays: restartDelay must be <= restartDelayMax: 1s > 500ms",
       &ErrRestartDelayOrder()},
      // The order of the checks decides which fault is reported.
      {Service("  exec: {args: [x]}\n", "web", "Timer"),
       "validate service: kind: invalid kind: expected Service, got Timer", &ErrInvalidKind()},
      {Service("  exec: {command: x, workingDir: /nonexistent}\n  conditions: {env: '1X'}\n"),
       "validate service working dir: workingDir must exist and be a directory: /nonexistent: "
       "stat /nonexistent: no such file or directory",
       &ErrWorkingDir()},
      {Service(std::string(kExec) + "  conditions: {env: '1X'}\n  lifecycle: {restart: x}\n"),
       "spec.conditions.env: invalid service condition: invalid environment variable name: "
       "\"1X\"",
       &ErrInvalidServiceCondition()},
      {Service(std::string(kExec) +
               "  lifecycle: {restart: x, notifyType: y}\n  logging: {level: z}\n"),
       "spec.lifecycle.restart: invalid restart policy: x (allowed: never, always, on-failure)",
       &ErrInvalidRestartPolicy()},
  };
  for (const Case& c : cases) {
    Result<ServiceConfig> r = ParseServiceFile(c.doc, "/s/web.yaml");
    // Stops here on an accepted document, as the next checks read r.error().
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().Text(), c.want) << c.doc;
    // Text and identity are checked apart: a message could read correctly and still have lost the
    // fixed error that callers test for with Is.
    EXPECT_TRUE(Is(r.error(), *c.fixed)) << c.doc;
  }
}

// The counterpart of the refused names: a dot is fine inside a name though "." and ".." are not, a
// leading dash is allowed, and so are non-ASCII letters, here an e with acute accent in UTF-8.
TEST(ValidateService, AcceptedNamesAndDelays) {
  for (const char* name : {"a.b", "-x", "web", "caf\xc3\xa9"}) {
    Result<ServiceConfig> r = ParseServiceFile(Service(kExec, name), "/w.yaml");
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().Text();
  }
  // Both are boundary cases where the delay equals the maximum: 1m against the default 60s, and 5s
  // against a given 5s. They would fail if the check became a strict less-than.
  for (const char* lifecycle : {"{restartDelay: 1m}", "{restartDelay: 5s, restartDelayMax: 5s}"}) {
    Result<ServiceConfig> r = ParseServiceFile(
        Service(std::string(kExec) + "  lifecycle: " + lifecycle + "\n"), "/w.yaml");
    EXPECT_TRUE(r.ok()) << lifecycle << ": " << r.error().Text();
  }
  // The hook pattern check's error keeps its own identity too.
  Result<ServiceConfig> r =
      ParseServiceFile(Service(std::string(kExec) + "    envAllowHookList: ['A*B']\n"), "/w.yaml");
  EXPECT_TRUE(Is(r.error(), helpers::ErrInvalidGlob()));
}

TEST(ValidateService, EnvConditionForms) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    // Tells "MODE=" from a bare "MODE": both leave Value empty, but only the first compares
    // against a value.
    bool has_value;
    // Two negations don't cancel out: "!MODE!=prod" is as negative as "!MODE=prod" and
    // "MODE!=prod".
    bool negative;
  } cases[] = {
      {"DEBUG", "DEBUG", "", false, false},        {"!DEBUG", "DEBUG", "", false, true},
      {"MODE=prod", "MODE", "prod", true, false},  {"MODE!=prod", "MODE", "prod", true, true},
      {"!MODE!=prod", "MODE", "prod", true, true}, {"!MODE=prod", "MODE", "prod", true, true},
      {"MODE=", "MODE", "", true, false},          {"_A1=x=y", "_A1", "x=y", true, false},
  };
  // Values may contain "=": "_A1=x=y" is cut at the first one, giving the name "_A1" and the value
  // "x=y".
  for (const Case& c : cases) {
    Result<ServiceEnvCondition> r = parseServiceEnvCondition(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->Name, c.name) << c.text;
    EXPECT_EQ(r->Value, c.value) << c.text;
    EXPECT_EQ(r->HasValue, c.has_value) << c.text;
    EXPECT_EQ(r->Negative, c.negative) << c.text;
  }
  // "A=B!=C" is refused because "!=" takes precedence over the earlier "=", which leaves "A=B" as
  // the name. "!", "=x" and "!=x" fail on an empty name, and "Ä" fails because only ASCII letters
  // count.
  for (const char* bad : {"1ABC", "", "!", "A=B!=C", "=x", "A-B", "!=x", "Ä"}) {
    Result<ServiceEnvCondition> r = parseServiceEnvCondition(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The bare parser doesn't quote the entry. The spec.conditions.env prefix and the quoted text
    // seen in the Messages test are added on the way through a whole document.
    EXPECT_EQ(r.error().Text(), "invalid service condition: invalid environment variable name");
  }
}

// One schedule option is given because a timer without any is refused; the rest of the values
// checked first are defaults.
TEST(ValidateTimer, DefaultsAndFlattening) {
  Result<TimerConfig> r = ParseTimerFile(
      Timer(std::string(kExec) + "  schedule: {onStartupDelay: 10s}\n"), "/t/tick.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->OnStartupDelay, 10s);
  EXPECT_EQ(r->MaxInstances, 1);
  EXPECT_EQ(r->QueueDepth, 0);
  EXPECT_FALSE(r->Concurrent);
  EXPECT_EQ(r->RuntimeMax, 0s);
  EXPECT_EQ(r->LogLevel, "info");
  EXPECT_TRUE(r->CaptureOutput);
  EXPECT_TRUE(r->RandomizedDelayDefault);
  EXPECT_EQ(r->SourceFile, "/t/tick.yaml");

  struct Delay {
    const char* text;
    // True for a delay that counts as not given. "0s" and an empty text do, but "0%" does not: it
    // is kept as an explicit percentage of zero.
    bool is_default;
    bool is_percent;
    // Holds the number as written, so "100%" is 100 and not 1.0.
    double percent;
    Duration duration;
  } delays[] = {
      {"0s", true, false, 0, 0s},     {"''", true, false, 0, 0s},    {"0%", false, true, 0, 0s},
      {"100%", false, true, 100, 0s}, {"30s", false, false, 0, 30s},
  };
  for (const Delay& d : delays) {
    // onCalendar is there to satisfy the schedule requirement. No validator is passed, so "daily"
    // is not examined.
    r = ParseTimerFile(Timer(std::string(kExec) +
                             "  schedule: {onCalendar: daily, randomizedDelay: " + d.text + "}\n"),
                       "/t.yaml");
    ASSERT_TRUE(r.ok()) << d.text << ": " << r.error().Text();
    EXPECT_EQ(r->RandomizedDelayDefault, d.is_default) << d.text;
    EXPECT_EQ(r->RandomizedDelayIsPercent, d.is_percent) << d.text;
    EXPECT_EQ(r->RandomizedDelayPercent, d.percent) << d.text;
    EXPECT_EQ(r->RandomizedDelayDuration, d.duration) << d.text;
  }

  r = ParseTimerFile(
      Timer(std::string(kExec) + "  schedule: {onTriggerDelay: 1m}\n  behavior: {maxInstances: 0}\n"
                                 "  logging: {captureOutput: false}\n"),
      "/t.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A maxInstances of 0 is treated as not given and becomes 1, whereas a negative one is refused,
  // as the -2 case of the Messages test shows.
  EXPECT_EQ(r->MaxInstances, 1);
  // CaptureOutput defaults to true, so an explicit false must be kept apart from an absent key.
  EXPECT_FALSE(r->CaptureOutput);
}

// The log level and maxInstances cases carry a valid schedule, because the schedule check comes
// before both and would otherwise be the one reported.
TEST(ValidateTimer, Messages) {
  const std::string exec = kExec;
  struct Case {
    std::string doc;
    std::string want;
    const Error* fixed;
  } cases[] = {
      {"apiVersion: v0\nkind: Timer\n",
       "validate timer: apiVersion: unsupported apiVersion: v0 (allowed: v1)",
       &ErrUnsupportedAPIVersion()},
      {Service(exec + "  schedule: {onStartupDelay: 1s}\n", "t", "Service"),
       "validate timer: kind: invalid kind: expected Timer, got Service", &ErrInvalidKind()},
      {Timer(exec + "  schedule: {onStartupDelay: 1s}\n", "\"t\\n[x] INFO y\""),
       "validate timer: invalid resource name: \"t\\n[x] INFO y\"", &ErrInvalidResourceName()},
      {Timer("  exec: {command: ''}\n"), "validate timer: spec.exec.command is required",
       &ErrCommandRequired()},
      {Timer(exec + "    workingDir: /nonexistent\n"),
       "validate timer working dir: workingDir must exist and be a directory: /nonexistent: "
       "stat /nonexistent: no such file or directory",
       &ErrWorkingDir()},
      {Timer(exec + "  behavior: {queueDepth: -1}\n"),
       "validate timer behavior: behavior.queueDepth must be >= 0: got -1", &ErrQueueDepth()},
      {Timer(exec), "validate timer schedule: at least one schedule option required",
       &ErrScheduleRequired()},
      {Timer(exec + "  schedule: {onCalendar: []}\n"),
       "validate timer schedule: at least one schedule option required", &ErrScheduleRequired()},
      {Timer(exec + "  schedule: {onCalendar: [daily, bogus]}\n"),
       "validate timer schedule: invalid calendar expression: \"bogus\": unknown expression",
       &ErrInvalidCalendar()},
      {Timer(exec + "  schedule: {onStartupDelay: 1s}\n  logging: {level: trace}\n"),
       "spec.logging.level: invalid config log level: trace (allowed: debug, info, notice, "
       "warn, error)",
       &ErrInvalidLogLevel()},
      {Timer(exec + "  schedule: {onStartupDelay: 1s}\n  behavior: {maxInstances: -2}\n"),
       "validate timer defaults: behavior.maxInstances must be >= 1: got -2", &ErrMaxInstances()},
      // Order: behaviour before schedule, schedule before the log level.
      {Timer(exec + "  behavior: {queueDepth: -1}\n"),
       "validate timer behavior: behavior.queueDepth must be >= 0: got -1", &ErrQueueDepth()},
      {Timer(exec + "  logging: {level: trace}\n"),
       "validate timer schedule: at least one schedule option required", &ErrScheduleRequired()},
  };
  // A default-constructed Error means success. With [daily, bogus] the first text passes and the
  // second fails, so the message must name "bogus" and end with the validator's own text.
  const CalendarValidator validator = [](const std::string& expr) {
    return expr == "daily" ? Error() : NewError("unknown expression");
  };
  for (const Case& c : cases) {
    Result<TimerConfig> r = ParseTimerFile(c.doc, "/t/t.yaml", validator);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().Text(), c.want) << c.doc;
    EXPECT_TRUE(Is(r.error(), *c.fixed)) << c.doc;
  }
}

// Without a validator even "not a calendar" is accepted and kept as written; calendar syntax is
// judged solely by the function passed in.
TEST(ValidateTimer, CalendarTextsWithoutAndWithValidator) {
  // The second entry looks like a date but must arrive as its plain text, unchanged.
  const std::string doc =
      Timer(std::string(kExec) + "  schedule:\n    onCalendar: [not a calendar, 2024-06-01]\n");
  Result<TimerConfig> r = ParseTimerFile(doc, "/t.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->OnCalendar, (std::vector<std::string>{"not a calendar", "2024-06-01"}));

  std::vector<std::string> seen;
  r = ParseTimerFile(doc, "/t.yaml", [&](const std::string& expr) {
    seen.push_back(expr);
    return Error();
  });
  ASSERT_TRUE(r.ok());
  // Comparing whole lists requires the validator to get every text exactly once and in document
  // order, the same texts that end up in the record.
  EXPECT_EQ(seen, r->OnCalendar);
}

}  // namespace
}  // namespace hux::config
