#include "process/output_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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

// The write ends of a run's pipes, as its child has them.
int Out(const std::shared_ptr<RunOutput>& r) { return r->WriteFd(0); }
int Err(const std::shared_ptr<RunOutput>& r) { return r->WriteFd(1); }
LineSink Ignore() {
  return [](std::string_view, std::string_view) {};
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

// Fires once the run's output has been handed over and the lines to follow
// it, this one last, have run.
hux::Signal Ended(OutputLoop& loop, const std::shared_ptr<RunOutput>& r) {
  hux::Signal done;
  loop.AfterOutput(r, [done]() mutable { done.Fire(); });
  return done;
}

// Reads a stopped log's pipe again until the capture has ended and the
// writer has written everything, then ends the loop and the writer; returns
// all that the log got.
std::string ReadLogOnceEnded(OutputLoop& loop, const std::shared_ptr<RunOutput>& c, StalledLog* stalled) {
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(stalled->r.Get(), buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(Ended(loop, c).WaitFor(60s));
  // The loop's last round may still hand the writer lines.
  loop.Stop();
  EXPECT_TRUE(stalled->Close());
  reader.join();
  return text;
}

TEST(OutputLoopTest, LinesOfBothStreamsInOrderTheLastOneAndOneCutWarning) {
  LogCapture log;
  OutputLoop loop;
  auto got = std::make_shared<Received>();
  Result<std::shared_ptr<RunOutput>> c = loop.Attach(
      log.ctx, "t", "t", [got](std::string_view s, std::string_view l) { got->Add(s, l); }, {}, 8);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string text = "one\n123456789\nabcdefghij\ntail";
  ASSERT_EQ(write(Out(*c), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(write(Err(*c), "oops\n", 5), 5);
  // Every line but the unterminated last one has been read: the run goes on.
  ASSERT_TRUE(Eventually([&] { return got->Size() == 4; }));
  EXPECT_FALSE(Ended(loop, *c).Fired());
  loop.EndRun(*c);
  ASSERT_TRUE(Ended(loop, *c).WaitFor(30s));
  std::vector<std::string> lines = got->Get();
  std::vector<std::string> stdout_lines;
  for (const std::string& l : lines) {
    if (l.rfind("stdout:", 0) == 0) stdout_lines.push_back(l);
  }
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"stdout:one", "stdout:12345678",
                                                    "stdout:abcdefgh", "stdout:tail"}));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(log.Count("process t: stdout line exceeded 8 bytes, truncated"), 1);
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
    std::atomic<int> sink_calls{0};
    LoggingOutputHandler h{quillet::FromContext(lines_ctx), "[x] ", {tc.keep_out, tc.keep_err}};
    Result<std::shared_ptr<RunOutput>> c = loop.Attach(
        log.ctx, "t", "t", [&](std::string_view, std::string_view) { ++sink_calls; }, {}, 8, h);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // One stream at a time, so that the order of the lines is known.
    const size_t out_lines = tc.keep_out ? 2 : 0, err_lines = tc.keep_err ? 1 : 0;
    ASSERT_EQ(write(Out(*c), "one\n123456789\n", 14), 14);
    ASSERT_TRUE(Eventually([&] { return lines_out->Lines().size() == out_lines; }));
    ASSERT_EQ(write(Err(*c), "oops\n", 5), 5);
    ASSERT_TRUE(Eventually([&] { return lines_out->Lines().size() == out_lines + err_lines; }));
    ASSERT_EQ(write(Out(*c), "tail", 4), 4);
    loop.EndRun(*c);
    ASSERT_TRUE(Ended(loop, *c).WaitFor(30s));
    EXPECT_EQ(lines_out->Lines(), tc.want);
    EXPECT_EQ(sink_calls.load(), 0);
    EXPECT_EQ(log.Count("process t: stdout line exceeded 8 bytes, truncated"), 1);
  }
}

