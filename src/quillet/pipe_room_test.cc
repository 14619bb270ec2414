#include "quillet/pipe_room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"

namespace quillet {
namespace {

// 100-byte lines.
std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(99, 'a' + i % 26) + "\n";
  return out;
}

// The room follows the pipe: all of it while empty, one atomic piece while
// full, and what the reader frees once it reads; pieces end with a line.
TEST(PipeRoomTest, PiecesAreWholeLinesThatFit) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  hux::UniqueFd r(fds[0]), w(fds[1]);
  const int size = fcntl(w.Get(), F_GETPIPE_SZ);
  ASSERT_GE(size, 16 * 4096);
  const std::string data = Lines(3000);  // more than the pipe holds
  PipeRoom room;

  // Empty: whole lines up to the pipe's size.
  size_t piece = room.Piece(w.Get(), data);
  EXPECT_LE(piece, static_cast<size_t>(size));
  EXPECT_GT(piece, static_cast<size_t>(size) - 100);
  EXPECT_EQ(data[piece - 1], '\n');
  ASSERT_EQ(write(w.Get(), data.data(), piece), static_cast<ssize_t>(piece));
  room.Wrote(piece);

  // Full as far as the writer can tell: an atomic piece of whole lines.
  size_t next = room.Piece(w.Get(), std::string_view(data).substr(piece));
  EXPECT_LE(next, static_cast<size_t>(PIPE_BUF));
  EXPECT_EQ(data[piece + next - 1], '\n');

  // The reader takes it all: the whole pipe again.
  std::string buf(static_cast<size_t>(size), '\0');
  ASSERT_EQ(read(r.Get(), buf.data(), buf.size()), static_cast<ssize_t>(piece));
  EXPECT_GT(room.Piece(w.Get(), std::string_view(data).substr(piece)),
            static_cast<size_t>(size) - 100);

  // Bytes someone else wrote take room too.
  ASSERT_EQ(write(w.Get(), data.data(), 8192), 8192);
  EXPECT_LE(room.Piece(w.Get(), std::string_view(data).substr(piece)),
            static_cast<size_t>(size) - 8192);
}

}  // namespace
}  // namespace quillet
