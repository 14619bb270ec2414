// OutputLoop: one thread and one epoll set that read the capture pipes of
// every child of a process manager, split what they read into lines and hand
// each line to its child's handler, in order, on that thread.
//
// A round of the loop hands out the log's room in turns: every stream that
// has something to read, or bytes read and not yet handed over, waits in one
// queue of turns; a turn reads at most a share of the room (the room divided
// among the streams waiting) and hands over lines until it has laid out that
// share, and the stream goes to the back of the queue while it has more. So
// when the log is slower than the children, a quiet stream's line waits for
// one turn of each busy stream, not for the busy ones to fall silent. What a
// round lays out is written with one write (a quillet::LineBatch).
//
// Back-pressure: the log's writer takes the batches without waiting for the
// log's reader (quillet::BackgroundWriter). When it holds more than it wants
// to, the loop reads no pipe until it has room again (it still answers
// additions, exits, removals and the stop meanwhile): the pipes fill and the
// children are slowed by their own writes, and no line is lost.
//
// A child's exit (Finish): what its run had written, all of it in its pipes
// by then, is read and handed to the log at once, whatever the room, so that
// its last lines come before anything that exit handling logs about it and
// no log, however slow, cuts them. What a descendant writes after that is
// read under the usual rule until the pipes' end of file, which fires
// ended(); exit handling waits for that a bounded time and then removes the
// capture. The writer takes the exit output beyond its bound; so that runs
// restarting quickly cannot pile it up while the log is slow, a new capture
// waits (AwaitDrainRoom) while kDrainingPerID runs of its ID, kDrainingInAll
// runs in all, or kDrainingBytes in all have exit output the log's writer
// has not written yet.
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

