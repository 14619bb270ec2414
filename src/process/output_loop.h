// OutputLoop: one thread and one epoll set that read the capture pipes of
// every child of a process manager, split what they read into lines and hand
// each line to its child's handler, in order, on that thread.
//
// A round of the loop hands out the log's room in turns: every stream that
// has something to read, or bytes read and not yet handed over, waits in one
// queue of turns; a turn hands over lines until it has laid out its share of
// the room (the room divided among the streams waiting), from what the
// stream holds or from one read, and the stream goes to the back of the
// queue while it has more. So when the log is slower than the children, a
// quiet stream's line waits for one turn of each busy stream, not for the
// busy ones to fall silent. What a round lays out is written with one write
// (a quillet::LineBatch).
//
// Back-pressure: the log's writer takes the batches without waiting for the
// log's reader (quillet::BackgroundWriter). When it holds more than it wants
// to, the loop reads no pipe until it has room again (it still answers
// additions, exits, removals and the stop meanwhile): the pipes fill and the
// children are slowed by their own writes, and no line is lost.
//
// A child's exit (Finish): what its run had written, all of it in its pipes
// by then, is read at once into memory, whatever the log's room, and the
// pipes' end of file is looked for (pipes_done()); exit handling waits for
// that a bounded time (a descendant may hold a pipe open) and then detaches
// the capture, closing its pipes. Either way no descriptor waits for the
// log, and what was read is handed over in its turns like any other output;
// ended() fires when it all has been. Lines that must follow a run's output
// in the log (its stop line) wait for that (AfterOutput). So that runs
// restarting quickly cannot pile up their output while the log is slow, a
// new capture waits (AwaitDrainRoom) while kDrainingPerID runs of its ID,
// kDrainingInAll runs in all or kDrainingBytes in all wait so. At the end
// of a run, HandOverAll hands what is still held to the log's writer at
// once, in turns, whose own drain then follows the log's reader.
//
// A line longer than the cap is delivered once, cut to its first cap bytes,
// with one WARN per stream per child.
//
// Handlers do not block: the daemon's handlers hand their lines to the
// logger, whose writer never makes a caller wait. So one thread serves every
// capture.
//
// Descriptors: a pipe's read end is read only under its capture's I/O lock
// and closed only under that lock, after its removal from the epoll set, so
// no read can ever meet a closed (or reused) descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "process/logging_handler.h"
#include "process/output.h"
#include "quillet/batch.h"

namespace hux::process::internal {

// Runs of one process ID, runs in all, and bytes in all, whose output may
// wait for its turns after their exit before another capture starts (see
// AwaitDrainRoom).
inline constexpr size_t kDrainingPerID = 4;
inline constexpr size_t kDrainingInAll = 64;
inline constexpr size_t kDrainingBytes = 64 * 1024 * 1024;

// Receives one line of a capture (stream kStdout or kStderr, the line without
// its newline, valid only during the call) on the loop's thread.
using LineSink = std::function<void(std::string_view stream, std::string_view line)>;

// One child's capture as the loop keeps it.
class Capture {
 public:
  ~Capture() = default;  // closes a read end still open
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::string& id() const { return id_; }
  // Fires once both pipes have ended and their last lines have been handed
  // over (or, after a removal, once the loop is done with the capture).
  const hux::Signal& ended() const { return ended_; }

 private:
  friend class OutputLoop;
  Capture() = default;

  // One pipe. Apart from fd, used by the loop's thread alone.
  struct Stream {
    const char* name = nullptr;
    UniqueFd fd;  // guarded by the capture's io_mu_
    LineSplitter split{0};
    bool eof = false;     // nothing more comes from the pipe, which is closed
    bool at_end = false;  // and its last line has been handed over
    Error end_err;        // why the pipe ended, when not at its end of file
    bool cut_warned = false;
    bool refused = false;   // a line was refused: the line in progress is no last line
    bool grown = false;     // the pipe was made larger
    bool in_turns = false;  // waits in the loop's queue of turns
    // At the child's exit: bytes its run had written that are still to be
    // read, whatever the log's room.
    size_t exit_unread = 0;
    // Bytes read but not yet handed over, from held_at on. They come before
    // anything read later.
    std::string held;
    size_t held_at = 0;

    bool Holds() const { return held_at < held.size(); }
    std::string_view Held() const { return std::string_view(held).substr(held_at); }
    void AppendHeld(std::string_view data);
    void DropHeld();
  };