// A capture pipe grows only once the loop finds it full: here while the
// sink holds the loop on the first line and the child writes on.
TEST(OutputLoopTest, OnlyAPipeFoundFullGrows) {
  for (bool chatty : {false, true}) {
    SCOPED_TRACE(chatty);
    LogCapture log;
    OutputLoop loop;
    hux::Signal release;
    std::atomic<int> lines{0};
    auto c = loop.Attach(log.ctx, "t", "t", [&](std::string_view, std::string_view) {
      if (lines.fetch_add(1) == 0) release.WaitFor(30s);
    });
    ASSERT_TRUE(c.ok());
    const int w = Out(*c);
    const int before = fcntl(w, F_GETPIPE_SZ);
    ASSERT_EQ(before, static_cast<int>(kBasePipeBytes));
    const int n = chatty ? 2 * before / 100 : 10;  // lines of 100 bytes
    std::thread writer([&] {
      WriteLines(w, "x", 0, 1);
      // The loop holds the first line; the rest queues behind it.
      while (lines.load() == 0) std::this_thread::yield();
      WriteLines(w, "x", 1, n);
    });
    // Until the pipe holds all of it or, for the chatty child, is full.
    const int queued_at_least = chatty ? before - 4096 : (n - 1) * 100;
    ASSERT_TRUE(Eventually([&] {
      int queued = 0;
      return ioctl(w, FIONREAD, &queued) == 0 && queued >= queued_at_least;
    }));
    release.Fire();
    writer.join();
    ASSERT_TRUE(Eventually([&] { return lines.load() == n; }));
    EXPECT_EQ(fcntl(w, F_GETPIPE_SZ) > before, chatty);
    loop.EndRun(*c);
    ASSERT_TRUE(Ended(loop, *c).WaitFor(30s));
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
    auto ca = loop.Attach(log.ctx, "a", "a", sink_a);
    auto cb = loop.Attach(log.ctx, "b", "b",
                          [got_b](std::string_view s, std::string_view l) { got_b->Add(s, l); });
    ASSERT_TRUE(ca.ok() && cb.ok());
    std::atomic<bool> written{false};
    std::thread writer([&] {
      WriteLines(Out(*ca), "a", 0, kLines);
      written.store(true);
    });
    WriteLines(Out(*cb), "b", 0, 10);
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
  }
}

// A hundred captures written at once: each one's lines arrive whole and in
// order.
TEST(OutputLoopTest, ManyCapturesAtOnceAreAllReadInOrder) {
  constexpr int kCaptures = 100, kLines = 2000;
  LogCapture log;
  OutputLoop loop;
  std::vector<std::shared_ptr<Received>> got;
  std::vector<std::shared_ptr<RunOutput>> caps;
  for (int i = 0; i < kCaptures; ++i) {
    got.push_back(std::make_shared<Received>());
    auto c =
        loop.Attach(log.ctx, Format("t%d", i), Format("t%d", i),
                    [g = got.back()](std::string_view s, std::string_view l) { g->Add(s, l); });
    ASSERT_TRUE(c.ok());
    caps.push_back(*c);
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kCaptures; ++i) {
    writers.emplace_back([&, i] {
      WriteLines(Out(caps[static_cast<size_t>(i)]), "x", 0, kLines);
      loop.EndRun(caps[static_cast<size_t>(i)]);
    });
  }
  for (std::thread& t : writers) t.join();
  for (int i = 0; i < kCaptures; ++i) {
    ASSERT_TRUE(Ended(loop, caps[static_cast<size_t>(i)]).WaitFor(60s)) << i;
    std::vector<std::string> lines = got[static_cast<size_t>(i)]->Get();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines)) << i;
    for (int j = 0; j < kLines; ++j)
      ASSERT_EQ(lines[static_cast<size_t>(j)], OnStdout(Numbered("x", j)));
  }
}

