// WritePiece: how much of the log's next bytes one write(2) may take, by the
// kind of descriptor the log goes to. Nothing is recorded between writes:
// each piece is told from what the kernel says at the time.
//
// - A regular file: all of them. A file has no reader to wait for.
// - A pipe: whole lines that fit into what the pipe surely has free, so that
//   the write neither waits nor is torn by the kernel; with less room than
//   PIPE_BUF, whole lines of at most PIPE_BUF bytes, which may wait but are
//   atomic. So whenever the program ends, what the pipe holds ends with a
//   newline.
// - Anything else (a socket, a terminal, a character device, a pipe in
//   packet mode): whole lines of at most kStreamPiece bytes, so that a
//   blocking write returns soon after the reader has taken that much.
//
// A single line longer than a piece is written in pieces; it can be torn
// only when the program ends in the middle of it. Small pieces let the
// writer see a slow reader's progress on any descriptor: each write returns
// as the reader takes data.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillet {

enum class Sink { kFile, kPipe, kStream };

// The kind of descriptor fd is; kStream when that cannot be told.
Sink SinkOf(int fd);

// The most bytes one write to a socket or a terminal takes: a page, so that
// a reader is seen to progress there as soon as it would be in a pipe,
// whose slots free a page at a time.
constexpr size_t kStreamPiece = 4096;

// How many bytes of data the next write to fd, of kind sink, may take: at
// least one, unless data is empty.
size_t NextPiece(Sink sink, int fd, std::string_view data);

// Whether a piece of data is an atomic one cut short because the pipe has
// little room: a writer does better to wait until the pipe can take more
// (poll for POLLOUT) and ask again, so that it sizes the next piece by what
// the reader has freed, not by what it had freed before.
bool ShortOfRoom(Sink sink, std::string_view data, size_t piece);

// Bytes that a write into the pipe fd surely finds free; 0 when that cannot
// be told. The kernel packs writes into page slots, and a write whose part
// of a page does not fit into the last slot's free space starts a new slot,
// so any two consecutive used slots hold more than a page: n unread bytes
// use at most 2 * ceil(n / page) + 2 slots (the first may have been read in
// part), and none when n is 0.
size_t PipeRoom(int fd);

}  // namespace quillet
