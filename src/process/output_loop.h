// OutputLoop: one thread and one epoll set that read the output pipes of
// every owner of children (a service, a timer, a hook file), split what
// they read into lines and hand each line to its run's handler, in order,
// on that thread.
//
// Pipes per owner. An owner's stdout and stderr pipes are made for its
// first run and handed to each later run as descriptors 1 and 2; the loop
// keeps their write ends, so they never end between runs. Runs of one
// owner write into one pipe, so they reach the log in order, and a full
// pipe slows the run that writes into it, as any slow stdout would: nothing
// in the daemon waits for the log before a start. A run that overlaps a
// live run of the same owner (timers, hooks) gets a pair of its own, kept
// for the owner's later runs too; descriptors are bounded by the owners and
// their overlaps, not by the runs.
//
// Where a run ends in the pipe. A run begins where the pipe stood when it
// was attached (what the loop had read plus what the pipe held) and ends
// where it stands at the run's exit (LeaderExited, EndRun): what the loop
// has read plus what is still in the pipe (FIONREAD) is that run's. Lines
// to follow a run's output (its stop line, AfterOutput) run once the loop
// has handed that much over. A child that outlives its run goes on writing
// into the pipe; those lines go to the handler of the run they follow,
// under the owner's name. Exit handling never waits for the pipes.
//
// A round of the loop hands out the log's room in turns: every stream that
// has something to read, or bytes read and not yet handed over, waits in
// one queue of turns; a turn hands over lines until it has laid out its
// share of the room, from what the stream holds or from one read, and the
// stream goes to the back of the queue while it has more. What a round
// lays out is written with one write (a quillet::LineBatch). While the
// log's writer holds as much as it wants to, the loop reads no pipe (the
// children are slowed by their own writes and no line is lost), except the
// pipes of stopping runs.
//
// A stopping run is never held by the log. From a stop's SIGTERM on
// (Stopping), the owner's pipes are read whatever the log's room, into one
// budget of held raw bytes for the whole loop (kStoppingHeldBytes). When
// the budget is full, the oldest held lines of the stream that holds most
// are given up on and counted: "log: gave up on %d lines of %s %s while it
// stopped" (ID, stream), logged where that run's output ends.
//
// The end (End): once the children have stopped, the loop goes on serving
// turns into the writer's room until every pipe is empty or the end's
// bound has passed; what cannot reach the log by then is given up on and
// counted, one line per stream: "log: gave up on %d lines of %s %s at the
// end", followed by the runs' stop lines.
//
// A line longer than the cap is delivered once, cut to its first cap
// bytes, with one WARN per stream per run.
//
// Handlers do not block: the daemon's handlers hand their lines to the
// logger, whose writer never makes a caller wait. So one thread serves
// every pipe.
//
// Descriptors: a pipe's read end is read only under its capture's I/O lock
// and closed only by Stop, after the loop's thread has ended.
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
#include "process/pipe_capacity.h"
#include "quillet/batch.h"
#include "quillet/end_deadline.h"
#include "quillet/log_budget.h"

namespace hux::process::internal {

// Raw bytes that stopping runs' pipes may hold in the loop in all, read
// whatever the log's room.
inline constexpr size_t kStoppingHeldBytes = quillet::LogBudget::kStopping;

// Runs of one pair that may wait for the log before the newest exited one
// is folded into the one before it: what a storm of short runs keeps while
// the log is behind.
inline constexpr size_t kWaitingRunsPerPair = 64;

// Receives one line of a run (stream kStdout or kStderr, the line without
// its newline, valid only during the call) on the loop's thread.
using LineSink = std::function<void(std::string_view stream, std::string_view line)>;

class Capture;

// One run's part of its owner's pipes. Its states, in order: running (from
// Attach: its end in the pipes is open), exited (its end is fixed: by
// EndRun at the end of its group or a failed start, by LeaderExited at the
// child's exit unless it is stopping, at the latest where the owner's next
// run begins), and done (the loop has handed over, or given up on,
// everything up to its end and logged the lines to follow it). Stop makes
// every run done.
//
// Runs waiting in a pair are bounded (kWaitingRunsPerPair): past that, an
// exited run whose group has ended is folded into the exited run before
// it, which then ends where it ended, and one line stands for the lines to
// follow both ("log: folded the stop lines of %d runs of %s", ID). A
// restart storm behind a slow log keeps a bounded number of runs, however
// long it lasts.
class RunOutput {
 public:
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  const std::string& id() const { return id_; }
  // The write end of stream s (0 stdout, 1 stderr) for the child: valid
  // until the loop stops.
  int WriteFd(int s) const;

