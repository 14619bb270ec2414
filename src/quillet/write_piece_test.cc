#include "quillet/write_piece.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "support/pipe.h"

namespace quillet {
namespace {

// 100-byte lines.
std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(99, 'a' + i % 26) + "\n";
  return out;
}

using hux::testing::Pipe;

// The room follows the pipe: all of it while empty, one atomic piece while
// full, and what the reader frees once it reads; pieces end with a line.
TEST(WritePieceTest, PipePiecesAreWholeLinesThatFit) {
  Pipe p;
  const int size = fcntl(p.w.Get(), F_GETPIPE_SZ);
  ASSERT_GE(size, 16 * 4096);
  ASSERT_EQ(SinkOf(p.w.Get()), Sink::kPipe);
  const std::string data = Lines(3000);  // more than the pipe holds
  auto piece = [&](size_t from) {
    return NextPiece(Sink::kPipe, p.w.Get(), std::string_view(data).substr(from));
  };

  // Empty: whole lines up to the pipe's size.
  const size_t first = piece(0);
  EXPECT_LE(first, static_cast<size_t>(size));
  EXPECT_GT(first, static_cast<size_t>(size) - 100);
  EXPECT_EQ(data[first - 1], '\n');
  ASSERT_EQ(write(p.w.Get(), data.data(), first), static_cast<ssize_t>(first));

  // Full as far as the writer can tell: an atomic piece of whole lines.
  const size_t next = piece(first);
  EXPECT_LE(next, static_cast<size_t>(PIPE_BUF));
  EXPECT_EQ(data[first + next - 1], '\n');

  // The reader takes it all: the whole pipe again.
  std::string buf(static_cast<size_t>(size), '\0');
  ASSERT_EQ(read(p.r.Get(), buf.data(), buf.size()), static_cast<ssize_t>(first));
  EXPECT_GT(piece(first), static_cast<size_t>(size) - 100);

  // Two pages unread: at most six slots taken.
  ASSERT_EQ(write(p.w.Get(), data.data(), 8192), 8192);
  EXPECT_LE(piece(first), static_cast<size_t>(size) - 6 * 4096);
  EXPECT_GT(piece(first), static_cast<size_t>(size) - 6 * 4096 - 100);
}

// Lines longer than a piece are cut, into a pipe as elsewhere: at what the
// pipe has free, at PIPE_BUF when it has less, at kStreamPiece into a
// socket or a pipe in packet mode. A regular file takes everything at once.
TEST(WritePieceTest, LongLinesAreCutIntoPieces) {
  const std::string line = std::string(200 * 1024, 'x') + "\n";
  Pipe p;
  const size_t size = static_cast<size_t>(fcntl(p.w.Get(), F_GETPIPE_SZ));
  EXPECT_EQ(NextPiece(Sink::kPipe, p.w.Get(), line), size);
  ASSERT_EQ(write(p.w.Get(), line.data(), size), static_cast<ssize_t>(size));
  EXPECT_EQ(NextPiece(Sink::kPipe, p.w.Get(), line), static_cast<size_t>(PIPE_BUF));

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  hux::UniqueFd a(fds[0]), b(fds[1]);
  ASSERT_EQ(SinkOf(a.Get()), Sink::kStream);
  EXPECT_EQ(NextPiece(Sink::kStream, a.Get(), line), kStreamPiece);
  const std::string lines = Lines(500);
  const size_t piece = NextPiece(Sink::kStream, a.Get(), lines);
  EXPECT_GT(piece, kStreamPiece - 100);
  EXPECT_EQ(lines[piece - 1], '\n');

  // A pipe in packet mode: every write a packet of its own, at most a page.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_DIRECT), 0);
  hux::UniqueFd packet_r(fds[0]), packet_w(fds[1]);
  EXPECT_EQ(SinkOf(packet_w.Get()), Sink::kStream);

  char path[] = "/tmp/hux-piece-XXXXXX";
  hux::UniqueFd file(mkostemp(path, O_CLOEXEC));
  ASSERT_TRUE(file.Valid());
  unlink(path);
  ASSERT_EQ(SinkOf(file.Get()), Sink::kFile);
  EXPECT_EQ(NextPiece(Sink::kFile, file.Get(), line), line.size());
}

// The room told from the unread bytes alone holds against the kernel: with
// writes of odd sizes and reads that leave pages taken in part, no piece
// larger than PIPE_BUF finds the pipe too full to take it whole (the pipe
// does not block, so a piece that did not fit would be cut short).
TEST(WritePieceTest, APieceThatFitsIsNeverCutShort) {
  Pipe p;
  ASSERT_EQ(fcntl(p.w.Get(), F_SETPIPE_SZ, 16 * 4096), 16 * 4096);
  std::string data;
  uint32_t x = 7;
  for (int i = 0; i < 5000; ++i) {
    x = x * 1103515245u + 12345u;
    data += std::string(1 + (x >> 16) % 700, 'a' + i % 26) + "\n";
  }
  std::string buf(8192, '\0');
  size_t at = 0, large = 0;
  for (int round = 0; at < data.size() && round < 100000; ++round) {
    const size_t piece = NextPiece(Sink::kPipe, p.w.Get(), std::string_view(data).substr(at));
    const ssize_t n = write(p.w.Get(), data.data() + at, piece);
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      ASSERT_LE(piece, static_cast<size_t>(PIPE_BUF)) << "a piece that fitted did not";
    } else {
      ASSERT_EQ(static_cast<size_t>(n), piece) << "a piece that fitted was cut at " << at;
      if (piece > PIPE_BUF) ++large;
      at += piece;
    }
    x = x * 1103515245u + 12345u;
    ASSERT_GE(read(p.r.Get(), buf.data(), 1 + (x >> 16) % buf.size()), -1);
  }
  EXPECT_EQ(at, data.size());
  EXPECT_GT(large, 10u);
}

}  // namespace
}  // namespace quillet
