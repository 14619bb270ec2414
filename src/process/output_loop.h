// OutputLoop: one thread and one epoll set that read the capture pipes of
// every child of a process manager, split what they read into lines and hand
// each line to its child's sink, in order, on that thread.
//
// A round of the loop reads one large chunk from each pipe that has data,
// hands its lines over, and then writes everything the sinks logged with one
// write (a quillet::LineBatch): a burst costs one wake-up and one write per
// round, whatever the number of lines. The number of threads does not depend
// on the number of children.
//
// Back-pressure: the log's writer takes the batches without waiting for the
// log's reader (quillet::BackgroundWriter). When it holds more than it wants
// to, the loop reads no pipe until it has room again (it still answers
// additions, removals and the stop meanwhile): the pipes fill and the
// children are slowed by their own writes, and no line is lost.
//
// A line longer than the cap is delivered once, cut to its first cap bytes,
// with one WARN per stream per child. When both pipes of a child have ended
// and their last lines have been handed over, the capture's ended() signal
// fires; exit handling waits on it (bounded, and never while the loop holds
// back for the log) and then removes the capture. A capture whose child has
// exited while the log held the loop back is removed once the loop has read
// what its pipes hold (RemoveWhenDrained), so its last lines are not lost;
// they reach the log after the lines that exit handling logs meanwhile.
//
// Sinks do not block: the daemon's sinks hand their lines to the logger,
// whose writer never makes a caller wait. So one thread serves every
// capture, and a child's last lines are handed over before its exit is
// handled further.
//
// While the log holds the loop back, the pipes of exited children wait to be
// drained, two descriptors a run. So that a service restarting quickly
// cannot use up the daemon's descriptors, a new capture waits
// (AwaitDrainRoom) while kDrainingPerID runs of its ID, or kDrainingInAll
// runs in all, wait to drain. The bound is looked at when a run starts: a
// run already under way may still come to wait to drain, but adds no
// descriptor by it.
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

// Runs of one process ID, and runs in all, whose exited child's pipes may
// wait to be drained before another capture starts (see AwaitDrainRoom).
inline constexpr size_t kDrainingPerID = 4;
inline constexpr size_t kDrainingInAll = 64;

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

  // Line state of one stream, used by the loop's thread alone.
  struct Stream {
    const char* name = nullptr;
    LineSplitter split{0};
    bool open = false;        // not yet at its end
    bool cut_warned = false;  // the truncation warning was logged
    bool skip = false;        // a line was refused: the line in progress is not a last line
    bool grown = false;       // the pipe was made larger
    // Bytes read but not yet handed over, because the log's writer had
    // taken as much as it wants to (at most one read), from pending_at on.
    // They hold at least one newline.
    std::string pending;
    size_t pending_at = 0;

    bool HasPending() const { return pending_at < pending.size(); }
    void DropPending() {
      pending.clear();
      pending_at = 0;
    }
  };

  uint64_t serial_ = 0;
  std::string id_;
  Context ctx_;  // logging settings of the capture's own lines
  LineSink sink_;
  // Set when the lines only go to the log: the loop then logs each read's
  // lines at once and sink_ is not called.
  std::optional<LoggingOutputHandler> logged_;
  // When the sink needs an object alive (the child's record), it is pinned
  // for each chunk; once it has gone, lines are dropped.
  std::weak_ptr<const void> owner_;
  bool has_owner_ = false;

  std::mutex io_mu_;     // held around each read and each close of fds_
  bool closed_ = false;  // guarded by io_mu_: removed, the read ends closed
  UniqueFd fds_[2];      // guarded by io_mu_; stdout, stderr
  Stream streams_[2];
  // Set by a removal: the lines of a chunk not yet handed over are dropped,
  // so what was delivered stays a prefix of the output.
  std::atomic<bool> removed_{false};
  bool drain_counted_ = false;  // guarded by the loop's mu_: counted as draining
  // Per stream: the drop warning was logged (by the removal or the loop,
  // whichever dropped first).
  std::atomic<bool> drop_warned_[2] = {false, false};
  hux::Signal ended_;
};

class OutputLoop {
 public:
  struct Options {
    size_t read_bytes = 512 * 1024;  // asked for per read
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

  // Takes the capture out of the epoll set and closes its read ends; any
  // thread, idempotent. Lines not yet handed over are dropped; a last line
  // already read without its newline is still handed over, then ended()
  // fires.
  void Remove(const std::shared_ptr<Capture>& c);

