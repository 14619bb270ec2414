#include "quillet/logger.h"

#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "base/escape.h"
#include "base/paths.h"
#include "quillet/background_writer.h"
#include "quillet/batch.h"
#include "quillet/count_lines.h"
#include "quillet/kept_lines.h"
#include "quillet/relayed_lines.h"

namespace quillet {

namespace {

// The lines of one thread are laid out in this buffer, so a written line
// allocates nothing once the buffer has grown to the longest line. A buffer
// that grew unusually large is released again.
constexpr size_t kMaxKeptBuffer = 64 * 1024;

// Reads a value of exactly type T under key, or of one of the alternatives Us
// (converted to T), so that a caller storing a concrete writer or formatter
// type is not silently ignored.
template <class T, class... Us>
std::optional<T> ReadAs(const hux::Context& ctx, std::string_view key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return std::nullopt;
  if (const T* t = std::any_cast<T>(v)) return *t;
  std::optional<T> out;
  auto try_type = [&]<class U>() {
    if (const U* u = std::any_cast<U>(v); u != nullptr && !out) out = T(*u);
  };
  (try_type.template operator()<Us>(), ...);
  return out;
}

std::string FieldText(const hux::FmtArg& value) {
  if (value.kind() == hux::FmtArg::Kind::kString) return std::string(value.s());
  return hux::FormatList("%v", &value, 1);
}

}  // namespace

hux::Context ContextWithFormatter(const hux::Context& ctx, std::shared_ptr<Formatter> formatter) {
  return hux::WithValue(ctx, std::string(kFormatterKey), std::move(formatter));
}
hux::Context ContextWithLevel(const hux::Context& ctx, Level level) {
  return hux::WithValue(ctx, std::string(kLevelKey), level);
}
hux::Context ContextWithOutput(const hux::Context& ctx, std::shared_ptr<Writer> output) {
  return hux::WithValue(ctx, std::string(kOutputKey), std::move(output));
}
hux::Context ContextWithFields(const hux::Context& ctx, Fields fields) {
  return hux::WithValue(ctx, std::string(kFieldsKey), std::move(fields));
}
hux::Context ContextWithTraceID(const hux::Context& ctx, std::string trace_id) {
  return hux::WithValue(ctx, std::string(kTraceIDKey), std::move(trace_id));
}
hux::Context ContextWithReportCaller(const hux::Context& ctx, bool report_caller) {
  return hux::WithValue(ctx, std::string(kReportCallerKey), report_caller);
}
hux::Context ContextWithCallerSkip(const hux::Context& ctx, int caller_skip) {
  return hux::WithValue(ctx, std::string(kCallerSkipKey), caller_skip);
}

std::optional<Fields> GetFields(const hux::Context& ctx) {
  if (const Fields* f = ctx.ValueAs<Fields>(kFieldsKey)) return *f;
  return std::nullopt;
}

std::string GetTraceID(const hux::Context& ctx) {
  if (const std::string* s = ctx.ValueAs<std::string>(kTraceIDKey)) return *s;
  return {};
}

// ---- Entry ----

Entry Entry::WithField(std::string key, const hux::FmtArg& value) const& {
  Entry e(logger_);
  e.fields_ = fields_;
  e.fields_.insert_or_assign(std::move(key), FieldText(value));
  e.overrides_ = overrides_ ? overrides_ : EntryOverrides{};
  return e;
}

// The receiver is a temporary that nobody can observe afterwards, so its
// fields are moved instead of copied.
Entry Entry::WithField(std::string key, const hux::FmtArg& value) && {
  fields_.insert_or_assign(std::move(key), FieldText(value));
  if (!overrides_) overrides_.emplace();
  return std::move(*this);
}

Entry Entry::WithError(const hux::Error& err) const& { return WithField("error", err.Text()); }
Entry Entry::WithError(const hux::Error& err) && {
  return std::move(*this).WithField("error", err.Text());
}

void Entry::LogList(Level level, const FormatString& f, const hux::FmtArg* args, size_t n) const {
  const hux::WallTime now = std::chrono::system_clock::now();
  const std::string message = hux::FormatList(f.text, args, n);
  logger_->Write(level, *this, f.location, now, {}, message, Logger::kEscaped);
}

void Entry::Message(Level level, const FormatString& msg) const {
  if (!Enabled(level)) return;
  logger_->Write(level, *this, msg.location, std::chrono::system_clock::now(), {}, msg.text,
                 Logger::kEscaped);
}

void Entry::Joined(Level level, std::string_view prefix, std::string_view text,
                   std::source_location loc) const {
  if (!Enabled(level)) return;
  const LineBatch* batch = LineBatch::Current();
  const hux::WallTime now =
      batch != nullptr && batch->stamp() ? *batch->stamp() : std::chrono::system_clock::now();
  logger_->Write(level, *this, loc, now, prefix, text, Logger::kRelayed);
}

void Entry::Exit(int code) const {
  std::function<void(int)> f;
  {
    std::lock_guard lock(logger_->mu_);
    f = logger_->exit_func_;
  }
  if (f) f(code);
}

void Entry::PanicWith(const FormatString& f, const std::string& msg) const {
  if (Enabled(Level::kPanic)) {
    logger_->Write(Level::kPanic, *this, f.location, std::chrono::system_clock::now(), {}, msg,
                   Logger::kEscaped);
  }
  std::function<void(const std::string&)> panic;
  {
    std::lock_guard lock(logger_->mu_);
    panic = logger_->panic_func_;
  }
  if (panic) panic(msg);
}

// ---- Logger ----

Logger::Logger()
    : out_(StderrWriter()),
      level_(Level::kInfo.value()),
      formatter_(std::make_shared<TextFormatter>()),
      exit_func_([](int code) {
        DrainStderr();
        std::fflush(nullptr);
        _exit(code);
      }),
      panic_func_([](const std::string&) {
        DrainStderr();
        std::abort();
      }) {}

Entry Logger::FromContext(const hux::Context& ctx) const {
  Entry e(this);
  if (!ctx) return e;
  if (const Fields* f = ctx.ValueAs<Fields>(kFieldsKey)) e.fields_ = *f;
  if (const std::string* id = ctx.ValueAs<std::string>(kTraceIDKey); id && !id->empty()) {
    e.fields_.insert_or_assign("trace_id", *id);
  }
  auto overrides = [&e]() -> EntryOverrides& {
    if (!e.overrides_) e.overrides_.emplace();
    return *e.overrides_;
  };
  if (const Level* l = ctx.ValueAs<Level>(kLevelKey)) overrides().level = *l;
  if (auto f =
          ReadAs<std::shared_ptr<Formatter>, std::shared_ptr<TextFormatter>>(ctx, kFormatterKey);
      f && *f) {
    overrides().formatter = std::move(*f);
  }
  if (auto w =
          ReadAs<std::shared_ptr<Writer>, std::shared_ptr<FdWriter>, std::shared_ptr<StringWriter>,
                 std::shared_ptr<BackgroundWriter>>(ctx, kOutputKey);
      w && *w) {
    overrides().output = std::move(*w);
  }
  if (const bool* b = ctx.ValueAs<bool>(kReportCallerKey)) overrides().report_caller = *b;
  if (const int* s = ctx.ValueAs<int>(kCallerSkipKey)) overrides().caller_skip = *s;
  return e;
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  if (!out) return;
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  if (!formatter) return;
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::SetCallerSkip(int skip) {
  std::lock_guard lock(mu_);
  caller_skip_ = skip;
}

void Logger::SetTimestampFormat(std::string layout) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<TextFormatter>();
  if (const auto* text = dynamic_cast<const TextFormatter*>(formatter_.get())) *next = *text;
  next->TimestampFormat = std::move(layout);
  formatter_ = std::move(next);
}

void Logger::SetExitFunc(std::function<void(int)> f) {
  std::lock_guard lock(mu_);
  exit_func_ = std::move(f);
}

void Logger::SetPanicFunc(std::function<void(const std::string&)> f) {
  std::lock_guard lock(mu_);
  panic_func_ = std::move(f);
}

// One critical section reads the settings, lays the line out and writes it:
// the settings cannot change between reading and using them, and a line costs
// one lock and no reference-count traffic. Under a LineBatch the line is laid
// out into the batch's buffer instead, and written with the batch.
void Logger::Write(Level level, const Entry& entry, const std::source_location& loc,
                   hux::WallTime time, std::string_view prefix, std::string_view message,
                   MessageKind kind) const {
  thread_local std::string line_buf;
  thread_local std::string joined;
  thread_local std::string escaped;
  // The one place where outside text meets the log (base/escape.h): the
  // label always, the message unless it is relayed as its source shaped it.
  // Both are escaped into one buffer, before the lock.
  if (hux::NeedsEscape(prefix) || (kind == kEscaped && hux::NeedsEscape(message))) {
    escaped.clear();
    hux::AppendEscapedControls(&escaped, prefix);
    const size_t label = escaped.size();
    if (kind == kEscaped) {
      hux::AppendEscapedControls(&escaped, message);
    } else {
      escaped.append(message);
    }
    prefix = std::string_view(escaped).substr(0, label);
    message = std::string_view(escaped).substr(label);
  }
  // A FATAL line and a count are written on their own, after what the
  // thread's batch holds.
  const bool alone = level >= Level::kFatal || CountLines::Active();
  LineBatch* batch = alone ? nullptr : LineBatch::Current();
  // Lines of another logger are written under that logger's mutex, which
  // must not be taken while this one is held.
  if (batch != nullptr && batch->logger_ != this) batch->Flush();
  if (alone && LineBatch::Current() != nullptr) LineBatch::Current()->Flush();
  const EntryOverrides* ov = entry.overrides_ ? &*entry.overrides_ : nullptr;
  std::string& buf = batch != nullptr ? batch->Buffer() : line_buf;
  {
    std::lock_guard lock(mu_);
    const Formatter* formatter = ov && ov->formatter ? ov->formatter.get() : formatter_.get();
    const std::shared_ptr<Writer>& out = ov && ov->output ? ov->output : out_;
    const bool report_caller = ov && ov->report_caller ? *ov->report_caller : report_caller_;

    const Fields* fields = &entry.fields_;
    Fields with_caller;
    if (report_caller) {
      with_caller = entry.fields_;
      with_caller.insert_or_assign(
          "caller", hux::Format("%s:%d", hux::BasePath(loc.file_name()), loc.line()));
      fields = &with_caller;
    }
    if (batch == nullptr) {
      buf.clear();
    } else {
      batch->RetargetLocked(this, out);
    }
    if (prefix.empty()) {
      formatter->Format(&buf, time, level, message, fields);
    } else if (typeid(*formatter) == typeid(TextFormatter)) {
      // The usual formatter lays the two pieces out without joining them
      // first; one that derives from it sees the joined message.
      static_cast<const TextFormatter*>(formatter)->FormatJoined(&buf, time, level, prefix, message,
                                                                 fields);
    } else {
      joined.assign(prefix).append(message);
      formatter->Format(&buf, time, level, joined, fields);
    }
    if (batch == nullptr) {
      if (level < Level::kFatal && CountLines::Active()) {
        out->WriteCount(buf);
      } else if (level >= Level::kFatal || KeptLines::Active()) {
        out->WriteVital(buf);
      } else if (RelayedLines::Active()) {
        out->WriteRelayed(buf);
      } else {
        out->Write(buf);
      }
    } else if (buf.size() >= batch->flush_bytes_) {
      batch->FlushLocked();
    }
  }
  if (line_buf.capacity() > kMaxKeptBuffer) std::string().swap(line_buf);
  if (joined.capacity() > kMaxKeptBuffer) std::string().swap(joined);
  if (escaped.capacity() > kMaxKeptBuffer) std::string().swap(escaped);
}

Logger& DefaultLogger() {
  // Never destroyed: threads may log while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(); }

}  // namespace quillet
