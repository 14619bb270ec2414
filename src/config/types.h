// Unit-file records: the documents as written (ServiceFile, TimerFile), the
// validated and defaulted records every consumer works with (ServiceConfig,
// TimerConfig), the result of loading a configuration directory, and the
// three text forms some keys take (Duration text, StringOrSlice,
// RandomizedDelay).
//
// Conventions shared by every record here:
//   - a zero duration, a zero number or an empty text means "not given";
//     ApplyDefaults puts the default in its place;
//   - durations are hux::Duration (signed 64-bit nanoseconds);
//   - records are plain values: copying one copies every list and map, so a
//     copy shares nothing changeable with its source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace hux::config {

// ---------------------------------------------------------------------------
// Text forms.

// A list of texts written either as one scalar or as a sequence of scalars.
using StringOrSlice = std::vector<std::string>;

// A random delay before each timer run: either a duration bound or a
// percentage of the wait until the following trigger. "0%" is an explicit
// zero percentage; "0s" is the same as not writing the key.
struct RandomizedDelay {
  hux::Duration Duration{0};
  double Percentage = 0;
  bool IsPercent = false;
};

// Parses duration text as unit files write it (30s, 1m30s, 1.5h, 250ms, a lone
// 0). Errors: "invalid duration: <text>: <parser error>" and
// "invalid duration: <text> must be non-negative", both wrapping
// ErrInvalidDuration().
Result<Duration> ParseDurationText(std::string_view text);

// Parses the text of a randomized delay: "" sets nothing, "N%" a percentage
// in [0, 100], anything else a non-negative duration.
Result<RandomizedDelay> ParseRandomizedDelay(std::string_view text);

// ---------------------------------------------------------------------------
// Documents as written. Every key of a unit file maps to one field here.

struct Metadata {
  std::string Name;
  std::string Description;
};

// The keys that sit directly in the `exec` mapping of both kinds.
struct ExecConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  std::vector<std::string> EnvAllowSysList;
  std::vector<std::string> EnvAllowHookList;
  std::string User;
  std::string Group;
};

using ServiceExecConfig = ExecConfig;

struct ServiceConditionsConfig {
  StringOrSlice Env;
  StringOrSlice File;
};

struct LifecycleConfig {
  std::string Restart;
  Duration StartTimeout{0};
  Duration StopTimeout{0};
  std::string NotifyType;
  Duration WatchdogSec{0};
  Duration RestartDelay{0};
  Duration RestartDelayMax{0};
  Duration RestartDelayReset{0};
};

struct LoggingConfig {
  std::string Level;
};

struct ServiceSpec {
  ServiceExecConfig Exec;
  ServiceConditionsConfig Conditions;
  LifecycleConfig Lifecycle;
  LoggingConfig Logging;
};

struct ServiceFile {
  std::string APIVersion;
  std::string Kind;
  config::Metadata Metadata;
  ServiceSpec Spec;
};

struct ScheduleConfig {
  StringOrSlice OnCalendar;
  Duration OnStartupDelay{0};
  Duration OnTriggerDelay{0};
  Duration OnStoppedDelay{0};
  config::RandomizedDelay RandomizedDelay;
};

struct TimerExecConfig : ExecConfig {
  Duration RuntimeMaxSec{0};  // key runtimeMax
};

struct BehaviorConfig {
  bool Concurrent = false;
  int64_t MaxInstances = 0;
  int64_t QueueDepth = 0;
};

struct ConditionsConfig {
  StringOrSlice PathExists;
  StringOrSlice PathNotExists;
  StringOrSlice FileNotEmpty;
  StringOrSlice DirectoryNotEmpty;
};

struct TimerLogging {
  std::string Level;
  std::optional<bool> CaptureOutput;  // absent is told apart from false
};

struct TimerSpec {
  ScheduleConfig Schedule;
  TimerExecConfig Exec;
  BehaviorConfig Behavior;
  ConditionsConfig Conditions;
  TimerLogging Logging;
};

struct TimerFile {
  std::string APIVersion;
  std::string Kind;
  config::Metadata Metadata;
  TimerSpec Spec;
};

