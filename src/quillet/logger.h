// The levelled, context-aware logger.
//
// There is one process-wide default Logger; code never holds a logger of its
// own. Before each line a caller builds an Entry from its current context and
// calls a level method on it:
//
//   quillet::FromContext(ctx).WithField("service", name).Infof("started in %v", d);
//
// Settings for a stretch of work (threshold, formatter, output, caller
// reporting) and fields to attach travel in the context under the keys below,
// so deriving a context with a setting changes the logging of everything that
// runs under it. A value of another type under a key is ignored.
//
// Outside text (file names, commands, environment entries, errors quoting
// them) cannot forge lines: the message of every level method and message
// form, every label and every field value are escaped on their way into the
// line (base/escape.h), so a line of the log is always one line, and holds
// no control character but the level's colours. Only the text of Joined is
// relayed as its source shaped it.
//
// Cost: the threshold is tested first, inline, before any argument is
// formatted; a suppressed line costs a comparison. A written line is formatted
// outside the lock, then laid out and written under the logger's mutex with
// one Write, so lines of concurrent threads never interleave. The mutex is
// innermost: formatters and writers must not log. Writers do not wait for
// the log's reader either: standard error's writer hands each line to a
// thread of its own (background_writer.h). A thread that logs many
// lines in a row can gather them into one write with a LineBatch (batch.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "quillet/formatter.h"
#include "quillet/level.h"
#include "quillet/writer.h"

namespace quillet {

// Context keys and the value type read under each.
inline constexpr std::string_view kFieldsKey = "quillet.fields";        // Fields
inline constexpr std::string_view kLevelKey = "quillet.level";          // Level
inline constexpr std::string_view kFormatterKey = "quillet.formatter";  // shared_ptr<Formatter>
inline constexpr std::string_view kOutputKey = "quillet.output";        // shared_ptr<Writer>
inline constexpr std::string_view kReportCallerKey = "quillet.report_caller";  // bool
inline constexpr std::string_view kCallerSkipKey = "quillet.caller_skip";      // int
inline constexpr std::string_view kTraceIDKey = "quillet.trace_id";            // std::string

// Setters the daemon uses.
hux::Context ContextWithFormatter(const hux::Context& ctx, std::shared_ptr<Formatter> formatter);
hux::Context ContextWithLevel(const hux::Context& ctx, Level level);
hux::Context ContextWithOutput(const hux::Context& ctx, std::shared_ptr<Writer> output);
// Setters for the remaining keys.
hux::Context ContextWithFields(const hux::Context& ctx, Fields fields);
hux::Context ContextWithTraceID(const hux::Context& ctx, std::string trace_id);
hux::Context ContextWithReportCaller(const hux::Context& ctx, bool report_caller);
hux::Context ContextWithCallerSkip(const hux::Context& ctx, int caller_skip);

// A copy of the fields stored in ctx; nullopt when absent or of another type.
std::optional<Fields> GetFields(const hux::Context& ctx);
// The trace id stored in ctx; empty when absent or of another type.
std::string GetTraceID(const hux::Context& ctx);

// A format text together with the place it was written, captured implicitly
// at the call site of a level method (the "caller" field).
struct FormatString {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatString(
      const S& s,  // NOLINT: implicit by design
      std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}

  std::string_view text;
  std::source_location location;
};

class Logger;
class LineBatch;
class JoinedLines;

// Per-entry settings taken from the context; an unset member means the
// logger's own setting applies.
struct EntryOverrides {
  std::optional<Level> level;
  std::shared_ptr<Formatter> formatter;
  std::shared_ptr<Writer> output;
  std::optional<bool> report_caller;
  std::optional<int> caller_skip;
};

// What a caller logs through: a logger, fields and context overrides. Cheap
// to make per line; it never changes once made (WithField returns a new one).
// An Entry must not outlive its Logger (the default logger lives forever).
class Entry {
 public:
  explicit Entry(const Logger* logger) : logger_(logger) {}

  // True when a line at this level would be written.
  bool Enabled(Level level) const;

