#include "quillet/batch.h"

#include <mutex>

#include "quillet/logger.h"

namespace quillet {

namespace {

thread_local LineBatch* current_batch = nullptr;

// Storage grown beyond this (a very long line) is given back after a flush.
constexpr size_t kMaxKeptBuffer = 2 * LineBatch::kFlushBytes;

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

}  // namespace quillet
