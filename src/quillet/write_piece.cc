#include "quillet/write_piece.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// The longest prefix of data that ends with a newline and is at most limit
// bytes; when the first line alone is longer, its first limit bytes.
size_t WholeLines(std::string_view data, size_t limit) {
  if (data.size() <= limit) return data.size();
  const size_t cut = data.rfind('\n', limit - 1);
  return cut != std::string_view::npos ? cut + 1 : limit;
}

}  // namespace

Sink SinkOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Sink::kStream;
  if (S_ISREG(st.st_mode)) return Sink::kFile;
  if (S_ISFIFO(st.st_mode)) {
    // A pipe in packet mode gives every write slots of its own, which the
    // unread bytes do not tell; pieces of a page are atomic there.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0 ? Sink::kStream : Sink::kPipe;
  }
  return Sink::kStream;
}

size_t PipeRoom(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  int unread = 0;
  if (size <= 0 || ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return 0;
  const size_t page = PageSize();
  const size_t slots = static_cast<size_t>(size) / page;
  const size_t n = static_cast<size_t>(unread);
  const size_t used = n == 0 ? 0 : 2 * ((n + page - 1) / page) + 2;
  return used < slots ? (slots - used) * page : 0;
}

size_t NextPiece(Sink sink, int fd, std::string_view data) {
  switch (sink) {
    case Sink::kFile:
      return data.size();
    case Sink::kPipe:
      if (data.size() <= PIPE_BUF) return data.size();  // atomic
      return WholeLines(data, std::max<size_t>(PipeRoom(fd), PIPE_BUF));
    case Sink::kStream:
      break;
  }
  return WholeLines(data, kStreamPiece);
}

bool ShortOfRoom(Sink sink, std::string_view data, size_t piece) {
  return sink == Sink::kPipe && piece < data.size() && piece <= PIPE_BUF;
}

}  // namespace quillet