// Runs of one owner write into one pipe, which outlives them: with the log
// stalled, a run that exits leaves its lines in the pipe (the exit reads
// nothing), the next run starts on the same pair at once, and a child of
// the first that outlives it writes on. Once the log is read, the first
// run's lines come, then its stop line, then the orphan's and the second
// run's lines, each in order; the owner has one pair of pipes.
TEST(OutputLoopTest, RunsOfAnOwnerShareItsPipeInOrderEachStopLineAfterItsRun) {
  constexpr int kLines = 3000;  // 300 KB: far more than the log holds
  LogCapture log;
  StalledLog stalled;
  const std::shared_ptr<quillet::BackgroundWriter>& bw = stalled.writer;
  const Context ctx = quillet::ContextWithOutput(log.ctx, bw);
  const quillet::Entry entry = quillet::FromContext(ctx);
  OutputLoop loop;
  auto attach = [&](const std::string& label) {
    return loop.Attach(ctx, "svc", "svc", Ignore(), {}, kMaxLineBytes,
                       LoggingOutputHandler{entry, label});
  };
  Result<std::shared_ptr<RunOutput>> one = attach("[one] ");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  const int w = Out(*one);
  ASSERT_GE(fcntl(w, F_SETPIPE_SZ, 1024 * 1024), 2 * kLines * 100);
  // The first part fills the log; the loop holds back once it has more.
  WriteLines(w, "a", 0, kLines / 3);
  ASSERT_TRUE(Eventually([&] { return !bw->HasRoom(); }, 30s));
  WriteLines(w, "a", kLines / 3, kLines);
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  loop.EndRun(*one);  // its child exits
  std::atomic<bool> ran{false};
  loop.AfterOutput(*one, [&] {
    ran = true;
    entry.Infof("one stopped");
  });
  // A child of the first run, after its end, and the next run.
  WriteLines(w, "orphan", 0, 1);
  Result<std::shared_ptr<RunOutput>> two = attach("[two] ");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(Out(*two), w);
  WriteLines(Out(*two), "b", 0, kLines);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(Ended(loop, *one).Fired());
  loop.EndRun(*two);
  EXPECT_EQ(loop.PairsOf("svc"), 1u);

  const std::string text = ReadLogOnceEnded(loop, *two, &stalled);
  EXPECT_TRUE(ran.load());
  const size_t stopped = text.find("one stopped");
  ASSERT_NE(stopped, std::string::npos);
  int next = 0;
  for (size_t at = text.find("[one] "); at != std::string::npos; at = text.find("[one] ", at + 1)) {
    ASSERT_EQ(text.substr(at + 6, 100),
              (next < kLines ? Numbered("a", next) : Numbered("orphan", 0)) + "\n");
    if (next < kLines) {
      ASSERT_LT(at, stopped);
    } else {
      ASSERT_GT(at, stopped);
    }
    ++next;
  }
  EXPECT_EQ(next, kLines + 1);
  next = 0;
  for (size_t at = text.find("[two] "); at != std::string::npos; at = text.find("[two] ", at + 1)) {
    ASSERT_GT(at, stopped);
    ASSERT_EQ(text.substr(at + 6, 100), Numbered("b", next) + "\n");
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(log.Count("dropping"), 0);
}

// A restart storm behind a stalled log: past the bound of runs that wait in
// a pair, each exited run is folded into the one before it. The loop keeps
// a bounded number of runs however many there are; every line still comes,
// in order, each stop line after its run's line, and one count line stands
// for the stop lines of the folded runs, after the last of their lines.
TEST(OutputLoopTest, AStormOfRunsBehindAStalledLogKeepsABoundedNumberOfThem) {
  constexpr int kRuns = 500;
  LogCapture log;
  StalledLog stalled;
  const Context ctx = quillet::ContextWithOutput(log.ctx, stalled.writer);
  const quillet::Entry entry = quillet::FromContext(ctx);
  OutputLoop loop;
  auto attach = [&] {
    return loop.Attach(ctx, "svc", "service:x", Ignore(), {}, kMaxLineBytes,
                       LoggingOutputHandler{entry, "[x] "});
  };
  // The first run fills the log, and the loop reads no more.
  Result<std::shared_ptr<RunOutput>> first = attach();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_GE(fcntl(Out(*first), F_SETPIPE_SZ, 1024 * 1024), (2000 + kRuns) * 100);
  WriteLines(Out(*first), "a", 0, 1000);
  ASSERT_TRUE(Eventually([&] { return !stalled.writer->HasRoom(); }, 30s));
  WriteLines(Out(*first), "a", 1000, 2000);
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  loop.EndRun(*first);
  loop.AfterOutput(*first, [entry] { entry.Infof("run 0 stopped"); });
  std::vector<std::weak_ptr<RunOutput>> runs;
  std::shared_ptr<RunOutput> last;
  for (int i = 1; i <= kRuns; ++i) {
    Result<std::shared_ptr<RunOutput>> r = attach();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    WriteLines(Out(*r), "run", i, i + 1);
    loop.EndRun(*r);
    loop.AfterOutput(*r, [entry, i] { entry.Infof("run %d stopped", i); });
    runs.push_back(*r);
    last = *r;
  }
  // The exits the loop has still to look at hold their runs a moment.
  auto kept = [&] {
    return std::count_if(runs.begin(), runs.end(),
                         [](const std::weak_ptr<RunOutput>& r) { return !r.expired(); });
  };
  EXPECT_TRUE(Eventually([&] { return kept() <= static_cast<long>(kWaitingRunsPerPair); }, 30s))
      << kept();
  EXPECT_EQ(loop.PairsOf("svc"), 1u);

  const std::string text = ReadLogOnceEnded(loop, last, &stalled);
  size_t at = text.find("[x] " + Numbered("a", 1999));
  ASSERT_NE(at, std::string::npos);
  int stop_lines = 0, folded = 0, folds = 0;
  for (int i = 0; i <= kRuns; ++i) {
    if (i > 0) {
      const size_t line = text.find("[x] " + Numbered("run", i) + "\n", at);
      ASSERT_NE(line, std::string::npos) << i;
      at = line;
    }
    // Before the next run's line: this run's stop line, or the count of
    // the folded ones.
    const size_t next =
        i < kRuns ? text.find("[x] " + Numbered("run", i + 1), at) : text.size();
    const size_t stopped = text.find(Format("run %d stopped\n", i), at);
    if (stopped < next) ++stop_lines;
    const size_t fold = text.find("log: folded the stop lines of ", at);
    if (fold < next) {
      ++folds;
      folded += std::stoi(text.substr(fold + 30));
      EXPECT_NE(text.find(" runs of service:x\n", fold), std::string::npos);
    }
  }
  EXPECT_GE(folds, 1);
  EXPECT_EQ(stop_lines + folded, kRuns + 1);
  EXPECT_EQ(log.Count("dropping"), 0);
}

// Runs of one owner that overlap get a pair each, and the owner keeps them:
// a third run reuses a free one. Descriptors follow the overlaps, not the
// runs.
TEST(OutputLoopTest, OverlappingRunsGetAPairEachAndPairsAreReused) {
  LogCapture log;
  OutputLoop loop;
  auto got = std::make_shared<Received>();
  auto attach = [&] {
    return loop.Attach(log.ctx, "timer:t", "t",
                       [got](std::string_view s, std::string_view l) { got->Add(s, l); });
  };
  auto a = attach(), b = attach();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(Out(*a), Out(*b));
  EXPECT_EQ(loop.PairsOf("timer:t"), 2u);
  WriteLines(Out(*a), "a", 0, 3);
  WriteLines(Out(*b), "b", 0, 3);
  loop.EndRun(*a);
  auto c = attach();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Out(*c), Out(*a));
  EXPECT_EQ(loop.PairsOf("timer:t"), 2u);
  WriteLines(Out(*c), "c", 0, 3);
  loop.EndRun(*b);
  loop.EndRun(*c);
  for (auto* r : {&a, &b, &c}) ASSERT_TRUE(Ended(loop, **r).WaitFor(30s));
  std::vector<std::string> lines = got->Get();
  EXPECT_EQ(lines.size(), 9u);
  for (const char* tag : {"a", "b", "c"}) {
    int next = 0;
    for (const std::string& l : lines) {
      if (l.rfind(OnStdout(tag), 0) == 0 && l.size() == OnStdout(Numbered(tag, 0)).size()) {
        EXPECT_EQ(l, OnStdout(Numbered(tag, next)));
        ++next;
      }
    }
    EXPECT_EQ(next, 3) << tag;
  }
}