// ---------------------------------------------------------------------------
// Validated, flattened records.

// One `conditions.env` entry: NAME, !NAME, NAME=VALUE, !NAME=VALUE or
// NAME!=VALUE (the last two mean the same).
struct ServiceEnvCondition {
  std::string Name;
  std::string Value;
  bool HasValue = false;
  bool Negative = false;
};

// One `conditions.file` entry: a path that must exist, or (written with a
// leading "!") must not.
struct ServiceFileCondition {
  std::string Path;
  bool Exists = true;
};

struct ServiceConfig {
  std::string Name;
  std::string Description;
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  std::vector<std::string> EnvAllowSysList;
  std::vector<std::string> EnvAllowHookList;
  std::vector<ServiceEnvCondition> EnvConditions;
  std::vector<ServiceFileCondition> FileConditions;
  std::string User;
  std::string Group;
  std::string Restart;  // "never", "always" or "on-failure"
  Duration StartTimeout{0};
  Duration StopTimeout{0};
  std::string NotifyType;  // "none" or "sd-notify"
  Duration WatchdogTimeout{0};
  Duration RestartDelay{0};
  Duration RestartDelayMax{0};
  Duration RestartDelayReset{0};
  std::string LogLevel;  // "debug", "info", "notice", "warn" or "error"
  std::string SourceFile;

  // Fills every empty or zero field that has a default (restart "never",
  // start 30s, stop 8s, notify "none", watchdog 30s, restart delays 1s / 60s
  // / 300s, log level "info"). Idempotent.
  void ApplyDefaults();
};

struct TimerConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> OnCalendar;
  Duration OnStartupDelay{0};
  Duration OnTriggerDelay{0};
  Duration OnStoppedDelay{0};
  Duration RandomizedDelayDuration{0};
  double RandomizedDelayPercent = 0;
  bool RandomizedDelayIsPercent = false;
  // True when neither a non-zero duration nor a percentage was written: the
  // scheduler then applies its own default jitter.
  bool RandomizedDelayDefault = false;
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  std::vector<std::string> EnvAllowSysList;
  std::vector<std::string> EnvAllowHookList;
  std::string User;
  std::string Group;
  Duration RuntimeMax{0};  // zero: no limit
  bool Concurrent = false;
  int64_t MaxInstances = 0;
  int64_t QueueDepth = 0;
  std::vector<std::string> PathExists;
  std::vector<std::string> PathNotExists;
  std::vector<std::string> FileNotEmpty;
  std::vector<std::string> DirectoryNotEmpty;
  std::string LogLevel;
  bool CaptureOutput = true;
  std::string SourceFile;

  // MaxInstances 0 becomes 1, an empty LogLevel "info", and
  // RandomizedDelayDefault is set when no delay of either kind was given (it
  // is never cleared). Idempotent.
  void ApplyDefaults();
};

// A deep copy; a missing record gives a missing record.
std::shared_ptr<TimerConfig> Clone(const std::shared_ptr<const TimerConfig>& t);
inline std::shared_ptr<TimerConfig> Clone(const std::shared_ptr<TimerConfig>& t) {
  return Clone(std::shared_ptr<const TimerConfig>(t));
}

// ---------------------------------------------------------------------------
// Loading.

// Checks one calendar-expression text; an absent error means valid.
using CalendarValidator = std::function<Error(const std::string&)>;

// One rejected file.
struct LoadError {
  std::string File;  // the path of the rejected file
  Error Err;         // why
};

struct LoadResult {
  std::vector<std::shared_ptr<ServiceConfig>> Services;  // in load order
  std::vector<std::shared_ptr<TimerConfig>> Timers;      // in load order
  std::vector<LoadError> Errors;
};

// The first layer of every service and timer-run environment:
// PATH=/usr/sbin:/usr/bin:/sbin:/bin and LANG=C.UTF-8.
std::map<std::string, std::string> DefaultEnv();
// The same two entries as NAME=VALUE texts, PATH first.
std::vector<std::string> DefaultEnvSlice();

// True for the five log levels a unit file may name: "debug", "info",
// "notice", "warn", "error".
bool IsValidLogLevel(std::string_view level);

}  // namespace hux::config
