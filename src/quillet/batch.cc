#include "quillet/batch.h"

#include <mutex>

#include "quillet/logger.h"

namespace quillet {

namespace {

thread_local LineBatch* current_batch = nullptr;

}  // namespace

LineBatch::LineBatch(size_t flush_bytes)
    : previous_(current_batch), flush_bytes_(flush_bytes == 0 ? kFlushBytes : flush_bytes) {
  if (previous_ != nullptr) previous_->Flush();
  current_batch = this;
}

LineBatch::~LineBatch() {
  Flush();
  current_batch = previous_;
}

LineBatch* LineBatch::Current() { return current_batch; }

bool LineBatch::HasRoom() const { return out_ == nullptr || out_->HasRoom(); }

int LineBatch::RoomFd() const { return out_ == nullptr ? -1 : out_->RoomFd(); }

size_t LineBatch::KeptRoom() const {
  const size_t room = out_ == nullptr ? SIZE_MAX : out_->KeptRoom();
  return room > buf_.size() ? room - buf_.size() : 0;
}

size_t LineBatch::KeptBound() const { return out_ == nullptr ? SIZE_MAX : out_->KeptBound(); }

void LineBatch::Stamp() { stamp_ = std::chrono::system_clock::now(); }

void LineBatch::Flush() {
  if (buf_.empty()) return;
  std::lock_guard lock(logger_->mu_);
  FlushLocked();
}

void LineBatch::GiveUpQueued() {
  Flush();
  if (out_) out_->GiveUpAllButVital();
}

void LineBatch::SetVital(bool vital) {
  if (vital == vital_) return;
  Flush();
  vital_ = vital;
}

void LineBatch::FlushLocked() {
  if (!buf_.empty()) {
    handed_bytes_ += buf_.size();
    if (vital_) {
      out_->WriteVital(buf_);
    } else {
      out_->WriteKept(&buf_);
    }
    ++handed_;
  }
  buf_.clear();
  // Storage grown beyond four batches (a very long line) is given back.
  if (buf_.capacity() > 4 * flush_bytes_) std::string().swap(buf_);
  // The output may have taken the storage: a run that goes on after the
  // flush should not grow a new buffer step by step.
  Buffer();
}

void LineBatch::RetargetLocked(const Logger* logger, const std::shared_ptr<Writer>& out) {
  if (logger_ == logger && out_.get() == out.get()) return;
  FlushLocked();
  logger_ = logger;
  out_ = out;
}

std::string& LineBatch::Buffer() {
  // Made once with room for a full batch and its last line, so a burst does
  // not grow it step by step.
  if (buf_.capacity() < flush_bytes_ + 4096) buf_.reserve(flush_bytes_ + 4096);
  return buf_;
}

}  // namespace quillet