  uint64_t serial_ = 0;
  std::string id_;
  Context ctx_;  // logging settings of the capture's own lines
  // Where the lines go: logged (a handler that only logs, done by the loop a
  // read at a time) or else sink_.
  LineSink sink_;
  std::optional<LoggingOutputHandler> logged_;
  // When the sink needs an object alive (the child's record), it is pinned
  // for each chunk; once it has gone, lines are dropped.
  std::weak_ptr<const void> owner_;
  bool has_owner_ = false;

  std::mutex io_mu_;         // held around each read and each close of a stream's fd
  bool fds_closed_ = false;  // guarded by io_mu_: no fd is read again
  Stream streams_[2];        // stdout, stderr
  // Set by a removal: the lines of a chunk not yet handed over are refused,
  // so what was delivered stays a prefix of the output.
  std::atomic<bool> cut_off_{false};
  bool exited_ = false;  // loop thread: the child has exited (Finish)
  // Guarded by the loop's mu_: counted among the runs whose output waits,
  // with these bytes; the lines to log after the last one, and whether that
  // moment has passed.
  bool draining_ = false;
  size_t draining_bytes_ = 0;
  std::vector<std::function<void()>> after_output_;
  bool output_done_ = false;
  // Per stream: the drop warning was logged (by the removal or the loop,
  // whichever dropped first).
  std::atomic<bool> drop_warned_[2] = {false, false};
  hux::Signal pipes_done_;
  hux::Signal ended_;

 public:
  // Fires once both pipes have ended (or been closed) and what they held has
  // been read.
  const hux::Signal& pipes_done() const { return pipes_done_; }
};

class OutputLoop {
 public:
  struct Options {
    size_t read_bytes = 512 * 1024;  // the most asked for per read
  };
  OutputLoop() : OutputLoop(Options{}) {}
  explicit OutputLoop(Options opts);
  ~OutputLoop();  // Stop
  OutputLoop(const OutputLoop&) = delete;
  OutputLoop& operator=(const OutputLoop&) = delete;

  // Makes the epoll set and starts the loop's thread. Idempotent; Add
  // calls it too. ctx carries the logging settings of the loop's own lines.
  // Fails with "start output loop: %w".
  Error Start(const Context& ctx);

  // Reads out_r as kStdout and err_r as kStderr (an invalid one counts as
  // ended) into sink, with lines cut at cap bytes. id names the child in log
  // lines, which go through ctx's logger. owner, when given, is pinned while
  // its lines are handed over. With logged, which must do what sink does,
  // the lines are logged through it a read at a time instead. Fails with
  // "start output loop: %w" or "watch output pipe: %w".
  Result<std::shared_ptr<Capture>> Add(const Context& ctx, std::string id, UniqueFd out_r,
                                       UniqueFd err_r, LineSink sink,
                                       std::weak_ptr<const void> owner = {},
                                       long cap = kMaxLineBytes,
                                       std::optional<LoggingOutputHandler> logged = {});

  // The child of c has exited: what its pipes hold now is read at once,
  // whatever the log's room, and handed over in its turns; pipes_done()
  // fires at the pipes' end of file, ended() once everything read has been
  // handed over. Any thread.
  void Finish(const std::shared_ptr<Capture>& c);
  // Closes c's pipes (a descendant holds them open): what they still hold
  // is lost, with one warning a stream; what was read is still handed over.
  // pipes_done() fires. Any thread, idempotent.
  void Detach(const std::shared_ptr<Capture>& c);

  // Takes the capture out of the epoll set and closes its read ends; any
  // thread, idempotent. Lines not yet handed over are dropped; a last line
  // already read without its newline is still handed over, then ended()
  // fires.
  void Remove(const std::shared_ptr<Capture>& c);

  // Runs fn once the lines of c read so far have been handed over: at once
  // (on the caller's thread) when they have, else on the loop's thread right
  // after the last of them, so that what fn logs follows them in the log. fn
  // must not block. Any thread.
  void AfterOutput(const std::shared_ptr<Capture>& c, std::function<void()> fn);

  // Hands everything the captures hold to their handlers at once, whatever
  // the log's room, a turn each in order, and returns when that is done (or
  // the loop has stopped). For the end of a run, when the log's writer
  // takes over the wait for the reader. Any thread but the loop's.
  void HandOverAll();

  // Returns once fewer than kDrainingPerID captures of id, fewer than
  // kDrainingInAll in all, and less than kDrainingBytes in all hold output
  // of a run that has exited, logging one WARN when it has to wait:
  // "process %s: start waits until the output of earlier runs has reached
  // the log". Fails with ctx's error when ctx ends first, with cancel_err
  // once cancel fires. Any thread but the loop's.
  Error AwaitDrainRoom(const Context& ctx, const std::string& id, const hux::Signal& cancel,
                       const Error& cancel_err);

  // For tests: the loop waits for the log's writer to have room.
  bool HeldForLog() const;

