#include "process/output_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "process/test_util.h"
#include "quillet/background_writer.h"
#include "quillet/logger.h"

namespace hux::process::internal {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::StalledLog;

struct Pipe {
  UniqueFd r, w;
};
Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Line i of a tagged stream: 99 bytes, "<tag><i>" padded with dots, so a torn
// or mixed line shows.
std::string Numbered(const std::string& tag, int i) {
  std::string l = tag + std::to_string(i);
  return l + std::string(99 - l.size(), '.');
}
// The line as a sink records it from standard output.
std::string OnStdout(const std::string& line) {
  std::string s = "stdout:";
  s += line;
  return s;
}
void WriteLines(int fd, const std::string& tag, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += Numbered(tag, i) + "\n";
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// What a sink received, as "stream:line".
struct Received {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string_view stream, std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::string(stream) + ":" + std::string(line));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu);
    return lines.size();
  }
};

// Reads a stopped log's pipe again until the capture has ended and the
// writer has written everything, then ends the loop and the writer; returns
// all that the log got.
std::string ReadLogOnceEnded(OutputLoop& loop, const Capture& c, StalledLog* stalled) {
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(stalled->r.Get(), buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(c.ended().WaitFor(60s));
  EXPECT_TRUE(stalled->writer->Flush(30s));
  loop.Stop();
  stalled->writer.reset();
  stalled->w.Reset();
  reader.join();
  return text;
}

TEST(OutputLoopTest, LinesOfBothStreamsInOrderTheLastOneAndOneCutWarning) {
  LogCapture log;
  OutputLoop loop;
  Pipe out = MakePipe(), err = MakePipe();
  auto got = std::make_shared<Received>();
  Result<std::shared_ptr<Capture>> c = loop.Add(
      log.ctx, "t", std::move(out.r), std::move(err.r),
      [got](std::string_view s, std::string_view l) { got->Add(s, l); }, {}, 8);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string text = "one\n123456789\nabcdefghij\ntail";
  ASSERT_EQ(write(out.w.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(write(err.w.Get(), "oops\n", 5), 5);
  out.w.Reset();
  EXPECT_FALSE((*c)->ended().WaitFor(50ms));  // stderr is still open
  err.w.Reset();
  ASSERT_TRUE((*c)->ended().WaitFor(30s));
  std::vector<std::string> lines = got->Get();
  std::vector<std::string> stdout_lines;
  for (const std::string& l : lines) {
    if (l.rfind("stdout:", 0) == 0) stdout_lines.push_back(l);
  }
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"stdout:one", "stdout:12345678",
                                                    "stdout:abcdefgh", "stdout:tail"}));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(log.Count("process t: stdout line exceeded 8 bytes, truncated"), 1);
  loop.Remove(*c);
}

// A capture whose handler only logs is logged by the loop a read at a time:
// the same lines, labels and levels as the handler would write, the cut
// warning once, the last unterminated line, and a stream that is not kept
// left out. The sink is never called.
TEST(OutputLoopTest, LoggedCaptureWritesWhatItsHandlerWould) {
  struct Case {
    bool keep_out, keep_err;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true,
       true,
       {"[T] INFO    [x] one", "[T] INFO    [x] 12345678", "[T] WARN    [x] oops",
        "[T] INFO    [x] tail"}},
      {false, true, {"[T] WARN    [x] oops"}},
      {false, false, {}},
  };
  for (const Case& tc : cases) {
    LogCapture log;
    auto lines_out = std::make_shared<quillet::StringWriter>();
    const Context lines_ctx =
        quillet::ContextWithFormatter(quillet::ContextWithOutput(Background(), lines_out),
                                      std::make_shared<quillet::TextFormatter>(true, "T"));
    OutputLoop loop;
    Pipe out = MakePipe(), err = MakePipe();
    std::atomic<int> sink_calls{0};
    LoggingOutputHandler h{quillet::FromContext(lines_ctx), "[x] ", {tc.keep_out, tc.keep_err}};
    Result<std::shared_ptr<Capture>> c = loop.Add(
        log.ctx, "t", std::move(out.r), std::move(err.r),
        [&](std::string_view, std::string_view) { ++sink_calls; }, {}, 8, h);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // One stream at a time, so that the order of the lines is known.
    const size_t out_lines = tc.keep_out ? 2 : 0, err_lines = tc.keep_err ? 1 : 0;
    ASSERT_EQ(write(out.w.Get(), "one\n123456789\n", 14), 14);
    ASSERT_TRUE(Eventually([&] { return lines_out->Lines().size() == out_lines; }));
    ASSERT_EQ(write(err.w.Get(), "oops\n", 5), 5);
    ASSERT_TRUE(Eventually([&] { return lines_out->Lines().size() == out_lines + err_lines; }));
    ASSERT_EQ(write(out.w.Get(), "tail", 4), 4);
    out.w.Reset();
    err.w.Reset();
    ASSERT_TRUE((*c)->ended().WaitFor(30s));
    EXPECT_EQ(lines_out->Lines(), tc.want);
    EXPECT_EQ(sink_calls.load(), 0);
    EXPECT_EQ(log.Count("process t: stdout line exceeded 8 bytes, truncated"), 1);
    loop.Remove(*c);
  }
}

