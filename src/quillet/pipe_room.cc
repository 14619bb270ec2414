#include "quillet/pipe_room.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace quillet {

namespace {

size_t PageSize() {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

// The most slots n bytes can take.
size_t SlotsFor(size_t n) { return (n + PageSize() - 1) / PageSize(); }

// The longest prefix of data that ends with a newline and is at most room
// bytes; when the first line alone is longer, that line.
size_t WholeLines(std::string_view data, size_t room) {
  if (data.size() <= room) return data.size();
  const size_t cut = room == 0 ? std::string_view::npos : data.rfind('\n', room - 1);
  if (cut != std::string_view::npos) return cut + 1;
  const size_t nl = data.find('\n', room);
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

}  // namespace

size_t PipeRoom::Piece(int fd, std::string_view data) {
  if (data.size() <= PIPE_BUF) return data.size();  // atomic
  const int size = fcntl(fd, F_GETPIPE_SZ);
  const int unread = Unread(fd);
  if (size <= 0 || unread < 0) {
    return WholeLines(data, PIPE_BUF);
  }
  const uint64_t left = static_cast<uint64_t>(unread);
  // What the reader has taken never goes down: unread bytes beyond ours are
  // someone else's.
  if (written_ > left) taken_ = std::max(taken_, written_ - left);
  while (!writes_.empty() && writes_.front().end <= taken_) {
    slots_ -= writes_.front().slots;
    writes_.pop_front();
  }
  size_t used = slots_;
  const uint64_t ours = written_ - taken_;
  if (left > ours) used += SlotsFor(static_cast<size_t>(left - ours)) + 1;
  const size_t slots = static_cast<size_t>(size) / PageSize();
  const size_t room = used < slots ? (slots - used) * PageSize() : 0;
  return WholeLines(data, std::max<size_t>(room, PIPE_BUF));
}

int PipeRoom::Unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

void PipeRoom::Wrote(size_t n) {
  if (n == 0) return;
  written_ += n;
  // The slots it takes beyond the one it may share with the write before.
  const size_t slots = SlotsFor(n);
  writes_.push_back({written_, slots});
  slots_ += slots;
}

}  // namespace quillet
