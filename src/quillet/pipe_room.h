// PipeRoom: how much the next write into a pipe may take so that the write
// neither waits nor is torn, for a writer that is the pipe's only writer
// (the log writer on the daemon's standard error).
//
// A pipe holds its bytes in page-sized slots. A write of at most PIPE_BUF
// bytes is atomic; a larger one that finds too few free slots writes what
// fits and waits for the rest, and when its program ends meanwhile the
// reader is left with a torn line. The kernel tells what the reader has not
// taken yet (FIONREAD) but not how many slots that fills, so PipeRoom keeps
// the writes that may still be in the pipe, each counted at the most slots it
// can take (merging into a slot that has room only takes fewer), and what
// the reader has taken frees them in order. The room is what the slots not
// counted hold: a write of whole lines that fits never waits. When there is
// less room than PIPE_BUF, the next piece is whole lines of at most
// PIPE_BUF bytes, which wait but are atomic.
//
// Bytes that others wrote into the pipe count as ours, at a slot more than
// they need. A single line longer than the room is written as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

namespace quillet {

class PipeRoom {
 public:
  // How many bytes of data (whole lines, unless a single line is longer
  // than what may be written) the next write into the pipe fd may take.
  size_t Piece(int fd, std::string_view data);
  // Notes that a write into the pipe took n bytes.
  void Wrote(size_t n);
  // Bytes in the pipe fd that its reader has not taken yet; -1 when that
  // cannot be told.
  static int Unread(int fd);

 private:
  struct Write {
    uint64_t end;  // the offset just past the write's last byte
    size_t slots;  // the most slots it can take
  };
  uint64_t written_ = 0;       // bytes written so far
  uint64_t taken_ = 0;         // of those, the reader has taken at least this many
  size_t slots_ = 0;           // the sum of writes_' slots
  std::deque<Write> writes_;   // those the reader may not have taken whole
};

}  // namespace quillet