// A capture pipe grows only once the loop finds it full: here while the
// sink holds the loop on the first line and the child writes on.
TEST(OutputLoopTest, OnlyAPipeFoundFullGrows) {
  for (bool chatty : {false, true}) {
    SCOPED_TRACE(chatty);
    LogCapture log;
    OutputLoop loop;
    Result<CapturePipes> p = MakeCapturePipes();
    ASSERT_TRUE(p.ok());
    const int before = fcntl(p->out_w.Get(), F_GETPIPE_SZ);
    ASSERT_EQ(before, kCapturePipeBytes);
    hux::Signal release;
    std::atomic<int> lines{0};
    auto c = loop.Add(log.ctx, "t", std::move(p->out_r), UniqueFd(),
                      [&](std::string_view, std::string_view) {
                        if (lines.fetch_add(1) == 0) release.WaitFor(30s);
                      });
    ASSERT_TRUE(c.ok());
    const int n = chatty ? 2 * before / 100 : 10;  // lines of 100 bytes
    std::thread writer([&] {
      WriteLines(p->out_w.Get(), "x", 0, 1);
      // The loop holds the first line; the rest queues behind it.
      while (lines.load() == 0) std::this_thread::yield();
      WriteLines(p->out_w.Get(), "x", 1, n);
    });
    // Until the pipe holds all of it or, for the chatty child, is full.
    const int queued_at_least = chatty ? before - 4096 : (n - 1) * 100;
    ASSERT_TRUE(Eventually([&] {
      int queued = 0;
      return ioctl(p->out_w.Get(), FIONREAD, &queued) == 0 && queued >= queued_at_least;
    }));
    release.Fire();
    writer.join();
    ASSERT_TRUE(Eventually([&] { return lines.load() == n; }));
    EXPECT_EQ(fcntl(p->out_w.Get(), F_GETPIPE_SZ) > before, chatty);
    p->out_w.Reset();
    ASSERT_TRUE((*c)->ended().WaitFor(30s));
    loop.Remove(*c);
  }
}

// A log that takes a long time per write: the loop waits in the logger.
class SlowWriter : public quillet::Writer {
 public:
  explicit SlowWriter(Duration per_write) : per_write_(per_write) {}
  void Write(std::string_view data) override {
    std::this_thread::sleep_for(per_write_);
    std::lock_guard<std::mutex> l(mu_);
    text_.append(data);
  }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (size_t p = text_.find(s); p != std::string::npos; p = text_.find(s, p + 1)) ++n;
    return n;
  }

 private:
  const Duration per_write_;
  std::mutex mu_;
  std::string text_;
};