  template <class... A>
  void Tracef(FormatString f, const A&... args) const {
    Logf(Level::kTrace, f, args...);
  }
  template <class... A>
  void Debugf(FormatString f, const A&... args) const {
    Logf(Level::kDebug, f, args...);
  }
  template <class... A>
  void Infof(FormatString f, const A&... args) const {
    Logf(Level::kInfo, f, args...);
  }
  template <class... A>
  void Noticef(FormatString f, const A&... args) const {
    Logf(Level::kNotice, f, args...);
  }
  template <class... A>
  void Warnf(FormatString f, const A&... args) const {
    Logf(Level::kWarn, f, args...);
  }
  template <class... A>
  void Errorf(FormatString f, const A&... args) const {
    Logf(Level::kError, f, args...);
  }
  // Writes the line at FATAL (when enabled), then calls the logger's exit
  // function with 1.
  template <class... A>
  void Fatalf(FormatString f, const A&... args) const {
    Logf(Level::kFatal, f, args...);
    Exit(1);
  }
  // Writes the line at PANIC (when enabled), then calls the logger's panic
  // function with the message.
  template <class... A>
  void Panicf(FormatString f, const A&... args) const {
    const hux::FmtArg list[] = {hux::FmtArg(args)..., hux::FmtArg(0)};
    PanicWith(f, hux::FormatList(f.text, list, sizeof...(A)));
  }

  // The message forms write the message as it stands: a percent sign in it
  // is not a verb.
  void Trace(FormatString msg) const { Message(Level::kTrace, msg); }
  void Debug(FormatString msg) const { Message(Level::kDebug, msg); }
  void Info(FormatString msg) const { Message(Level::kInfo, msg); }
  void Notice(FormatString msg) const { Message(Level::kNotice, msg); }
  void Warn(FormatString msg) const { Message(Level::kWarn, msg); }
  void Error(FormatString msg) const { Message(Level::kError, msg); }
  void Fatal(FormatString msg) const {
    Message(Level::kFatal, msg);
    Exit(1);
  }
  void Panic(FormatString msg) const { PanicWith(msg, std::string(msg.text)); }

  // The message form at a level chosen at run time.
  void Log(Level level, FormatString msg) const { Message(level, msg); }

  // Writes prefix followed by text as the message: the shape of a child's
  // output line behind its label ("[service:web] " and the line), without a
  // pass through the printf formatter. The prefix names outside things and
  // is escaped like any message; the text is relayed as its source shaped
  // it, unescaped: a child's own line (never a newline: its pipe is split at
  // each), a datagram's text that its receiver made safe, or a report of
  // several lines that the daemon laid out from escaped parts. Nothing is
  // joined when the level is suppressed.
  void Joined(Level level, std::string_view prefix, std::string_view text,
              std::source_location loc = std::source_location::current()) const;

  // A new entry with key set to the value's default text (%v), replacing an
  // earlier value; this entry is not changed.
  Entry WithField(std::string key, const hux::FmtArg& value) const&;
  Entry WithField(std::string key, const hux::FmtArg& value) &&;
  // WithField("error", err): written as the error's text ("<nil>" if absent).
  Entry WithError(const hux::Error& err) const&;
  Entry WithError(const hux::Error& err) &&;

  const Fields& fields() const { return fields_; }
  const std::optional<EntryOverrides>& overrides() const { return overrides_; }

 private:
  friend class Logger;
  friend class JoinedLines;

  template <class... A>
  void Logf(Level level, const FormatString& f, const A&... args) const {
    if (!Enabled(level)) return;
    const hux::FmtArg list[] = {hux::FmtArg(args)..., hux::FmtArg(0)};
    LogList(level, f, list, sizeof...(A));
  }
  void LogList(Level level, const FormatString& f, const hux::FmtArg* args, size_t n) const;
  void Message(Level level, const FormatString& msg) const;
  void Exit(int code) const;
  void PanicWith(const FormatString& f, const std::string& msg) const;

  const Logger* logger_;
  Fields fields_;
  std::optional<EntryOverrides> overrides_;
};

class Logger {
 public:
  // Standard error, a zero TextFormatter, threshold INFO, no caller reporting;
  // exit function: drain standard error's queue (DrainStderr), flush stdio
  // and _exit; panic function: the same drain, then abort.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // An entry from ctx: its fields (plus "trace_id" when a trace id is set) and
  // its overrides. An absent ctx gives a plain entry.
  Entry FromContext(const hux::Context& ctx) const;

