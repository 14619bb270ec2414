// Checks of decoded unit-file documents, and their flattening into records.
#include "config/validate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>

#include "base/escape.h"
#include "base/format.h"
#include "config/errors.h"
#include "helpers/glob.h"

namespace hux::config {

namespace {

using namespace std::chrono_literals;

// The enumerations: the one source of both the checks and the "allowed:"
// list their messages show.
constexpr std::string_view kAPIVersions[] = {"v1"};
constexpr std::string_view kRestartPolicies[] = {"never", "always", "on-failure"};
constexpr std::string_view kNotifyTypes[] = {"none", "sd-notify"};
constexpr std::string_view kLogLevels[] = {"debug", "info", "notice", "warn", "error"};

// Compares exactly, including case: "Always" does not match "always".
bool oneOf(std::string_view value, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// " (allowed: a, b, c)", for the message of a refused value.
std::string allowedList(std::span<const std::string_view> allowed) {
  std::string s = " (allowed: ";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) s += ", ";
    s += allowed[i];
  }
  return s + ")";
}

// A value as a message shows it: a missing (empty) one as "", so that the
// message does not end in nothing.
std::string shownValue(std::string_view value) {
  return value.empty() ? std::string("\"\"") : std::string(value);
}

// An enumeration key: empty (not given) or one of allowed. A refusal reads
// "<key path>: <fixed error>: <value> (allowed: ...)".
Error checkEnum(std::string_view path, const Error& fixed, const std::string& value,
                std::span<const std::string_view> allowed) {
  // Empty passes because ApplyDefaults fills it in later. A level of "trace" is refused as
  // "spec.logging.level: <fixed error>: trace (allowed: debug, info, notice, warn, error)".
  if (value.empty() || oneOf(value, allowed)) return Error();
  return Errorf("%s: %w: %s%s", path, fixed, value, allowedList(allowed));
}

bool matchesLogLevel(std::string_view level) { return oneOf(level, kLogLevels); }

// The checks both kinds share, in order.
Error validateBasic(const std::string& api_version, const std::string& kind,
                    std::string_view expected_kind, const std::string& name,
                    const std::string& command, const std::vector<std::string>& hook_list,
                    const std::vector<std::string>& sys_list) {
  // Unlike the keys that go through checkEnum, the version has no default, so an empty one is
  // refused here and shown as "". The first failed check ends validation, so a document yields one
  // error at a time.
  if (!oneOf(api_version, kAPIVersions)) {
    return Errorf("apiVersion: %w: %s%s", ErrUnsupportedAPIVersion(), shownValue(api_version),
                  allowedList(kAPIVersions));
  }
  if (kind != expected_kind) {
    return Errorf("kind: %w: expected %s, got %s", ErrInvalidKind(), expected_kind,
                  shownValue(kind));
  }
  // Tested before the character rules, which have nothing to find in an empty name, so that a
  // missing name gets its own error.
  if (name.empty()) return ErrNameRequired();
  // The name becomes part of paths, API routes, views and log lines, and
  // must read there as itself: no control character (C0, DEL, C1) and no
  // byte that is not UTF-8, which every one of them would show escaped.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      NeedsEscape(name)) {
    return Errorf("%w: %q", ErrInvalidResourceName(), name);
  }
  if (command.empty()) return ErrCommandRequired();
  // Patterns are checked while loading, so a malformed one rejects the file at once. The message
  // quotes the pattern and wraps both the fixed error and the cause from ValidateGlob.
  for (const std::string& p : hook_list) {
    if (Error err = helpers::ValidateGlob(p)) {
      return Errorf("validate hook patterns: %w",
                    Errorf("%w %q: %w", ErrInvalidHookPattern(), p, err));
    }
  }
  for (const std::string& p : sys_list) {
    if (Error err = helpers::ValidateGlob(p)) {
      return Errorf("%w %q: %w", ErrInvalidSysPattern(), p, err);
    }
  }
  return Error();
}

// An empty working directory passes; otherwise it must name a directory now
// (symbolic links followed, relative paths from the current directory).
Error validateWorkingDir(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  // A path holding NUL cannot name a file; checking its prefix instead would
  // judge a different path.
  int err_no = 0;
  if (dir.find('\0') != std::string::npos) {
    err_no = EINVAL;
  } else if (stat(dir.c_str(), &st) != 0) {
    err_no = errno;
  }
  // Returning here keeps the next check sound: st is filled in only when stat succeeded.
  if (err_no != 0)
    return Errorf("%w: %s: %w", ErrWorkingDir(), dir, SysError("stat " + dir, err_no));
  if (!S_ISDIR(st.st_mode)) return Errorf("%w: %s is not a directory", ErrWorkingDir(), dir);
  return Error();
}

