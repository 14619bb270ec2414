/*
 * FdWriter loops on write(2) until the data is gone or a call fails; StringWriter gathers text
 * under a mutex.
 */
#include "quillet/writer.h"

#include <unistd.h>

#include <cerrno>

namespace quillet {

void FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The unwritten rest is dropped, on EAGAIN from a non-blocking descriptor too.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  text_.append(data);
}

std::string StringWriter::Text() const {
  std::lock_guard lock(mu_);
  // Copied under the lock, so later writes don't affect the caller's string.
  return text_;
}

std::vector<std::string> StringWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb" yields "a", "" and "b"; a final newline adds no empty line.
  while (start < text_.size()) {
    size_t nl = text_.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text_.substr(start));
      break;
    }
    lines.push_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void StringWriter::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

std::shared_ptr<StringWriter> NewStringWriter() { return std::make_shared<StringWriter>(); }

}  // namespace quillet
