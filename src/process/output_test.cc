#include "process/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process/test_util.h"

namespace hux::process::internal {
namespace {

struct Line {
  std::string text;
  bool cut;
  bool operator==(const Line& o) const { return text == o.text && cut == o.cut; }
};

// Feeds input in pieces of chunk bytes, then ends it.
std::vector<Line> Split(const std::string& input, long cap, size_t chunk) {
  LineSplitter s(cap);
  std::vector<Line> out;
  auto emit = [&](std::string_view line, bool cut, std::string*) {
    out.push_back({std::string(line), cut});
  };
  for (size_t i = 0; i < input.size(); i += chunk) {
    s.Feed(input.data() + i, std::min(chunk, input.size() - i), emit);
  }
  s.Finish(emit);
  return out;
}

TEST(LineSplitterTest, Lines) {
  struct Case {
    std::string input;
    long cap;
    std::vector<Line> want;
  };
  const std::string cap8 = "12345678";
  const Case cases[] = {
      {"a\nb\n", 8, {{"a", false}, {"b", false}}},
      {"\n\nx\n", 8, {{"", false}, {"", false}, {"x", false}}},  // empty lines stay
      {"last", 8, {{"last", false}}},                            // no final newline
      {"crlf\r\n", 8, {{"crlf\r", false}}},                      // the CR stays
      {cap8 + "\n", 8, {{cap8, false}}},                         // exactly the cap
      {cap8 + "9\nok\n", 8, {{cap8, true}, {"ok", false}}},      // one above it
      {cap8 + "9abc", 8, {{cap8, true}}},                        // cut at end of input
      {"", 8, {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      EXPECT_EQ(Split(c.input, c.cap, chunk), c.want) << Quote(c.input) << " chunk " << chunk;
    }
  }
}

TEST(LineSplitterTest, MegabyteCap) {
  // A cap below 1 means 1 MiB: a line of exactly 1 MiB is whole, a 2 MiB
  // line is cut to its first MiB, and the next line is intact.
  const std::string exact(kMaxLineBytes, 'x');
  const std::string big(2 * kMaxLineBytes, 'y');
  std::vector<Line> got = Split(exact + "\n" + big + "\nshort\n", 0, 65536);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Line{exact, false}));
  EXPECT_EQ(got[1], (Line{std::string(kMaxLineBytes, 'y'), true}));
  EXPECT_EQ(got[2], (Line{"short", false}));
}

std::vector<std::string> Texts(const std::vector<OutputLine>& lines, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(std::string(lines[i].stream) + ":" + std::string(lines[i].line));
  return out;
}

TEST(LineQueueTest, BoundedInOrderAndDrainedAfterClose) {
  LineQueue q(3);
  std::vector<OutputLine> got;
  EXPECT_TRUE(q.TryPush(kStdout, "one"));
  std::string owned = "two";
  EXPECT_TRUE(q.TryPush(kStderr, owned, &owned));
  EXPECT_TRUE(q.TryPush(kStdout, "three"));
  EXPECT_FALSE(q.TryPush(kStdout, "dropped"));     // full
  EXPECT_EQ(q.TakeAll(&got, /*wait=*/false), 0u);  // staged, not yet published
  q.Publish();
  size_t n = q.TakeAll(&got);
  EXPECT_EQ(Texts(got, n), (std::vector<std::string>{"stdout:one", "stderr:two", "stdout:three"}));
  // Taking frees the whole queue, while the lines taken stay intact.
  EXPECT_TRUE(q.TryPush(kStdout, "four"));
  EXPECT_TRUE(q.TryPush(kStdout, "five"));
  EXPECT_TRUE(q.TryPush(kStdout, "six"));
  EXPECT_FALSE(q.TryPush(kStdout, "dropped"));
  q.Publish();
  EXPECT_EQ(got[0].line, "one");
  q.Close();
  EXPECT_FALSE(q.TryPush(kStdout, "after close"));
  n = q.TakeAll(&got);
  EXPECT_EQ(Texts(got, n), (std::vector<std::string>{"stdout:four", "stdout:five", "stdout:six"}));
  EXPECT_EQ(q.TakeAll(&got), 0u);  // closed and empty
}

// A reader pushing as fast as it can against a handler taking as fast as it
// can: every line arrives once, in order, whether the reader waits for room
// (back-pressure) or the handler sleeps on an empty queue.
TEST(LineQueueTest, ReaderWaitsForRoomAndHandlerForLines) {
  LineQueue q(8);
  std::vector<std::string> got;
  std::thread handler([&] {
    std::vector<OutputLine> lines;
    while (size_t n = q.TakeAll(&lines)) {
      for (size_t i = 0; i < n; ++i) got.emplace_back(lines[i].line);
      // Now and then slow, so that the reader finds the queue full.
      if (got.size() % 512 < 8) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) {
    while (!q.TryPush(kStdout, std::to_string(i))) {
      ASSERT_EQ(q.WaitForRoom(-1, DeadlineAfter(std::chrono::seconds(30))), LineQueue::Room::kRoom);
    }
    if (i % 7 == 0) q.Publish();
  }
  q.Publish();
  q.Close();
  handler.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
}

TEST(LineQueueTest, WaitForRoomEndsOnWakeCloseAndDeadline) {
  LineQueue q(1);
  ASSERT_TRUE(q.TryPush(kStdout, "x"));
  EXPECT_EQ(q.WaitForRoom(-1, DeadlineAfter(std::chrono::milliseconds(20))),
            LineQueue::Room::kTimeout);
  UniqueFd wake(eventfd(1, EFD_CLOEXEC));
  EXPECT_EQ(q.WaitForRoom(wake.Get(), DeadlineAfter(std::chrono::seconds(30))),
            LineQueue::Room::kWoken);
  std::thread closer([&] { q.Close(); });
  EXPECT_EQ(q.WaitForRoom(-1, DeadlineAfter(std::chrono::seconds(30))), LineQueue::Room::kClosed);
  closer.join();
}

// The bytes of lines the handler holds are its own until its next take: the
// reader finds no room for more until then, and gets room without waiting
// for a deadline once they are given back.
TEST(LineQueueTest, HeldBytesComeBackAtTheNextTake) {
  LineQueue q(100);
  const std::string line(LineQueue::kArenaLine, 'x');
  int pushed = 0;
  while (q.TryPush(kStdout, line)) ++pushed;
  ASSERT_GT(pushed, 0);
  ASSERT_LT(pushed, 100);  // the bytes ran out, not the lines
  std::vector<OutputLine> got;
  q.Publish();
  ASSERT_EQ(q.TakeAll(&got), static_cast<size_t>(pushed));
  EXPECT_FALSE(q.TryPush(kStdout, line));
  EXPECT_EQ(q.WaitForRoom(-1, DeadlineAfter(Duration::zero())), LineQueue::Room::kTimeout);
  EXPECT_EQ(got[0].line, line);
  EXPECT_EQ(q.TakeAll(&got, /*wait=*/false), 0u);
  EXPECT_EQ(q.WaitForRoom(-1, DeadlineAfter(std::chrono::seconds(30))), LineQueue::Room::kRoom);
  EXPECT_TRUE(q.TryPush(kStdout, line));
}

// Lines of every size class (empty, short, at and around the largest that
// shares the ring, most of them large enough for the ring to wrap while a
// take is held, long ones with storage of their own) through a reader and
// a handler that holds each take for a while: every line arrives whole, and
// stays intact while the reader queues the next ones behind it.
TEST(LineQueueTest, LinesOfEverySizeStayIntactWhileHeld) {
  constexpr size_t kMax = LineQueue::kArenaLine;
  const size_t sizes[] = {0, 1, 99, kMax - 1, kMax, kMax, 3000, kMax + 1, kMax, 20000, 7};
  auto text = [&](int i) {
    return std::string(sizes[static_cast<size_t>(i) % std::size(sizes)],
                       static_cast<char>('a' + i % 26));
  };
  constexpr int kLines = 3000;
  LineQueue q(8);
  int got = 0;
  bool intact = true;
  std::thread handler([&] {
    std::vector<OutputLine> lines;
    while (size_t n = q.TakeAll(&lines)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (size_t i = 0; i < n; ++i)
        intact = intact && lines[i].line == text(got + static_cast<int>(i));
      got += static_cast<int>(n);
    }
  });
  for (int i = 0; i < kLines; ++i) {
    std::string owned = text(i);
    while (!q.TryPush(kStdout, owned, i % 2 ? &owned : nullptr)) {
      ASSERT_EQ(q.WaitForRoom(-1, DeadlineAfter(std::chrono::seconds(30))), LineQueue::Room::kRoom);
    }
    if (i % 3 == 0) q.Publish();
  }
  q.Publish();
  q.Close();
  handler.join();
  EXPECT_EQ(got, kLines);
  EXPECT_TRUE(intact);
}

// A capture of one pipe with the queue consumed by the test itself.
struct PipeCapture {
  testing::LogCapture log;
  UniqueFd w;
  std::unique_ptr<Capture> cap;
  std::vector<OutputLine> lines;

  explicit PipeCapture(Duration room_wait, Capture::HandlerStarter start = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    w.Reset(fds[1]);
    cap = std::make_unique<Capture>(UniqueFd(fds[0]), UniqueFd());
    Capture::ReaderOptions opts;
    opts.cap = 0;
    opts.room_wait = room_wait;
    opts.start_handler = std::move(start);
    EXPECT_FALSE(cap->StartReader(log.ctx, "t", std::move(opts)));
  }
  // Lines of 100 bytes: "<tag><i>" padded with dots.
  void Write(const std::string& tag, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
      std::string l = tag + std::to_string(i);
      text += l + std::string(99 - l.size(), '.') + "\n";
    }
    ASSERT_EQ(write(w.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Takes what is queued (waiting for at least one line).
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    size_t n = cap->queue()->TakeAll(&lines);
    for (size_t i = 0; i < n; ++i)
      out.emplace_back(lines[i].line.substr(0, lines[i].line.find('.')));
    return out;
  }
  int Drops() const {
    return log.Count("process t: output handler queue full; dropping stdout output");
  }
};

std::vector<std::string> Tags(const std::string& tag, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(tag + std::to_string(i));
  return out;
}

TEST(CaptureTest, StuckHandlerDropsAfterTheBoundUntilThereIsRoom) {
  PipeCapture c(std::chrono::milliseconds(200));
  // 200 KB: more than the pipe and the queue hold. The write can only end
  // because the reader, finding no room for the bound, drops the rest.
  std::thread writer([&] { c.Write("a", 0, 2000); });
  writer.join();
  EXPECT_EQ(c.Drops(), 1);  // one warning for the whole burst
  EXPECT_EQ(c.Take(), Tags("a", 0, static_cast<int>(kOutputQueueSize)));
  // With room again, lines are kept again: what the reader still finds of
  // the burst (in order, from wherever the drop ended), then all of these.
  c.Write("b", 0, 10);
  std::vector<std::string> got;
  while (got.empty() || got.back() != "b9") {
    std::vector<std::string> more = c.Take();
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_GE(got.size(), 10u);
  const size_t rest = got.size() - 10;
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(rest), got.end()),
            Tags("b", 0, 10));
  if (rest > 0) {
    const int first = std::stoi(got[0].substr(1));
    EXPECT_GT(first, static_cast<int>(kOutputQueueSize));
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(rest)),
              Tags("a", first, first + static_cast<int>(rest)));
  }
  c.w.Reset();
  EXPECT_TRUE(c.cap->WaitReaders(std::chrono::seconds(30)));
}

TEST(CaptureTest, TheHandlerStartsOnceWithTheFirstLine) {
  {
    std::atomic<int> starts{0};
    PipeCapture c(std::chrono::seconds(30), [&] {
      // Nothing is queued before the handler is there to take it.
      EXPECT_EQ(c.cap->queue()->Len(), 0u);
      ++starts;
      return Error();
    });
    c.Write("a", 0, 3);
    EXPECT_EQ(c.Take(), Tags("a", 0, 3));
    c.Write("b", 0, 3);
    EXPECT_EQ(c.Take(), Tags("b", 0, 3));
    c.w.Reset();
    EXPECT_TRUE(c.cap->WaitReaders(std::chrono::seconds(30)));
    EXPECT_EQ(starts, 1);
  }
  {
    // A silent child never gets a handler.
    std::atomic<int> starts{0};
    PipeCapture c(std::chrono::seconds(30), [&] {
      ++starts;
      return Error();
    });
    c.w.Reset();
    EXPECT_TRUE(c.cap->WaitReaders(std::chrono::seconds(30)));
    EXPECT_EQ(starts, 0);
  }
  {
    // A handler that cannot start is logged; the line still waits in the queue.
    PipeCapture c(std::chrono::seconds(30), [] { return NewError("start output handler: no"); });
    c.Write("a", 0, 1);
    EXPECT_EQ(c.Take(), Tags("a", 0, 1));
    EXPECT_EQ(c.log.Count("process t: start output handler: no"), 1);
    c.w.Reset();
    EXPECT_TRUE(c.cap->WaitReaders(std::chrono::seconds(30)));
  }
}

// With a watch, the reader starts when a pipe stirs: its lines arrive, a
// pipe that only ends is read to its end, and a capture stopped before
// either needs no reader at all.
TEST(CaptureTest, AWatchedCaptureReadsOnceThePipeStirs) {
  PipeWatch watch;
  for (const char* how : {"lines", "end", "stop"}) {
    testing::LogCapture log;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd w(fds[1]);
    Capture cap{UniqueFd(fds[0]), UniqueFd()};
    Capture::ReaderOptions opts;
    opts.watch = &watch;
    ASSERT_FALSE(cap.StartReader(log.ctx, "t", std::move(opts)));
    if (std::string_view(how) == "lines") {
      ASSERT_EQ(write(w.Get(), "one\ntwo\n", 8), 8);
      std::vector<OutputLine> lines;
      std::vector<std::string> got;
      while (got.size() < 2) {
        size_t n = cap.queue()->TakeAll(&lines);
        for (size_t i = 0; i < n; ++i) got.emplace_back(lines[i].line);
      }
      EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    }
    if (std::string_view(how) == "stop") {
      cap.StopReaders();
      EXPECT_TRUE(cap.WaitReaders(Duration::zero()));
      continue;
    }
    w.Reset();
    EXPECT_TRUE(cap.WaitReaders(std::chrono::seconds(30))) << how;
    cap.StopReaders();
  }
}

TEST(CaptureTest, StopReadersEndsAReaderWaitingForRoom) {
  PipeCapture c(std::chrono::hours(1));
  c.Write("a", 0, 300);
  ASSERT_TRUE(testing::Eventually([&] { return c.cap->queue()->Len() == kOutputQueueSize; },
                                  std::chrono::seconds(30)));
  // Exit handling gives up on a reader that cannot finish: it is woken out
  // of its wait for room, drops what it still holds, and ends.
  c.cap->StopReaders();
  EXPECT_TRUE(c.cap->WaitReaders(Duration::zero()));
  EXPECT_EQ(c.Drops(), 1);
  EXPECT_EQ(c.Take(), Tags("a", 0, static_cast<int>(kOutputQueueSize)));
}

}  // namespace
}  // namespace hux::process::internal