  // How a wait for a capture's end came out.
  enum class EndWait { kEnded, kLogHeld, kTimedOut };
  // Waits up to timeout for c's ended(). Cut short, with kLogHeld, when the
  // loop holds back for the log or begins to: the end may then take as long
  // as the log's reader, whom nobody waits for.
  EndWait AwaitEnd(const std::shared_ptr<Capture>& c, Duration timeout);
  // Removes c once the loop has read what its pipes hold now or later
  // (a stream is closed when a look finds its pipe empty), handing over its
  // lines as usual; at once when the loop is not running. Any thread.
  void RemoveWhenDrained(const std::shared_ptr<Capture>& c);

  // Returns once fewer than kDrainingPerID captures of id and fewer than
  // kDrainingInAll in all wait to drain (RemoveWhenDrained), logging one
  // WARN when it has to wait: "process %s: start waits until the output of
  // earlier runs has reached the log". Fails with ctx's error when ctx ends
  // first. Any thread but the loop's.
  Error AwaitDrainRoom(const Context& ctx, const std::string& id);

  // Ends the thread (waiting for a sink call that is still running) and
  // fires ended() of every capture left. Idempotent.
  void Stop();

 private:
  void Serve();
  // One round: ends what was removed or has drained, waits for the pipes,
  // reads each ready one once.
  void Round(quillet::LineBatch* batch, char* buf);
  // Waits, reading no pipe, until the log has room for more of the batch's
  // lines or the loop is woken.
  void HoldForLog(const quillet::LineBatch& batch);
  // Finishes the streams of the captures to drain whose pipes are empty,
  // and forgets the captures that have ended.
  void DrainExited(quillet::LineBatch* batch);
  // Reads stream s once, unless bytes of it are still held back, and hands
  // over its lines; what the log had no room for is held back (pending_).
  void ReadOnce(const std::shared_ptr<Capture>& c, int s, char* buf, quillet::LineBatch* batch);
  // Hands over the held-back bytes in order while the log has room; true
  // when none are left.
  bool DeliverPending(quillet::LineBatch* batch);
  // Reads stream s once, at most want bytes, into buf under c's I/O lock:
  // *got as read(2) returns it, *err its errno. False, with nothing read,
  // when the stream has ended or the capture has been closed.
  bool ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err);
  // Hands over the lines of data from stream s until the log's writer has
  // taken as much as it wants to; returns the bytes taken. What is left
  // holds a newline.
  size_t DeliverBytes(Capture& c, int s, const char* data, size_t len, quillet::LineBatch* batch);
  // Hands over the lines that feed produces from stream s; feed's emit
  // returns false once the log's writer has no room after a batch.
  template <class Feed>
  void Deliver(Capture& c, int s, quillet::LineBatch* batch, Feed&& feed);
  void EndStream(Capture& c, int s, const Error& err, quillet::LineBatch* batch);
  // Hands over stream s's last line (unless a line before it was refused),
  // closes its read end and logs err at DEBUG, when set.
  void FinishStream(Capture& c, int s, const Error& err, quillet::LineBatch* batch);
  void EndRemoved(Capture& c, quillet::LineBatch* batch);
  // Logs the failure of a handler call on stream s.
  static void RecoveredPanic(Capture& c, int s, std::string_view what);
  // Logs the drop warning of stream s, once per capture and stream.
  static void WarnDrop(Capture& c, int s);
  // Closes stream s's read end. REQUIRES: c.io_mu_ held.
  void CloseFdLocked(Capture& c, int s);
  void FireIfEnded(Capture& c, quillet::LineBatch* batch);
  // Fires c's ended() and, when c was counted as draining, uncounts it.
  void Ended(Capture& c);
  void Wake();

  const Options opts_;

  std::mutex mu_;
  // Guarded by mu_.
  bool started_ = false;
  bool stopped_ = false;
  Context ctx_;
  uint64_t next_serial_ = 1;  // key 0 in the epoll set is wake_
  std::unordered_map<uint64_t, std::shared_ptr<Capture>> captures_;
  std::vector<std::shared_ptr<Capture>> removed_;   // for the loop to end
  std::vector<std::shared_ptr<Capture>> draining_;  // removed once read empty
  // The captures counted as draining, by ID and in all; drained_ fires when
  // one of them ends and is replaced then.
  std::unordered_map<std::string, size_t> draining_ids_;
  size_t draining_total_ = 0;
  hux::Signal drained_;
  // The loop holds back for the log; hold_ fires when a hold begins and is
  // replaced when it ends.
  bool held_ = false;
  hux::Signal hold_;

  UniqueFd epoll_;  // made by Start, read-only afterwards
  UniqueFd wake_;   // eventfd in the epoll set
  std::atomic<bool> stop_{false};
  // Used by the loop's thread alone: the streams with bytes held back, in
  // the order they were read.
  std::deque<std::pair<std::shared_ptr<Capture>, int>> pending_;
  std::jthread thread_;
};

}  // namespace hux::process::internal