// A run that floods the stopping budget, with the log's reader stalled: it
// writes 2000 lines before its stop (the log takes some, then the loop holds
// back) and the rest after it, far more than a pipe holds, so Flood returns
// only because the loop reads whatever the log's room. EndAndRead ends its
// group, logs its stop line and reads the whole log.
struct FloodedStop {
  LogCapture log;
  StalledLog stalled{64 * 1024};
  Context ctx = quillet::ContextWithOutput(log.ctx, stalled.writer);
  quillet::Entry entry = quillet::FromContext(ctx);
  OutputLoop loop;
  std::shared_ptr<RunOutput> run;

  explicit FloodedStop(size_t budget) : loop(OutputLoop::Options{.stopping_held_bytes = budget}) {}

  void Flood(int lines) {
    auto r = loop.Attach(ctx, "svc", "svc", Ignore(), {}, kMaxLineBytes,
                         LoggingOutputHandler{entry, "[s] "});
    ASSERT_TRUE(r.ok());
    run = *r;
    ASSERT_GE(fcntl(Out(run), F_SETPIPE_SZ, 1024 * 1024), 2000 * 100);
    WriteLines(Out(run), "a", 0, 1000);
    ASSERT_TRUE(Eventually([&] { return !stalled.writer->HasRoom(); }, 30s));
    WriteLines(Out(run), "a", 1000, 2000);
    ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
    OutputLoop::Stopping(run);
    WriteLines(Out(run), "a", 2000, lines);
    ASSERT_TRUE(Eventually(
        [&] {
          int queued = 0;
          return ioctl(Out(run), FIONREAD, &queued) == 0 && queued == 0;
        },
        30s));
  }