// One capture (a) whose sink is fast or logs to a very slow log, beside a
// capture (b) with a fast sink. More is written to a than its pipe holds,
// so its writer finishes only when the pipe is read: nothing is lost and
// the other child's lines still flow.
TEST(OutputLoopTest, ASlowLogLosesNothing) {
  constexpr int kLines = 3000;  // 300 KB
  for (bool slow_log : {false, true}) {
    SCOPED_TRACE(slow_log);
    LogCapture log;
    auto slow = std::make_shared<SlowWriter>(600ms);
    const Context slow_ctx = quillet::ContextWithOutput(log.ctx, slow);
    OutputLoop loop;
    auto got_a = std::make_shared<Received>(), got_b = std::make_shared<Received>();
    LineSink sink_a = [got_a](std::string_view s, std::string_view l) { got_a->Add(s, l); };
    if (slow_log) {
      sink_a = [got_a, entry = quillet::FromContext(slow_ctx)](std::string_view s,
                                                               std::string_view l) {
        entry.Joined(quillet::Level::kInfo, "[a] ", l);
        got_a->Add(s, l);
      };
    }
    Pipe a = MakePipe(), b = MakePipe();
    auto ca = loop.Add(log.ctx, "a", std::move(a.r), UniqueFd(), sink_a);
    auto cb = loop.Add(log.ctx, "b", std::move(b.r), UniqueFd(),
                       [got_b](std::string_view s, std::string_view l) { got_b->Add(s, l); });
    ASSERT_TRUE(ca.ok() && cb.ok());
    std::atomic<bool> written{false};
    std::thread writer([&] {
      WriteLines(a.w.Get(), "a", 0, kLines);
      written.store(true);
    });
    WriteLines(b.w.Get(), "b", 0, 10);
    ASSERT_TRUE(Eventually([&] { return got_b->Size() == 10; }, 30s));
    ASSERT_TRUE(Eventually([&] { return written.load(); }, 60s));
    writer.join();
    ASSERT_TRUE(Eventually([&] { return got_a->Size() == kLines; }, 60s)) << got_a->Size();
    std::vector<std::string> lines = got_a->Get();
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], OnStdout(Numbered("a", i)));
    EXPECT_EQ(log.Count("dropping"), 0);
    if (slow_log) {
      EXPECT_TRUE(Eventually([&] { return slow->Count("[a] a") == kLines; }, 30s));
    }
    loop.Remove(*ca);
    loop.Remove(*cb);
  }
}