 private:
  friend class OutputLoop;
  RunOutput() = default;

  static constexpr uint64_t kOpen = UINT64_MAX;

  std::shared_ptr<Capture> cap_;
  std::string id_;
  Context ctx_;  // logging settings of the run's own lines
  // Where the lines go: logged (a handler that only logs, done by the loop
  // a read at a time) or else sink_.
  LineSink sink_;
  std::optional<LoggingOutputHandler> logged_;
  // When the sink needs an object alive (the child's record), it is held
  // until the run is done, and pinned for each chunk after that; once it
  // has gone, lines are dropped. A logged run holds neither. Loop thread,
  // once attached.
  std::weak_ptr<const void> owner_;
  std::shared_ptr<const void> hold_;
  bool has_owner_ = false;
  // Guarded by the capture's io_mu_: where the run begins and ends in each
  // pipe, in bytes since the pipe was made (kOpen until its exit).
  uint64_t start_[2] = {0, 0};
  uint64_t end_[2] = {kOpen, kOpen};
  // Loop thread: the stream's end has been handed over; lines cut or given
  // up on.
  bool done_[2] = {false, false};
  bool cut_warned_[2] = {false, false};
  uint64_t given_up_[2] = {0, 0};
  // Some line of the run was handed over; some was given up on.
  bool handed_any_ = false;
  bool given_up_any_ = false;
  // Loop thread: a flooded stop's held lines have been trimmed.
  bool stop_trimmed_ = false;
  // Guarded by the capture's io_mu_: the run's stop has begun (its pipes
  // are read whatever the log's room), its output has been handed over (or
  // given up on), and its process group has ended. The stop's mark holds
  // from the first until its group has ended and its output has been read
  // or handed over.
  bool stopping_ = false;
  bool handed_over_ = false;
  bool group_ended_ = false;
  // Guarded by the loop's mu_: the lines to log after the run's output, and
  // whether that moment has passed.
  std::vector<std::function<void()>> after_output_;
  bool output_done_ = false;
  // Guarded by the loop's mu_: the run this one was folded into; a run that
  // others were folded into counts their lines to follow and its own, and
  // keeps none of them.
  std::shared_ptr<RunOutput> folded_into_;
  uint64_t folded_lines_ = 0;
  bool folds_ = false;
  // Guarded by the capture's io_mu_: folded into an earlier run.
  bool folded_ = false;
};

// One pair of an owner's pipes as the loop keeps it.
class Capture {
 public:
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  friend class OutputLoop;
  friend class RunOutput;
  Capture() = default;

  // One pipe. Apart from fd and read_total, used by the loop's thread alone.
  struct Stream {
    const char* name = nullptr;
    UniqueFd fd;              // the read end; guarded by the capture's io_mu_
    UniqueFd write;           // the write end, kept for the owner's runs
    uint64_t read_total = 0;  // guarded by io_mu_: bytes read from the pipe
    uint64_t consumed = 0;    // bytes handed over, or given up on
    LineSplitter split{0};
    size_t line_cap = 0;    // the cap of its lines, before the budget's share
    bool broken = false;    // a read failed: the pipe is read no more
    size_t pipe_size = 0;   // the pipe's capacity, counted in the loop's bound
    bool in_turns = false;  // waits in the loop's queue of turns
    // Bytes read but not yet handed over, from held_at on. They come before
    // anything read later.
    std::string held;
    size_t held_at = 0;
    // The run whose end in this pipe was handed over last: bytes written
    // after it (by a child that outlived it) go to its handler.
    std::shared_ptr<RunOutput> last;
    // The run whose line is in progress in split.
    std::shared_ptr<RunOutput> split_owner;
    // At the end's give-up: lines given up on of runs already crossed, and
    // how many runs, for the stream's one count line.
    uint64_t end_given_up = 0;
    uint64_t end_runs = 0;

    size_t HeldSize() const { return held.size() - held_at; }
    bool Holds() const { return held_at < held.size(); }
    std::string_view Held() const { return std::string_view(held).substr(held_at); }
  };