// One leading "!" turns the entry into "must not exist" and is dropped from the path: "!/run/x"
// gives Path "/run/x" with Exists false. The path is only stored, not looked up.
Result<ServiceFileCondition> parseServiceFileCondition(std::string_view text) {
  ServiceFileCondition c;
  if (!text.empty() && text[0] == '!') {
    c.Exists = false;
    text.remove_prefix(1);
  }
  // Checked after the mark is removed, so a lone "!" is refused just like an empty entry.
  if (text.empty()) return Errorf("%w: file path is empty", ErrInvalidServiceCondition());
  c.Path = std::string(text);
  return c;
}

// Parses both condition lists in written order and stops at the first bad entry. The output
// vectors may then hold the entries before it, so the caller must drop them on an error, as
// validateService does.
Error normalizeServiceConditions(const ServiceConditionsConfig& in,
                                 std::vector<ServiceEnvCondition>* env,
                                 std::vector<ServiceFileCondition>* files) {
  env->reserve(in.Env.size());
  for (const std::string& text : in.Env) {
    Result<ServiceEnvCondition> c = parseServiceEnvCondition(text);
    // The text quoted is the whole entry, with its "!", since the parser shortens only its own
    // view of it.
    if (!c.ok()) return Errorf("spec.conditions.env: %w: %q", c.error(), text);
    env->push_back(std::move(*c));
  }
  files->reserve(in.File.size());
  for (const std::string& text : in.File) {
    Result<ServiceFileCondition> c = parseServiceFileCondition(text);
    if (!c.ok()) return Errorf("spec.conditions.file: %w: %q", c.error(), text);
    files->push_back(std::move(*c));
  }
  return Error();
}

// Compares the delays as they will be after defaults, because a limit left out can still clash
// with a written delay: RestartDelay 90s with no maximum is refused, as 90s > 60s. Likewise a
// maximum of 500ms with no delay fails against 1s. Equal values pass. Nothing is written back.
Error validateRestartDelays(const LifecycleConfig& l) {
  const Duration delay = l.RestartDelay != Duration::zero() ? l.RestartDelay : Duration(1s);
  const Duration max = l.RestartDelayMax != Duration::zero() ? l.RestartDelayMax : Duration(60s);
  if (max < delay) {
    return Errorf("validate service restart delays: %w",
                  Errorf("%w: %v > %v", ErrRestartDelayOrder(), delay, max));
  }
  return Error();
}

// Moves the eight exec keys into a flattened record: both kinds name them
// alike.
template <class Config>
void moveExec(ExecConfig& e, Config* c) {
  // ServiceConfig and TimerConfig have no common base, so the template relies on both using these
  // member names. The strings and containers in e must not be read afterwards.
  c->Command = std::move(e.Command);
  c->Args = std::move(e.Args);
  c->WorkingDir = std::move(e.WorkingDir);
  c->Env = std::move(e.Env);
  c->EnvAllowSysList = std::move(e.EnvAllowSysList);
  c->EnvAllowHookList = std::move(e.EnvAllowHookList);
  c->User = std::move(e.User);
  c->Group = std::move(e.Group);
}

// Takes the document apart: texts and lists are moved, durations copied. Values not given are
// still zero or empty in the result, so the caller must run ApplyDefaults on it.
ServiceConfig buildServiceConfig(ServiceFile&& f, const std::string& path,
                                 std::vector<ServiceEnvCondition> env,
                                 std::vector<ServiceFileCondition> files) {
  ExecConfig& e = f.Spec.Exec;
  LifecycleConfig& l = f.Spec.Lifecycle;
  ServiceConfig c;
  c.Name = std::move(f.Metadata.Name);
  c.Description = std::move(f.Metadata.Description);
  moveExec(e, &c);
  c.EnvConditions = std::move(env);
  c.FileConditions = std::move(files);
  c.Restart = std::move(l.Restart);
  c.StartTimeout = l.StartTimeout;
  c.StopTimeout = l.StopTimeout;
  c.NotifyType = std::move(l.NotifyType);
  c.WatchdogTimeout = l.WatchdogSec;
  c.RestartDelay = l.RestartDelay;
  c.RestartDelayMax = l.RestartDelayMax;
  c.RestartDelayReset = l.RestartDelayReset;
  c.LogLevel = std::move(f.Spec.Logging.Level);
  c.SourceFile = path;
  return c;
}