// A removal (exit handling giving up on a pipe that a descendant holds
// open) while one chunk (numbered lines and an unterminated "tail") is
// being handed over: the lines after the one under way are refused, with
// one warning, and then the tail is no last line; a removal during the
// chunk's last whole line refuses nothing, so the tail still follows. With
// the loop idle, the tail counts too.
TEST(OutputLoopTest, RemovalKeepsAPrefixAndAnIdleLastLine) {
  struct Case {
    const char* name;
    int lines_in;
    int remove_during;  // the line whose handing over the removal meets; -1: idle
    int numbered_out;
    bool tail, warned;
  };
  const Case cases[] = {
      {"busy", 1000, 1, 2, false, true},
      {"during the last whole line", 3, 2, 3, true, false},
      {"idle", 3, -1, 3, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    OutputLoop loop;
    Pipe p = MakePipe();
    ASSERT_GT(fcntl(p.w.Get(), F_SETPIPE_SZ, 1 << 20), 0);
    // All of it is in the pipe before the loop reads: one chunk.
    WriteLines(p.w.Get(), "a", 0, tc.lines_in);
    ASSERT_EQ(write(p.w.Get(), "tail", 4), 4);
    auto got = std::make_shared<Received>();
    auto reached = std::make_shared<hux::Signal>(), removed = std::make_shared<hux::Signal>();
    auto c = loop.Add(log.ctx, "t", std::move(p.r), UniqueFd(),
                      [&tc, got, reached, removed](std::string_view s, std::string_view l) {
                        if (got->Size() == static_cast<size_t>(tc.remove_during)) {
                          reached->Fire();
                          removed->WaitFor(30s);
                        }
                        got->Add(s, l);
                      });
    ASSERT_TRUE(c.ok());
    if (tc.remove_during >= 0) {
      ASSERT_TRUE(reached->WaitFor(30s));
    } else {
      ASSERT_TRUE(Eventually([&] { return got->Size() >= 3u; }, 30s));
    }
    loop.Remove(*c);
    removed->Fire();
    ASSERT_TRUE((*c)->ended().WaitFor(30s));
    std::vector<std::string> lines = got->Get();
    ASSERT_EQ(lines.size(), static_cast<size_t>(tc.numbered_out + (tc.tail ? 1 : 0)));
    for (int i = 0; i < tc.numbered_out; ++i) {
      ASSERT_EQ(lines[static_cast<size_t>(i)], OnStdout(Numbered("a", i)));
    }
    if (tc.tail) {
      EXPECT_EQ(lines.back(), "stdout:tail");
    }
    EXPECT_EQ(log.Count("process t: output handler queue full; dropping stdout output"),
              tc.warned ? 1 : 0);
    if (tc.tail) {
      EXPECT_TRUE(
          log.Has("process t: stdout read error: read bounded line fragment: output pipe closed"));
    }
  }
}

// A hundred captures written at once: each one's lines arrive whole and in
// order.
TEST(OutputLoopTest, ManyCapturesAtOnceAreAllReadInOrder) {
  constexpr int kCaptures = 100, kLines = 2000;
  LogCapture log;
  OutputLoop loop;
  std::vector<Pipe> pipes;
  std::vector<std::shared_ptr<Received>> got;
  std::vector<std::shared_ptr<Capture>> caps;
  for (int i = 0; i < kCaptures; ++i) {
    pipes.push_back(MakePipe());
    got.push_back(std::make_shared<Received>());
    auto c = loop.Add(log.ctx, Format("t%d", i), std::move(pipes.back().r), UniqueFd(),
                      [g = got.back()](std::string_view s, std::string_view l) { g->Add(s, l); });
    ASSERT_TRUE(c.ok());
    caps.push_back(*c);
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kCaptures; ++i) {
    writers.emplace_back([&, i] {
      WriteLines(pipes[static_cast<size_t>(i)].w.Get(), "x", 0, kLines);
      pipes[static_cast<size_t>(i)].w.Reset();
    });
  }
  for (std::thread& t : writers) t.join();
  for (int i = 0; i < kCaptures; ++i) {
    ASSERT_TRUE(caps[static_cast<size_t>(i)]->ended().WaitFor(60s)) << i;
    std::vector<std::string> lines = got[static_cast<size_t>(i)]->Get();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines)) << i;
    for (int j = 0; j < kLines; ++j)
      ASSERT_EQ(lines[static_cast<size_t>(j)], OnStdout(Numbered("x", j)));
  }
  for (auto& c : caps) loop.Remove(c);
}