  std::string EndAndRead() {
    loop.EndRun(run);
    loop.AfterOutput(run, [this] { entry.Infof("s stopped"); });
    return ReadLogOnceEnded(loop, run, &stalled);
  }
};

// A stopping run is never held by the log: with the log stalled, its pipes
// are read on into the stopping budget (here 64 KiB), so its child is not
// blocked in its writes; past the budget, the oldest lines are given up on
// and counted where the run's output ends, before its stop line, and the
// newest lines are kept.
TEST(OutputLoopTest, AStoppingRunIsReadIntoTheBudgetWhichGivesUpOnItsOldestLines) {
  constexpr int kLines = 20000;  // 2 MB
  FloodedStop f(64 * 1024);
  ASSERT_NO_FATAL_FAILURE(f.Flood(kLines));
  const std::string text = f.EndAndRead();
  const size_t gave_up = text.find("log: gave up on ");
  ASSERT_NE(gave_up, std::string::npos) << f.log.Text();
  EXPECT_NE(text.find(" lines of svc stdout while it stopped", gave_up), std::string::npos);
  EXPECT_GT(text.find("s stopped"), gave_up);
  // The newest lines are there, in order, up to the last one.
  const size_t last = text.find("[s] " + Numbered("a", kLines - 1));
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(last, gave_up);
  int prev = -1, kept = 0;
  for (size_t at = text.find("[s] a"); at != std::string::npos; at = text.find("[s] a", at + 1)) {
    const int i = std::stoi(text.substr(at + 5, 6));
    ASSERT_GT(i, prev);
    prev = i;
    ++kept;
  }
  EXPECT_LT(kept, kLines);
  const unsigned long given = std::stoul(text.substr(gave_up + 16));
  EXPECT_EQ(given + static_cast<unsigned long>(kept), static_cast<unsigned long>(kLines));
}