  uint64_t serial_ = 0;
  std::string owner_;
  int stop_epoll_ = -1;  // the loop's set of stopping pipes
  std::mutex io_mu_;     // held around each read, and for the fields below
  // Guarded by io_mu_: the runs whose output is not all handed over yet,
  // oldest first; a live run uses the pair; the runs that hold the stop's
  // mark; the end has made the pair stopping; the pair is in the loop's set
  // of stopping pipes (some run holds the mark, or the end).
  std::deque<std::shared_ptr<RunOutput>> runs_;
  bool in_use_ = false;
  std::vector<std::shared_ptr<RunOutput>> stopping_runs_;
  bool ending_ = false;
  bool stopping_ = false;
  Stream streams_[2];  // stdout, stderr
};

class OutputLoop {
 public:
  struct Options {
    size_t read_bytes = quillet::LogBudget::kLoopRead;  // the most asked for per read
    size_t stopping_held_bytes = kStoppingHeldBytes;
    size_t pipe_capacity_bytes = kPipeCapacityBytes;  // of every pipe together
  };
  OutputLoop() : OutputLoop(Options{}) {}
  explicit OutputLoop(Options opts);
  ~OutputLoop();  // Stop
  OutputLoop(const OutputLoop&) = delete;
  OutputLoop& operator=(const OutputLoop&) = delete;

  // Makes the epoll sets and starts the loop's thread. Idempotent; Attach
  // calls it too. ctx carries the logging settings of the loop's own lines.
  // Fails with "start output loop: %w".
  Error Start(const Context& ctx);

  // A new run of owner: a pair of the owner's pipes that no live run uses
  // (made now if there is none) is the run's from here on, its lines going
  // to sink, cut at cap bytes. id names the run in log lines, which go
  // through ctx's logger. pin, when given, is held until the run's output
  // has been handed over. With logged, which must do what sink does, the
  // lines are logged through it a read at a time instead. The run's pipes are no
  // longer stopping. Fails with "start output loop: %w", "%w: stdout pipe:
  // %w" (and stderr) over ErrSpawnFailed(), or "watch output pipe: %w".
  Result<std::shared_ptr<RunOutput>> Attach(const Context& ctx, const std::string& owner,
                                            std::string id, LineSink sink,
                                            std::weak_ptr<const void> pin = {},
                                            long cap = kMaxLineBytes,
                                            std::optional<LoggingOutputHandler> logged = {});

  // The run's process group has ended (its child has exited and no member
  // of its group is left; or its start failed): the run ends where its
  // pipes stand now, unless it has ended already, the pair is free for the
  // owner's next run, and the stop's mark of the run ends once its output
  // up to its end has been read. The one call of every release of a run's
  // group. Any thread; never waits. Idempotent.
  void EndRun(const std::shared_ptr<RunOutput>& r);
  // The run's child has exited and members of its group live on: the pair
  // is free for the owner's next run, and the run ends where its pipes
  // stand now, unless it is stopping: a stopping run (a wrapper's app still
  // on its way out) ends where its pipes stand once the group has ended
  // (EndRun, at its release) or where the owner's next run begins, so that
  // what is left of the group writes the stop's last lines, which come
  // before the lines to follow the run. Any thread; never waits.
  void LeaderExited(const std::shared_ptr<RunOutput>& r);

  // The run is being stopped (its SIGTERM or SIGKILL is on its way; the
  // process manager marks a run through Process::MarkStop alone): its
  // owner's pipes are read whatever the log's room, into the stopping
  // budget, until its process group has ended (EndRun) and all of its
  // output has been read (what is left of it is handed over from memory)
  // or handed over; then they are back under the log's back-pressure, so
  // that a child left writing after the stop is slowed again. Any thread;
  // after Stop it does nothing.
  static void Stopping(const std::shared_ptr<RunOutput>& r);

  // Runs fn once the run's output has been handed over: at once (on the
  // caller's thread) when it has, else on the loop's thread right after the
  // last of it, so that what fn logs follows it in the log. A run folded
  // into another (kWaitingRunsPerPair) counts fn in its fold's one line
  // instead, until that is done. fn must not block. Any thread.
  void AfterOutput(const std::shared_ptr<RunOutput>& r, std::function<void()> fn);