  // Ends the thread (waiting for a sink call that is still running) and
  // fires ended() of every capture left. Idempotent.
  void Stop();

 private:
  using StreamRef = std::pair<std::shared_ptr<Capture>, int>;

  void Serve();
  // One round: takes the requests of other threads, reads the exited
  // children, waits for the pipes (unless turns wait) and gives the streams
  // waiting their turns while the log has room.
  void Round(quillet::LineBatch* batch, char* buf);
  // Reads stream s of an exited child at once: what its run had written,
  // and its end of file when the pipe is empty, which ends the stream once
  // nothing is held. Later reports of the pipe come here too.
  void ReadAtExit(const std::shared_ptr<Capture>& c, int s, char* buf, quillet::LineBatch* batch);
  // Gives the streams waiting their turns one turn each, in order, while the
  // log has room.
  void ServeTurns(quillet::LineBatch* batch, char* buf);
  // One turn of stream s: hands over up to share laid-out bytes, from what
  // it holds and then from one read. True when the stream has more to give.
  bool Turn(const std::shared_ptr<Capture>& c, int s, size_t share, quillet::LineBatch* batch,
            char* buf);
  void QueueTurn(const std::shared_ptr<Capture>& c, int s);
  void HandOverHeld(quillet::LineBatch* batch);
  // Waits, reading no pipe, until the log has room for more of the batch's
  // lines or the loop is woken.
  void HoldForLog(const quillet::LineBatch& batch);
  // Reads stream s once, at most want bytes, into buf under c's I/O lock:
  // *got as read(2) returns it, *err its errno. False, with nothing read,
  // when the stream has ended or the capture has been closed.
  bool ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err);
  // Hands over the lines of data from stream s until budget laid-out bytes
  // have been laid out (SIZE_MAX: all of them) or, with mind_room, the
  // log's writer has taken a batch and has no room. Returns the bytes taken;
  // what is left holds a newline.
  size_t Deliver(Capture& c, int s, std::string_view data, size_t budget, bool mind_room,
                 quillet::LineBatch* batch);
  // The pipe of stream s has ended (err: not at its end of file): closes it,
  // and ends the stream once nothing is held.
  void PipeEnded(Capture& c, int s, const Error& err, quillet::LineBatch* batch);
  // Hands over stream s's last line (unless a line before it was refused)
  // and logs why its pipe ended at DEBUG; then ends the capture once both
  // streams have.
  void EndStream(Capture& c, int s, quillet::LineBatch* batch);
  void EndRemoved(Capture& c, quillet::LineBatch* batch);
  void FireIfEnded(Capture& c, quillet::LineBatch* batch);
  // Counts c among the runs whose output waits, when it has exited, its
  // pipes are done and it still holds bytes.
  void CountIfDraining(Capture& c);
  // Logs the failure of a handler call on stream s.
  static void RecoveredPanic(Capture& c, int s, std::string_view what);
  // Logs the drop warning of stream s, once per capture and stream.
  static void WarnDrop(Capture& c, int s);
  // Closes both of c's read ends, with the drop warning for each that still
  // held output. False when they were closed already.
  bool ClosePipes(Capture& c);
  // Closes stream s's read end. REQUIRES: c.io_mu_ held.
  void CloseFdLocked(Capture& c, int s);
  void Wake();

  const Options opts_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool started_ = false;
  bool stopped_ = false;
  Context ctx_;
  uint64_t next_serial_ = 1;  // key 0 in the epoll set is wake_
  std::unordered_map<uint64_t, std::shared_ptr<Capture>> captures_;
  std::vector<std::shared_ptr<Capture>> to_end_;     // removed: for the loop to end
  std::vector<std::shared_ptr<Capture>> to_finish_;  // exited: for the loop to read at once
  std::vector<std::shared_ptr<Capture>> to_detach_;  // detached: pipes closed
  // The captures counted as draining (their run has exited and they hold
  // output), by ID, in all and in bytes; drained_ fires when one of them
  // ends and is replaced then.
  std::unordered_map<std::string, size_t> draining_ids_;
  size_t draining_total_ = 0;
  size_t draining_bytes_ = 0;
  hux::Signal drained_;
  // HandOverAll asked for: fired when done.
  std::optional<hux::Signal> hand_over_;
  bool held_ = false;  // the loop waits for the log's writer to have room

  UniqueFd epoll_;  // made by Start, read-only afterwards
  UniqueFd wake_;   // eventfd in the epoll set
  std::atomic<bool> stop_{false};
  // Used by the loop's thread alone: the streams that wait for a turn, in
  // order.
  std::deque<StreamRef> turns_;
  std::jthread thread_;
};

}  // namespace hux::process::internal
