// Log outputs. A Writer receives whole lines, one line per Write or, from a
// LineBatch, several, always under the logger's mutex; it must not log and
// must not wait for long. Write errors are swallowed: a log line that cannot
// be written is lost, never reported as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace quillet {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;

  // Writes lines that must not be dropped (a child's output: the child is
  // slowed instead, see HasRoom). The writer may take data's storage; data
  // is empty afterwards.
  virtual void WriteKept(std::string* data) {
    Write(*data);
    data->clear();
  }
  // Writes the program's own lines that must reach a reader that reads: its
  // report, its verdict, its shutdown (quillet::KeptLines) and FATAL lines.
  // They pass every bound that drops the program's other lines.
  virtual void WriteVital(std::string_view data) { Write(data); }
  // Writes lines that the program relays for others (syslog messages, hook
  // messages: quillet::RelayedLines). A flood of them may be dropped, never
  // at the cost of the program's own lines or the children's.
  virtual void WriteRelayed(std::string_view data) { Write(data); }
  // Writes lines that count lines given up on (quillet::CountLines): never
  // given up on in turn, so that what is missing is always said.
  virtual void WriteCount(std::string_view data) { WriteVital(data); }
  // Gives up on every line queued but the vital ones (the children's, the
  // relayed and the program's other lines), counted: for the end of a
  // program, whose last words then come next.
  virtual void GiveUpAllButVital() {}
  // Back-pressure for kept lines: false while the writer holds more of them
  // than it wants to. RoomFd() then polls readable once there is room again;
  // -1 for a writer that never holds back.
  virtual bool HasRoom() const { return true; }
  virtual int RoomFd() const { return -1; }
  // Bytes of kept lines the writer takes before HasRoom() turns false; 0
  // once it has; SIZE_MAX for a writer that never holds back.
  virtual size_t KeptRoom() const { return SIZE_MAX; }
  // The most kept lines it holds now (about what the reader takes in a
  // second); SIZE_MAX for a writer that never holds back.
  virtual size_t KeptBound() const { return SIZE_MAX; }
};

// Writes to a file descriptor with one write(2) per call (more only when the
// kernel takes part of the data or a signal interrupts it), on the caller's
// thread: for descriptors whose reader is ours. Standard error, whose reader
// is not, has a BackgroundWriter (background_writer.h).
class FdWriter : public Writer {
 public:
  // Does not own fd.
  explicit FdWriter(int fd) : fd_(fd) {}
  // Owns fd and closes it on destruction.
  explicit FdWriter(hux::UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.Get()) {}

  void Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  hux::UniqueFd owned_;
  int fd_;
};

// The process-wide writer for standard error (fd 2, not owned): a
// BackgroundWriter, so no caller waits for the log's reader.
const std::shared_ptr<Writer>& StderrWriter();

// Collects everything written, for tests. Safe for concurrent use.
class StringWriter : public Writer {
 public:
  void Write(std::string_view data) override;
  // Everything written so far.
  std::string Text() const;
  // The text split at newlines, without them (a last unterminated piece is kept).
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

std::shared_ptr<StringWriter> NewStringWriter();

}  // namespace quillet