  // The end of the daemon's run, once the children have exited: every pipe
  // is stopping; the loop goes on handing over into the log's room until
  // the pipes are empty and each run's output has been handed over, or
  // until only the writer's share of end is left
  // (quillet::EndDeadline::kWriterShare), and then gives up on what is
  // left, counted per stream, and has the writer give up on the children's
  // lines it queues, so that the counts and the last words come next.
  // Returns when that is done; at end's deadline the loop is stopped
  // (Stop) instead. Any thread but the loop's.
  void End(const quillet::EndDeadline& end);

  // For tests: the loop waits for the log's writer to have room; the pairs
  // of pipes made for owner; the capacity of every pipe together.
  bool HeldForLog() const;
  size_t PipeCapacityBytes() const { return pipes_.total(); }
  size_t PairsOf(const std::string& owner) const;

  // Ends the thread (waiting for a sink call that is still running), runs
  // the lines to follow every run not yet ended, and closes the pipes.
  // Idempotent.
  void Stop();

 private:
  using StreamRef = std::pair<std::shared_ptr<Capture>, int>;
  struct Target;

  void Serve();
  // One round: takes the requests of other threads, waits for the pipes
  // (unless turns wait) and gives the streams waiting their turns while
  // the log has room.
  void Round(quillet::LineBatch* batch, char* buf);
  void ServeTurns(quillet::LineBatch* batch, char* buf);
  // One turn of stream s: hands over up to share laid-out bytes, from what
  // it holds and then from one read. True when the stream has more to give.
  bool Turn(const std::shared_ptr<Capture>& c, int s, size_t share, quillet::LineBatch* batch,
            char* buf);
  void QueueTurn(const std::shared_ptr<Capture>& c, int s);
  // Waits, reading no pipe but the stopping ones, until the log has room
  // for more of the batch's lines, the loop is woken or deadline passes.
  // The epoll sets failed: waits for a wake-up or deadline alone.
  void HoldForLog(quillet::LineBatch* batch, char* buf, SteadyTime deadline);
  void AwaitWake(SteadyTime deadline);
  // Reads the stopping pipes that have something, whatever the log's room.
  void ReadStopping(quillet::LineBatch* batch, char* buf);
  // Reads stream s once, at most want bytes, into buf under c's I/O lock:
  // *got as read(2) returns it, *err its errno. False, with nothing read,
  // when the stream is broken.
  bool ReadChunk(Capture& c, int s, char* buf, size_t want, ssize_t* got, int* err);
  void AppendHeld(Capture& c, int s, std::string_view data);
  void ConsumeHeld(Capture& c, int s, size_t n);
  // Gives up on the first n held bytes of stream s (whole lines), counted
  // to the runs they belong to.
  void GiveUpHeld(Capture& c, int s, size_t n, quillet::LineBatch* batch);
  // The run that the next bytes of stream s belong to, and how many of
  // them (SIZE_MAX: no bound yet).
  Target TargetOf(Capture& c, int s);
  // Hands over the lines of data from stream s until budget laid-out bytes
  // have been laid out (SIZE_MAX: all of them) or, with mind_room, the
  // log's writer has taken a batch and has no room; with give_up, counts
  // them instead. Crosses the runs' ends on the way. Returns the bytes
  // taken; what is left holds a newline.
  size_t Deliver(Capture& c, int s, std::string_view data, size_t budget, bool mind_room,
                 bool give_up, quillet::LineBatch* batch);
  // Hands over the ends of runs that stream s has reached.
  void CrossEnds(Capture& c, int s, quillet::LineBatch* batch);
  // Hands the line in progress of stream s, if any, to its run; with
  // cut_now, cut at the stream's cap, its rest to be skipped.
  void FinishLine(Capture& c, int s, bool cut_now = false);
  // The share of the lines in progress has changed: every line in progress
  // past it goes, cut.
  // A snapshot of every pair, taken under mu_, to go through without it.
  std::vector<std::shared_ptr<Capture>> Captures();
  void KeepLinesToShare();
  // Past kWaitingRunsPerPair runs in c, folds the newest one into the one
  // before it, when both have exited, the newer one's group has ended, the
  // loop has not reached the older one's end, and both are logged alike.
  // REQUIRES: mu_ and c.io_mu_ held.
  void FoldLocked(Capture& c);
  // The one line that stands for the lines to follow of folded runs.
  static void LogFolded(const RunOutput& r, uint64_t lines);
  // The run's output has been handed over: its lines to follow.
  void RunDone(const std::shared_ptr<RunOutput>& r, quillet::LineBatch* batch);
  // Gives up on the oldest held lines of the streams that hold most, until
  // the held bytes fit the stopping budget.
  void KeepToBudget(quillet::LineBatch* batch);
  // A stopping run of c whose group has ended and whose output has all been
  // read keeps, of a stream whose lines the budget had to give up on, only
  // the newest lines that the log takes in about a second (the writer's
  // kept bound): a flood on the way out delays its stop line by about a
  // second. The rest is given up on and counted with the budget's.
  void TrimFloodedStops(Capture& c, quillet::LineBatch* batch);
  // The end: true once nothing is held or in a pipe and every run that has
  // exited has been handed over.
  bool AllHandedOver();
  // The end's bound has passed: gives up on what is held and in the pipes.
  void GiveUpAtEnd(quillet::LineBatch* batch, char* buf);
  static void SetStoppingLocked(Capture& c, bool on);
  // Fixes r's end where its pipes stand now, unless it is fixed already or
  // (with group_lives) r is a stopping run whose group lives on; frees the
  // pair when r is its latest run. True when the end was fixed now.
  // REQUIRES: c.io_mu_ held.
  static bool EndHereLocked(Capture& c, RunOutput& r, bool group_lives);
  // r's end has been fixed: the loop hands over up to it.
  void EndFixed(const std::shared_ptr<RunOutput>& r);
  // After a read of got bytes that left unread in stream st: a pipe found
  // full grows while the reader keeps up; a grown one shrinks back once it
  // does not. REQUIRES: st's capture's io_mu_ held.
  void SizePipe(Capture::Stream& st, size_t got, size_t unread);
  // r's stop's mark ends once its output has been handed over and its group
  // has ended. REQUIRES: c.io_mu_ held.
  static void LeaveStoppingLocked(Capture& c, const std::shared_ptr<RunOutput>& r);
  // All of r's output has been read from the pipes. REQUIRES: c.io_mu_ held.
  static bool ReadToEndLocked(const Capture& c, const RunOutput& r);
  // The cap of the stream's lines now: its own, the budget's share of it,
  // and at the end's give-up what the end keeps.
  void ApplyCap(Capture::Stream& st);
  static void WarnCut(const RunOutput& r, const Capture::Stream& st);
  // The stream's one count line of the end, named after the run given (the
  // last one it gave up on), if it gave up on any line.
  static void LogEndCount(Capture::Stream& st, const RunOutput* named);
  static void RecoveredPanic(const RunOutput& r, int s, std::string_view what);
  void Wake();