// Runs of one process ID, runs in all, and laid-out bytes in all, whose exit
// output may wait for the log's writer before another capture starts (see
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
    UniqueFd fd;          // guarded by the capture's io_mu_
    LineSplitter split{0};
    bool at_end = false;  // its last line has been handed over
    bool cut_warned = false;
    bool refused = false;   // a line was refused: the line in progress is no last line
    bool grown = false;     // the pipe was made larger
    bool in_turns = false;  // waits in the loop's queue of turns
    // At the child's exit: bytes its run had written that are still to be
    // read, whatever the log's room.
    size_t exit_unread = 0;
    // Bytes read but not yet handed over (the log had no room for them), from
    // held_at on. They come before anything read later.
    std::string held;
    size_t held_at = 0;

    bool Holds() const { return held_at < held.size(); }
    std::string_view Held() const { return std::string_view(held).substr(held_at); }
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
  bool fds_closed_ = false;  // guarded by io_mu_: the capture is done; no fd is read again
  Stream streams_[2];        // stdout, stderr
  // Set by a removal: the lines of a chunk not yet handed over are refused,
  // so what was delivered stays a prefix of the output.
  std::atomic<bool> cut_off_{false};
  // Used by the loop's thread alone: the child has exited (Finish), and the
  // laid-out bytes its exit output came to.
  bool exited_ = false;
  size_t exit_laid_out_ = 0;
  // Per stream: the drop warning was logged (by the removal or the loop,
  // whichever dropped first).
  std::atomic<bool> drop_warned_[2] = {false, false};
  hux::Signal ended_;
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

  // The child of c has exited: what its pipes hold now is read and handed
  // over at once, whatever the log's room; ended() fires at the pipes' end
  // of file. Any thread.
  void Finish(const std::shared_ptr<Capture>& c);

  // Takes the capture out of the epoll set and closes its read ends; any
  // thread, idempotent. Lines not yet handed over are dropped; a last line
  // already read without its newline is still handed over, then ended()
  // fires.
  void Remove(const std::shared_ptr<Capture>& c);

  // Returns once fewer than kDrainingPerID captures of id, fewer than
  // kDrainingInAll in all, and less than kDrainingBytes in all have exit
  // output that the log's writer has not written, logging one WARN when it
  // has to wait: "process %s: start waits until the output of earlier runs
  // has reached the log". Fails with ctx's error when ctx ends first, with
  // cancel_err once cancel fires. Any thread but the loop's.
  Error AwaitDrainRoom(const Context& ctx, const std::string& id, const hux::Signal& cancel,
                       const Error& cancel_err);

  // For tests: the loop waits for the log's writer to have room.
  bool HeldForLog() const;

  // Ends the thread (waiting for a sink call that is still running) and
  // fires ended() of every capture left. Idempotent.
  void Stop();

 private:
  using StreamRef = std::pair<std::shared_ptr<Capture>, int>;
  // Exit output of a run that the log's writer had not written when the run
  // ended: it has once writer->KeptWritten() reaches end.
  struct WaitingRun {
    std::string id;
    std::weak_ptr<quillet::Writer> writer;
    uint64_t end = 0;
    size_t bytes = 0;
  };

  void Serve();
  // One round: takes the requests of other threads, serves the exited
  // children, waits for the pipes (unless turns wait) and gives the streams
  // waiting their turns while the log has room.
  void Round(quillet::LineBatch* batch, char* buf);
  // Reads the streams of a child that has exited at once (ReadAtExit).
  void ServeExited(const std::shared_ptr<Capture>& c, quillet::LineBatch* batch, char* buf);
  // Reads stream s of an exited child at once: its held bytes, then what its
  // run had written; then one read that tells its end of file. Later reports
  // of the pipe come here too, while the stream holds nothing.
  void ReadAtExit(const std::shared_ptr<Capture>& c, int s, quillet::LineBatch* batch, char* buf);
  // Gives the streams waiting their turns one turn each, in order, while the
  // log has room.
  void ServeTurns(quillet::LineBatch* batch, char* buf);
  // One turn of stream s: hands over up to share laid-out bytes, from what
  // it holds or from one read of at most share bytes. True when the stream
  // has more to give.
  bool Turn(const std::shared_ptr<Capture>& c, int s, size_t share, quillet::LineBatch* batch,
            char* buf);
  void QueueTurn(const std::shared_ptr<Capture>& c, int s);
  // Waits, reading no pipe, until the log has room for more of the batch's
  // lines or the loop is woken.
  void HoldForLog(const quillet::LineBatch& batch);
  // Reads stream s once, at most want bytes, into buf under c's I/O lock:
  // *got as read(2) returns it, *err its errno. False, with nothing read,
  // when the stream has ended or the capture has been closed.
  bool ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err);
  // Hands over the lines of data from stream s until budget laid-out bytes
  // have been laid out (SIZE_MAX: all of them, whatever the log's room;
  // otherwise also until the log's writer has taken a batch and has no
  // room). Returns the bytes taken; what is left holds a newline.
  size_t Deliver(Capture& c, int s, std::string_view data, size_t budget,
                 quillet::LineBatch* batch);
  // Hands over what was read and not taken (the rest of data at used) later,
  // ahead of anything read after it.
  void Hold(const std::shared_ptr<Capture>& c, int s, std::string_view rest);
  // Hands over stream s's last line (unless a line before it was refused),
  // closes its read end and logs err at DEBUG, when set; then ends the
  // capture once both streams have.
  void EndStream(Capture& c, int s, const Error& err, quillet::LineBatch* batch);
  void EndRemoved(Capture& c, quillet::LineBatch* batch);
  void FireIfEnded(Capture& c, quillet::LineBatch* batch);
  // Notes c's exit output as waiting for the log's writer, when it does.
  void NoteWaitingRun(const Capture& c, const quillet::LineBatch& batch);
  // Logs the failure of a handler call on stream s.
  static void RecoveredPanic(Capture& c, int s, std::string_view what);
  // Logs the drop warning of stream s, once per capture and stream.
  static void WarnDrop(Capture& c, int s);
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
  std::deque<WaitingRun> waiting_runs_;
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