// A log whose writer holds back (its reader has stopped reading) stops the
// loop's reads. The child's exit reads what its pipe holds at once, so its
// pipes are done without waiting for the reader; a line asked to follow the
// output waits for it. Once the log is read, every line arrives, in order,
// and then that line.
TEST(OutputLoopTest, AnExitReadsThePipeWhateverTheLogAndItsStopLineFollows) {
  constexpr int kLines = 3000;  // 300 KB: far more than the log holds
  LogCapture log;
  StalledLog stalled;
  const std::shared_ptr<quillet::BackgroundWriter>& bw = stalled.writer;
  const Context ctx = quillet::ContextWithOutput(log.ctx, bw);
  OutputLoop loop;
  Pipe a = MakePipe();
  ASSERT_GE(fcntl(a.w.Get(), F_SETPIPE_SZ, 1024 * 1024), kLines * 100);
  Result<std::shared_ptr<Capture>> c = loop.Add(
      ctx, "a", std::move(a.r), UniqueFd(), [](std::string_view, std::string_view) {}, {},
      kMaxLineBytes, LoggingOutputHandler{quillet::FromContext(ctx), "[a] "});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The first part fills the log; the loop holds back once it has more to
  // read.
  WriteLines(a.w.Get(), "a", 0, kLines / 3);
  ASSERT_TRUE(Eventually([&] { return !bw->HasRoom(); }, 30s));
  WriteLines(a.w.Get(), "a", kLines / 3, kLines);
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  // The child exits.
  a.w.Reset();
  loop.Finish(*c);
  ASSERT_TRUE((*c)->pipes_done().WaitFor(30s));
  EXPECT_FALSE((*c)->ended().Fired());
  const quillet::Entry entry = quillet::FromContext(ctx);
  std::atomic<bool> ran{false};
  loop.AfterOutput(*c, [&] {
    ran = true;
    entry.Infof("a stopped");
  });
  EXPECT_FALSE(ran.load());

  const std::string text = ReadLogOnceEnded(loop, **c, &stalled);
  int next = 0;
  for (size_t at = text.find("[a] "); at != std::string::npos; at = text.find("[a] ", at + 1)) {
    ASSERT_EQ(text.substr(at + 4, 100), Numbered("a", next) + "\n");
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_TRUE(ran.load());
  EXPECT_GT(text.find("a stopped"), text.find("[a] " + Numbered("a", kLines - 1)));
  EXPECT_NE(text.find("a stopped"), std::string::npos);
  EXPECT_EQ(log.Count("dropping"), 0);
}

// Three streams that hold far more than the log takes, and a quiet one that
// prints a line once the log is full: the log's room is handed out in turns,
// so the quiet line waits for a turn of each busy stream, not for them to
// run dry, and the busy ones share the log evenly.
TEST(OutputLoopTest, TheLogIsSharedInTurns) {
  constexpr int kLines = 9000;  // 900 KB a busy stream
  constexpr size_t kKept = 64 * 1024;
  LogCapture log;
  StalledLog stalled(kKept);
  const std::shared_ptr<quillet::BackgroundWriter>& bw = stalled.writer;
  const Context ctx = quillet::ContextWithOutput(log.ctx, bw);
  OutputLoop loop;
  // The log is full before the busy streams come, so that none of them has
  // a head start: they all wait for its first room together.
  Pipe fill = MakePipe();
  ASSERT_EQ(fcntl(fill.w.Get(), F_SETFL, O_NONBLOCK), 0);
  auto f = loop.Add(ctx, "f", std::move(fill.r), UniqueFd(),
                    [](std::string_view, std::string_view) {}, {}, kMaxLineBytes,
                    LoggingOutputHandler{quillet::FromContext(ctx), "[f] "});
  ASSERT_TRUE(f.ok());
  std::string filler;
  for (int i = 0; i < 640; ++i) filler += Numbered("f-", i) + "\n";
  const auto fill_by = std::chrono::steady_clock::now() + 30s;
  for (size_t off = 0; !loop.HeldForLog();) {
    ASSERT_LT(std::chrono::steady_clock::now(), fill_by);
    pollfd pfd{fill.w.Get(), POLLOUT, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = write(fill.w.Get(), filler.data() + off, filler.size() - off);
    if (n > 0) off = (off + static_cast<size_t>(n)) % filler.size();
  }
  std::vector<Pipe> busy;
  std::vector<std::shared_ptr<Capture>> caps;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(MakePipe());
    ASSERT_GE(fcntl(busy.back().w.Get(), F_SETPIPE_SZ, 1024 * 1024), kLines * 100);
    WriteLines(busy.back().w.Get(), Format("b%d-", i), 0, kLines);
  }
  Pipe quiet = MakePipe();
  for (int i = 0; i < 3; ++i) {
    const std::string label = Format("[b%d] ", i);
    auto c = loop.Add(ctx, label, std::move(busy[static_cast<size_t>(i)].r), UniqueFd(),
                      [](std::string_view, std::string_view) {}, {}, kMaxLineBytes,
                      LoggingOutputHandler{quillet::FromContext(ctx), label});
    ASSERT_TRUE(c.ok());
    caps.push_back(*c);
  }
  auto q = loop.Add(ctx, "q", std::move(quiet.r), UniqueFd(),
                    [](std::string_view, std::string_view) {}, {}, kMaxLineBytes,
                    LoggingOutputHandler{quillet::FromContext(ctx), "[q] "});
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  ASSERT_EQ(write(quiet.w.Get(), "quiet\n", 6), 6);

  // Read the log until the quiet line shows, counting the busy lines.
  std::string text;
  int count[3] = {0, 0, 0};
  char buf[65536];
  while (text.find("[q] quiet\n") == std::string::npos) {
    ssize_t n = read(stalled.r.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<size_t>(n));
  }
  const std::string before = text.substr(0, text.find("[q] quiet\n"));
  for (int i = 0; i < 3; ++i) {
    const std::string label = Format("[b%d] ", i);
    for (size_t at = before.find(label); at != std::string::npos; at = before.find(label, at + 1))
      ++count[i];
  }
  const int total = count[0] + count[1] + count[2];
  // Before the quiet line: what the log held when it was printed, and a
  // turn or two of each busy stream; far less than the busy streams hold.
  EXPECT_LT(total, kLines) << count[0] << " " << count[1] << " " << count[2];
  // Keep reading until a third of the busy lines have come since the last
  // busy stream's first: each busy stream has about a third of them.
  while (true) {
    int seen[3] = {0, 0, 0};
    const size_t all_in = text.find("[b2] ");
    for (int i = 0; i < 3 && all_in != std::string::npos; ++i) {
      const std::string label = Format("[b%d] ", i);
      for (size_t at = text.find(label, all_in); at != std::string::npos;
           at = text.find(label, at + 1))
        ++seen[i];
    }
    const int all = seen[0] + seen[1] + seen[2];
    if (all >= kLines) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_GT(seen[i], all / 5) << i << ": " << seen[0] << " " << seen[1] << " " << seen[2];
        EXPECT_LT(seen[i], all / 2) << i;
      }
      break;
    }
    ssize_t n = read(stalled.r.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<size_t>(n));
  }
  for (Pipe& p : busy) p.w.Reset();
  quiet.w.Reset();
  fill.w.Reset();
  std::thread reader([&] {
    while (read(stalled.r.Get(), buf, sizeof buf) > 0) {
    }
  });
  for (auto& c : caps) EXPECT_TRUE(c->ended().WaitFor(60s));
  EXPECT_TRUE((*q)->ended().WaitFor(60s));
  EXPECT_TRUE((*f)->ended().WaitFor(60s));
  // The context still holds the writer: it must be done with the log's
  // descriptor before that is closed.
  EXPECT_TRUE(bw->Flush(60s));
  loop.Stop();
  stalled.writer.reset();
  stalled.w.Reset();
  reader.join();
  EXPECT_EQ(log.Count("dropping"), 0);
}