// A stop that floods the budget on its way out: once its group has ended
// and the loop has read all it wrote, it keeps only the newest lines that
// the log takes in about a second (the writer's kept bound). Those come in
// order, up to the last one, then the count of all it gave up on, then the
// stop line.
TEST(OutputLoopTest, AFloodedStopKeepsAboutASecondOfTheLogOnceItsGroupHasEnded) {
  constexpr int kLines = 40000;  // 4 MB
  constexpr size_t kBudget = 1024 * 1024;
  FloodedStop f(kBudget);
  ASSERT_NO_FATAL_FAILURE(f.Flood(kLines));
  const size_t bound = f.stalled.writer->KeptBound();
  ASSERT_LT(bound, kBudget / 2);
  const std::string text = f.EndAndRead();
  const size_t gave_up = text.find("log: gave up on ");
  ASSERT_NE(gave_up, std::string::npos) << f.log.Text();
  EXPECT_NE(text.find(" lines of svc stdout while it stopped", gave_up), std::string::npos);
  EXPECT_GT(text.find("s stopped"), gave_up);
  ASSERT_LT(text.find("[s] " + Numbered("a", kLines - 1)), gave_up);
  // What it kept of the flood, as laid out in the log, and all it wrote.
  int prev = -1, kept = 0;
  size_t flood_bytes = 0;
  for (size_t at = text.find("[s] a"); at != std::string::npos; at = text.find("[s] a", at + 1)) {
    const int i = std::stoi(text.substr(at + 5, 6));
    ASSERT_GT(i, prev);
    prev = i;
    ++kept;
    if (i >= 2000) {
      const size_t begin = text.rfind('\n', at) + 1;
      flood_bytes += text.find('\n', at) + 1 - begin;
    }
  }
  EXPECT_GT(flood_bytes, 0u);
  EXPECT_LE(flood_bytes, bound);
  EXPECT_EQ(std::stoul(text.substr(gave_up + 16)) + static_cast<unsigned long>(kept),
            static_cast<unsigned long>(kLines));
}

// The end, with the log's reader stalled: the loop hands over what the log
// takes until its give-up, then gives up on the rest but the newest lines,
// counted per stream, and the writer on what it queues; the count, the
// newest line and the run's stop line follow in that order, and End
// returns.
TEST(OutputLoopTest, TheEndGivesUpOnWhatTheLogCannotTakeByItsBoundButTheNewestLines) {
  constexpr int kLines = 5000;
  LogCapture log;
  StalledLog stalled(64 * 1024);
  const Context ctx = quillet::ContextWithOutput(log.ctx, stalled.writer);
  const quillet::Entry entry = quillet::FromContext(ctx);
  OutputLoop loop;
  auto r = loop.Attach(ctx, "svc", "service:x", Ignore(), {}, kMaxLineBytes,
                       LoggingOutputHandler{entry, "[x] "});
  ASSERT_TRUE(r.ok());
  ASSERT_GE(fcntl(Out(*r), F_SETPIPE_SZ, 1024 * 1024), kLines * 100);
  WriteLines(Out(*r), "a", 0, 1000);
  ASSERT_TRUE(Eventually([&] { return !stalled.writer->HasRoom(); }, 30s));
  WriteLines(Out(*r), "a", 1000, kLines);
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  loop.EndRun(*r);
  loop.AfterOutput(*r, [&] { entry.Infof("x stopped"); });
  // The loop gives up 200 ms from now; End returns by the deadline.
  loop.End(quillet::EndDeadline(quillet::EndDeadline::kWriterShare + 200ms));
  EXPECT_TRUE(Ended(loop, *r).WaitFor(30s));
  const std::string text = ReadLogOnceEnded(loop, *r, &stalled);
  const size_t lines_of = text.find(" lines of service:x stdout at the end\n");
  ASSERT_NE(lines_of, std::string::npos);
  const size_t count = text.rfind("log: gave up on ", lines_of);
  ASSERT_NE(count, std::string::npos);
  const size_t newest = text.find("[x] " + Numbered("a", kLines - 1));
  EXPECT_GT(newest, lines_of);
  EXPECT_GT(text.find("x stopped"), newest);
  // What was handed over and what was given up on make up the whole run.
  int handed = 0;
  for (size_t at = text.find("[x] a"); at != std::string::npos; at = text.find("[x] a", at + 1))
    ++handed;
  // The writer gave up on what it still queued of the run, counted too.
  int writer_gave_up = 0;
  const size_t writer_count = text.find(" lines that standard error did not take");
  if (writer_count != std::string::npos) {
    const size_t at = text.rfind("log: gave up on ", writer_count);
    writer_gave_up = std::stoi(text.substr(at + 16));
  }
  EXPECT_EQ(std::stoi(text.substr(count + 16)) + writer_gave_up + handed, kLines);
}

