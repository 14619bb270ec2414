#include "quillet/batch.h"

#include <mutex>

#include "quillet/logger.h"

namespace quillet {

namespace {

thread_local LineBatch* current_batch = nullptr;

// The buffer is made once with room for a full batch and its last line, so
// a burst does not grow it step by step; storage grown beyond four batches
// (a very long line) is given back after the flush.
constexpr size_t kInitialBuffer = LineBatch::kFlushBytes + 4096;
constexpr size_t kMaxKeptBuffer = 4 * LineBatch::kFlushBytes;

}  // namespace

LineBatch::LineBatch() : previous_(current_batch) {
  if (previous_ != nullptr) previous_->Flush();
  current_batch = this;
}

LineBatch::~LineBatch() {
  Flush();
  current_batch = previous_;
}

LineBatch* LineBatch::Current() { return current_batch; }

void LineBatch::Stamp() { stamp_ = std::chrono::system_clock::now(); }

void LineBatch::Flush() {
  if (buf_.empty()) return;
  std::lock_guard lock(logger_->mu_);
  FlushLocked();
}

void LineBatch::FlushLocked() {
  if (!buf_.empty()) out_->Write(buf_);
  buf_.clear();
  if (buf_.capacity() > kMaxKeptBuffer) std::string().swap(buf_);
}

std::string& LineBatch::Buffer() {
  if (buf_.capacity() < kInitialBuffer) buf_.reserve(kInitialBuffer);
  return buf_;
}

}  // namespace quillet