// Short lines grow when laid out (a time, a level and a label each): one
// read of them is many times its size in the log. With the log's reader
// stopped, what the writer holds stays near its bound (its kept bytes, one
// batch of the loop and the line that crossed it), not a read's worth of
// laid-out lines; once the log is read, every line arrives, in order.
TEST(OutputLoopTest, WhatTheLogHoldsStaysNearItsBoundWhateverTheLinesLength) {
  constexpr int kLines = 100000;  // about 590 KB, laid out about 4 MB
  constexpr size_t kKept = 64 * 1024;
  constexpr size_t kBatch = 1024 * 1024;  // the loop's batch
  LogCapture log;
  StalledLog stalled(kKept);
  const std::shared_ptr<quillet::BackgroundWriter>& bw = stalled.writer;
  const Context ctx = quillet::ContextWithOutput(log.ctx, bw);
  Pipe a = MakePipe();
  std::string text;
  for (int i = 0; i < kLines; ++i) text += std::to_string(i) + "\n";
  ASSERT_GE(fcntl(a.w.Get(), F_SETPIPE_SZ, 1024 * 1024), static_cast<int>(text.size()));
  // All of it is in the pipe before the loop reads: one read takes it.
  ASSERT_EQ(write(a.w.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  a.w.Reset();
  OutputLoop loop;
  Result<std::shared_ptr<Capture>> c = loop.Add(
      ctx, "a", std::move(a.r), UniqueFd(), [](std::string_view, std::string_view) {}, {},
      kMaxLineBytes, LoggingOutputHandler{quillet::FromContext(ctx), "[a] "});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The loop holds back for the log: nothing more reaches the writer.
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  EXPECT_LE(bw->KeptBacklog(), kKept + kBatch + 4096);

  const std::string got = ReadLogOnceEnded(loop, **c, &stalled);
  int next = 0;
  for (size_t at = got.find("[a] "); at != std::string::npos; at = got.find("[a] ", at + 1)) {
    const size_t nl = got.find('\n', at);
    ASSERT_EQ(got.substr(at + 4, nl - at - 4), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(log.Count("dropping"), 0);
}

}  // namespace
}  // namespace hux::process::internal