// An end still under way is answered by the loop's stop: End returns with
// its run done, whatever was left.
TEST(OutputLoopTest, StopAnswersAnEndStillUnderWay) {
  LogCapture log;
  StalledLog stalled(64 * 1024);
  const Context ctx = quillet::ContextWithOutput(log.ctx, stalled.writer);
  OutputLoop loop;
  auto r = loop.Attach(ctx, "svc", "service:x", Ignore(), {}, kMaxLineBytes,
                       LoggingOutputHandler{quillet::FromContext(ctx), "[x] "});
  ASSERT_TRUE(r.ok());
  // More than the log and a pipe of the base size hold.
  ASSERT_GE(fcntl(Out(*r), F_SETPIPE_SZ, 1024 * 1024), 2000 * 100);
  WriteLines(Out(*r), "a", 0, 1000);
  ASSERT_TRUE(Eventually([&] { return !stalled.writer->HasRoom(); }, 30s));
  WriteLines(Out(*r), "a", 1000, 2000);
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  loop.EndRun(*r);
  const hux::Signal ended = Ended(loop, *r);
  hux::Signal returned;
  std::thread ender([&] {
    loop.End(quillet::EndDeadline(std::chrono::hours(1)));
    returned.Fire();
  });
  EXPECT_FALSE(returned.WaitFor(100ms));
  loop.Stop();
  EXPECT_TRUE(returned.WaitFor(30s));
  EXPECT_TRUE(ended.Fired());
  ender.join();
  std::thread reader([&] {
    char buf[65536];
    while (read(stalled.r.Get(), buf, sizeof buf) > 0) {
    }
  });
  EXPECT_TRUE(stalled.Close());
  reader.join();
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
  auto f = loop.Attach(ctx, "f", "f", Ignore(), {}, kMaxLineBytes,
                       LoggingOutputHandler{quillet::FromContext(ctx), "[f] "});
  ASSERT_TRUE(f.ok());
  const int fill = Out(*f);
  ASSERT_EQ(fcntl(fill, F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  for (int i = 0; i < 640; ++i) filler += Numbered("f-", i) + "\n";
  const auto fill_by = std::chrono::steady_clock::now() + 30s;
  for (size_t off = 0; !loop.HeldForLog();) {
    ASSERT_LT(std::chrono::steady_clock::now(), fill_by);
    pollfd pfd{fill, POLLOUT, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = write(fill, filler.data() + off, filler.size() - off);
    if (n > 0) off = (off + static_cast<size_t>(n)) % filler.size();
  }
  // The loop, held for the log, reads none of the busy pipes meanwhile.
  std::vector<std::shared_ptr<RunOutput>> caps;
  for (int i = 0; i < 3; ++i) {
    const std::string label = Format("[b%d] ", i);
    auto c = loop.Attach(ctx, label, label, Ignore(), {}, kMaxLineBytes,
                         LoggingOutputHandler{quillet::FromContext(ctx), label});
    ASSERT_TRUE(c.ok());
    caps.push_back(*c);
    ASSERT_GE(fcntl(Out(*c), F_SETPIPE_SZ, 1024 * 1024), kLines * 100);
    WriteLines(Out(*c), Format("b%d-", i), 0, kLines);
  }
  auto q = loop.Attach(ctx, "q", "q", Ignore(), {}, kMaxLineBytes,
                       LoggingOutputHandler{quillet::FromContext(ctx), "[q] "});
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  ASSERT_EQ(write(Out(*q), "quiet\n", 6), 6);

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
  for (auto& c : caps) loop.EndRun(c);
  loop.EndRun(*q);
  loop.EndRun(*f);
  std::thread reader([&] {
    while (read(stalled.r.Get(), buf, sizeof buf) > 0) {
    }
  });
  for (auto& c : caps) EXPECT_TRUE(Ended(loop, c).WaitFor(60s));
  EXPECT_TRUE(Ended(loop, *q).WaitFor(60s));
  EXPECT_TRUE(Ended(loop, *f).WaitFor(60s));
  loop.Stop();
  EXPECT_TRUE(stalled.Close());
  reader.join();
  EXPECT_EQ(log.Count("dropping"), 0);
}

// A loop's first round, before its batch knows the writer, lays out no more
// than the least room a writer gives: with the log's reader stopped from
// the start, the writer holds its kept bytes and a line, not a batch more,
// so the first lines after a start do not queue a batch ahead of a slow
// reader.
TEST(OutputLoopTest, TheFirstRoundLaysOutNoMoreThanTheLeastRoom) {
  constexpr size_t kKept = 64 * 1024;
  LogCapture log;
  StalledLog stalled(kKept);
  const std::shared_ptr<quillet::BackgroundWriter>& bw = stalled.writer;
  const Context ctx = quillet::ContextWithOutput(log.ctx, bw);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += Numbered("f", i) + "\n";  // 2 MB
  OutputLoop loop;
  Result<std::shared_ptr<RunOutput>> c =
      loop.Attach(ctx, "a", "a", Ignore(), {}, kMaxLineBytes,
                  LoggingOutputHandler{quillet::FromContext(ctx), "[a] "});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_GE(fcntl(Out(*c), F_SETPIPE_SZ, 1024 * 1024), 1024 * 1024);
  ASSERT_EQ(write(Out(*c), text.data(), 1024 * 1024), 1024 * 1024);
  loop.EndRun(*c);
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  EXPECT_LE(bw->KeptBacklog(), kKept + 4096);
  ReadLogOnceEnded(loop, *c, &stalled);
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
  std::string text;
  for (int i = 0; i < kLines; ++i) text += std::to_string(i) + "\n";
  OutputLoop loop;
  Result<std::shared_ptr<RunOutput>> c =
      loop.Attach(ctx, "a", "a", Ignore(), {}, kMaxLineBytes,
                  LoggingOutputHandler{quillet::FromContext(ctx), "[a] "});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_GE(fcntl(Out(*c), F_SETPIPE_SZ, 1024 * 1024), static_cast<int>(text.size()));
  ASSERT_EQ(write(Out(*c), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  loop.EndRun(*c);
  // The loop holds back for the log: nothing more reaches the writer.
  ASSERT_TRUE(Eventually([&] { return loop.HeldForLog(); }, 30s));
  EXPECT_LE(bw->KeptBacklog(), kKept + kBatch + 4096);

  const std::string got = ReadLogOnceEnded(loop, *c, &stalled);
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