  const Options opts_;
  PipeCapacity pipes_;  // the kernel's capacity of every capture pipe

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool started_ = false;
  bool stopped_ = false;
  Context ctx_;
  uint64_t next_serial_ = 1;  // key 0 in the epoll sets is wake_
  std::unordered_map<uint64_t, std::shared_ptr<Capture>> captures_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Capture>>> owners_;
  std::vector<std::shared_ptr<RunOutput>> to_check_;  // ended: for the loop to look at
  // End asked for: when the loop gives up, and fired when done.
  std::optional<SteadyTime> end_deadline_;
  std::optional<hux::Signal> end_done_;
  bool held_ = false;  // the loop waits for the log's writer to have room

  UniqueFd epoll_;       // every pipe; made by Start, read-only afterwards
  UniqueFd stop_epoll_;  // the pipes of stopping owners
  UniqueFd wake_;        // eventfd in both sets
  std::atomic<bool> stop_{false};
  // Used by the loop's thread alone: the streams that wait for a turn, in
  // order; the bytes held in all.
  std::deque<StreamRef> turns_;
  size_t held_total_ = 0;
  LogLag lag_;                    // how much of its time the loop waits for the log's room
  bool ending_ = false;           // End has been asked for
  bool ending_given_up_ = false;  // the end's give-up has begun
  // The share of the budget's lines in progress of each stream; written
  // under mu_.
  std::atomic<size_t> line_share_{quillet::LogBudget::kMaxLine};
  size_t applied_share_ = quillet::LogBudget::kMaxLine;  // loop thread
  std::jthread thread_;
};

}  // namespace hux::process::internal