// A timer needs at least one trigger. A delay of 0s counts as not given, so a file with only a
// zero startup delay is refused, and a randomized delay alone does not count as a trigger.
Error validateTimerSchedule(const ScheduleConfig& s, const CalendarValidator& validator) {
  if (s.OnCalendar.empty() && s.OnStartupDelay == Duration::zero() &&
      s.OnTriggerDelay == Duration::zero() && s.OnStoppedDelay == Duration::zero()) {
    return ErrScheduleRequired();
  }
  // An empty validator skips the calendar check, since calling an empty std::function would throw.
  // Expressions are then kept as written.
  if (validator) {
    for (const std::string& expr : s.OnCalendar) {
      if (Error err = validator(expr)) {
        return Errorf("%w: %q: %w", ErrInvalidCalendar(), expr, err);
      }
    }
  }
  return Error();
}

// Like buildServiceConfig, this empties the document and fills in the record, leaving MaxInstances
// and LogLevel for ApplyDefaults.
TimerConfig buildTimerConfig(TimerFile&& f, const std::string& path) {
  ScheduleConfig& s = f.Spec.Schedule;
  TimerExecConfig& e = f.Spec.Exec;
  ConditionsConfig& k = f.Spec.Conditions;
  TimerConfig c;
  c.Name = std::move(f.Metadata.Name);
  c.Description = std::move(f.Metadata.Description);
  c.OnCalendar = std::move(s.OnCalendar);
  c.OnStartupDelay = s.OnStartupDelay;
  c.OnTriggerDelay = s.OnTriggerDelay;
  c.OnStoppedDelay = s.OnStoppedDelay;
  c.RandomizedDelayDuration = s.RandomizedDelay.Duration;
  c.RandomizedDelayPercent = s.RandomizedDelay.Percentage;
  c.RandomizedDelayIsPercent = s.RandomizedDelay.IsPercent;
  // A missing key and 0s both give true, while 0% gives false because IsPercent is set.
  // ApplyDefaults can set this flag but not clear it, so the value must be right here.
  c.RandomizedDelayDefault =
      !s.RandomizedDelay.IsPercent && s.RandomizedDelay.Duration == Duration::zero();
  moveExec(e, &c);
  // Still valid after moveExec, which takes only the ExecConfig members and leaves the ones
  // TimerExecConfig adds.
  c.RuntimeMax = e.RuntimeMaxSec;
  c.Concurrent = f.Spec.Behavior.Concurrent;
  c.MaxInstances = f.Spec.Behavior.MaxInstances;
  c.QueueDepth = f.Spec.Behavior.QueueDepth;
  c.PathExists = std::move(k.PathExists);
  c.PathNotExists = std::move(k.PathNotExists);
  c.FileNotEmpty = std::move(k.FileNotEmpty);
  c.DirectoryNotEmpty = std::move(k.DirectoryNotEmpty);
  c.LogLevel = std::move(f.Spec.Logging.Level);
  // A key left out means output is captured; only an explicit false turns it off.
  c.CaptureOutput = f.Spec.Logging.CaptureOutput.value_or(true);
  c.SourceFile = path;
  return c;
}

}  // namespace

// Stricter than checkEnum with the same list: an empty level is not valid here.
bool IsValidLogLevel(std::string_view level) { return matchesLogLevel(level); }

// A letter or underscore, then letters, digits or underscores. The ranges are spelled out so that
// the result does not depend on the locale: "_A1" passes, "1A" and "A-B" do not.
bool isValidEnvironmentName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Splits one entry into name, value and two flags. "!A=1" and "A!=1" both give Name "A", Value
// "1", HasValue and Negative. HasValue keeps "A=", an empty value, apart from "A", which names no
// value.
Result<ServiceEnvCondition> parseServiceEnvCondition(std::string_view text) {
  ServiceEnvCondition c;
  if (!text.empty() && text[0] == '!') {
    c.Negative = true;
    text.remove_prefix(1);
  }
  // "!=" is looked for first, over the whole rest, so A=B!=C names "A=B".
  if (size_t i = text.find("!="); i != std::string_view::npos) {
    c.Name = std::string(text.substr(0, i));
    c.Value = std::string(text.substr(i + 2));
    c.HasValue = true;
    // Set rather than flipped, so a leading "!" in front of NAME!=VALUE adds nothing.
    c.Negative = true;
  } else if (size_t j = text.find('='); j != std::string_view::npos) {
    // Only the first "=" splits, so A=B=C gives the value "B=C".
    c.Name = std::string(text.substr(0, j));
    c.Value = std::string(text.substr(j + 1));
    c.HasValue = true;
  } else {
    c.Name = std::string(text);
  }
  // Checked once for all the forms. It also refuses an empty name, as in "=x" or "!", and the name
  // "A=B" that A=B!=C produces.
  if (!isValidEnvironmentName(c.Name)) {
    return Errorf("%w: invalid environment variable name", ErrInvalidServiceCondition());
  }
  return c;
}