  void SetLevel(Level level) { level_.store(level.value(), std::memory_order_relaxed); }
  Level GetLevel() const { return Level(level_.load(std::memory_order_relaxed)); }
  void SetOutput(std::shared_ptr<Writer> out);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetReportCaller(bool on);
  // Kept for callers that wrap the level methods. Call sites are captured at
  // compile time, so the caller field always names the level method's caller.
  void SetCallerSkip(int skip);
  // Replaces the formatter with a TextFormatter that uses this time layout,
  // keeping DisableColors when the current one is a TextFormatter.
  void SetTimestampFormat(std::string layout);
  void SetExitFunc(std::function<void(int)> f);
  void SetPanicFunc(std::function<void(const std::string&)> f);

  // The level methods without context: no fields, no overrides.
  template <class... A>
  void Tracef(FormatString f, const A&... args) const {
    Entry(this).Tracef(f, args...);
  }
  template <class... A>
  void Debugf(FormatString f, const A&... args) const {
    Entry(this).Debugf(f, args...);
  }
  template <class... A>
  void Infof(FormatString f, const A&... args) const {
    Entry(this).Infof(f, args...);
  }
  template <class... A>
  void Noticef(FormatString f, const A&... args) const {
    Entry(this).Noticef(f, args...);
  }
  template <class... A>
  void Warnf(FormatString f, const A&... args) const {
    Entry(this).Warnf(f, args...);
  }
  template <class... A>
  void Errorf(FormatString f, const A&... args) const {
    Entry(this).Errorf(f, args...);
  }
  template <class... A>
  void Fatalf(FormatString f, const A&... args) const {
    Entry(this).Fatalf(f, args...);
  }
  template <class... A>
  void Panicf(FormatString f, const A&... args) const {
    Entry(this).Panicf(f, args...);
  }
  void Trace(FormatString msg) const { Entry(this).Trace(msg); }
  void Debug(FormatString msg) const { Entry(this).Debug(msg); }
  void Info(FormatString msg) const { Entry(this).Info(msg); }
  void Notice(FormatString msg) const { Entry(this).Notice(msg); }
  void Warn(FormatString msg) const { Entry(this).Warn(msg); }
  void Error(FormatString msg) const { Entry(this).Error(msg); }
  void Fatal(FormatString msg) const { Entry(this).Fatal(msg); }
  void Panic(FormatString msg) const { Entry(this).Panic(msg); }

 private:
  friend class Entry;
  friend class LineBatch;
  friend class JoinedLines;

  // How Write treats the message; the prefix (a label) is always escaped.
  enum MessageKind {
    kEscaped,  // the daemon's own line: the message is escaped (base/escape.h)
    kRelayed,  // Entry::Joined: written as its source shaped it
  };

  // Lays out and writes one line (or adds it to the thread's LineBatch)
  // whose message is prefix followed by message. REQUIRES: mu_ not held.
  void Write(Level level, const Entry& entry, const std::source_location& loc, hux::WallTime time,
             std::string_view prefix, std::string_view message, MessageKind kind) const;

  // Guards the settings below and the layout plus write of each line.
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;                         // guarded by mu_
  std::atomic<int32_t> level_;                          // read without mu_
  std::shared_ptr<Formatter> formatter_;                // guarded by mu_
  std::function<void(int)> exit_func_;                  // guarded by mu_
  std::function<void(const std::string&)> panic_func_;  // guarded by mu_
  bool report_caller_ = false;                          // guarded by mu_
  int caller_skip_ = 0;                                 // guarded by mu_
};

// The process-wide default logger; made on first use, never destroyed.
Logger& DefaultLogger();
// A separate logger with the default settings (for tests and tools).
std::unique_ptr<Logger> NewLogger();

// DefaultLogger().FromContext(ctx).
inline Entry FromContext(const hux::Context& ctx) { return DefaultLogger().FromContext(ctx); }

inline bool Entry::Enabled(Level level) const {
  if (overrides_ && overrides_->level) return level >= *overrides_->level;
  return level.value() >= logger_->level_.load(std::memory_order_relaxed);
}

}  // namespace quillet
