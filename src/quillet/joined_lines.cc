#include "quillet/joined_lines.h"

#include <chrono>
#include <typeinfo>

#include "base/escape.h"
#include "quillet/batch.h"

namespace quillet {

namespace {

// Storage of the runs of one thread, kept between runs so that a run
// allocates nothing.
struct RunText {
  std::string head;
  std::string tail;
};
thread_local RunText run_text;

}  // namespace

JoinedLines::JoinedLines(const Entry& entry, Level level, std::string_view prefix,
                         std::source_location loc)
    : entry_(entry), level_(level), prefix_(prefix), loc_(loc) {
  if (!entry.Enabled(level)) return;
  mode_ = Mode::kEach;
  LineBatch* batch = LineBatch::Current();
  if (batch == nullptr || level >= Level::kFatal) return;
  const Logger* logger = entry.logger_;
  // Lines of another logger are written under that logger's mutex, which
  // must not be taken while this one is held.
  if (batch->logger_ != nullptr && batch->logger_ != logger) batch->Flush();
  std::unique_lock<std::mutex> lock(logger->mu_);
  const EntryOverrides* ov = entry.overrides_ ? &*entry.overrides_ : nullptr;
  const Formatter* formatter = ov && ov->formatter ? ov->formatter.get() : logger->formatter_.get();
  const bool report_caller = ov && ov->report_caller ? *ov->report_caller : logger->report_caller_;
  // A formatter of another kind (or one derived from the text formatter)
  // sees each line whole, and the caller field is made per line.
  if (report_caller || typeid(*formatter) != typeid(TextFormatter)) return;
  const std::shared_ptr<Writer>& out = ov && ov->output ? ov->output : logger->out_;
  batch->RetargetLocked(logger, out);
  const auto* text = static_cast<const TextFormatter*>(formatter);
  const hux::WallTime now = batch->stamp() ? *batch->stamp() : std::chrono::system_clock::now();
  run_text.head.clear();
  text->AppendHead(&run_text.head, now, level);
  hux::AppendEscapedControls(&run_text.head, prefix);  // as Logger::Write does
  run_text.tail.clear();
  TextFormatter::AppendTail(&run_text.tail, &entry.fields_);
  batch->Buffer();
  mode_ = Mode::kBatched;
  lock_ = std::move(lock);
  batch_ = batch;
  head_ = &run_text.head;
  tail_ = &run_text.tail;
}

JoinedLines::~JoinedLines() {
  if (mode_ != Mode::kBatched) return;
  lock_.unlock();
}

void JoinedLines::AddBatched(std::string_view text) {
  std::string& buf = batch_->buf_;
  buf.append(*head_).append(text).append(*tail_);
  if (buf.size() >= batch_->flush_bytes_) batch_->FlushLocked();
}

}  // namespace quillet