// Owns its copy of the document: the checks read it first, then the build step moves its contents
// out. The checks run from general to specific, and the first error is returned.
Result<ServiceConfig> validateService(ServiceFile f, const std::string& path) {
  const ExecConfig& e = f.Spec.Exec;
  if (Error err = validateBasic(f.APIVersion, f.Kind, "Service", f.Metadata.Name, e.Command,
                                e.EnvAllowHookList, e.EnvAllowSysList)) {
    return Errorf("validate service: %w", err);
  }
  if (Error err = validateWorkingDir(e.WorkingDir)) {
    return Errorf("validate service working dir: %w", err);
  }
  std::vector<ServiceEnvCondition> env;
  std::vector<ServiceFileCondition> files;
  if (Error err = normalizeServiceConditions(f.Spec.Conditions, &env, &files)) return err;
  const LifecycleConfig& l = f.Spec.Lifecycle;
  if (Error err = checkEnum("spec.lifecycle.restart", ErrInvalidRestartPolicy(), l.Restart,
                            kRestartPolicies)) {
    return err;
  }
  if (Error err = checkEnum("spec.lifecycle.notifyType", ErrInvalidNotifyType(), l.NotifyType,
                            kNotifyTypes)) {
    return err;
  }
  if (Error err =
          checkEnum("spec.logging.level", ErrInvalidLogLevel(), f.Spec.Logging.Level, kLogLevels)) {
    return err;
  }
  // Runs on the raw values, before ApplyDefaults, and so supplies the defaults for the two delays
  // itself.
  if (Error err = validateRestartDelays(l)) return err;
  // e and l refer into f, so neither may be used from here on.
  ServiceConfig c = buildServiceConfig(std::move(f), path, std::move(env), std::move(files));
  c.ApplyDefaults();
  return c;
}

// Follows the same path as validateService, with checks for the queue and the schedule in place of
// conditions, restart and notify type. The validator is passed in, so this code needs no knowledge
// of calendar syntax.
Result<TimerConfig> validateTimer(TimerFile f, const std::string& path,
                                  const CalendarValidator& validator) {
  const TimerExecConfig& e = f.Spec.Exec;
  if (Error err = validateBasic(f.APIVersion, f.Kind, "Timer", f.Metadata.Name, e.Command,
                                e.EnvAllowHookList, e.EnvAllowSysList)) {
    return Errorf("validate timer: %w", err);
  }
  if (Error err = validateWorkingDir(e.WorkingDir)) {
    return Errorf("validate timer working dir: %w", err);
  }
  // Zero is accepted and stays zero, as ApplyDefaults has no default for the queue depth.
  if (f.Spec.Behavior.QueueDepth < 0) {
    return Errorf("validate timer behavior: %w",
                  Errorf("%w: got %d", ErrQueueDepth(), f.Spec.Behavior.QueueDepth));
  }
  if (Error err = validateTimerSchedule(f.Spec.Schedule, validator)) {
    return Errorf("validate timer schedule: %w", err);
  }
  if (Error err =
          checkEnum("spec.logging.level", ErrInvalidLogLevel(), f.Spec.Logging.Level, kLogLevels)) {
    return err;
  }
  TimerConfig c = buildTimerConfig(std::move(f), path);
  c.ApplyDefaults();
  // Has to come after ApplyDefaults, which turns a missing or zero count into 1. What is left to
  // refuse is a negative count: -2 passes through the defaults unchanged and is reported as "got
  // -2".
  if (c.MaxInstances < 1) {
    return Errorf("validate timer defaults: %w",
                  Errorf("%w: got %d", ErrMaxInstances(), c.MaxInstances));
  }
  return c;
}

}  // namespace hux::config
