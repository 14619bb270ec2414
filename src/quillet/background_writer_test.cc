#include "quillet/background_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "quillet/logger.h"
#include "quillet/relayed_lines.h"
#include "support/files.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// A pipe of one page whose read end the test reads only when it chooses:
// a log reader that stalls.
struct StalledReader {
  StalledReader() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
    fcntl(w.Get(), F_SETPIPE_SZ, 4096);
  }
  // Reads until the writer has written everything (Flush), then what is
  // left in the pipe.
  std::string ReadAll(BackgroundWriter& bw) {
    std::string out;
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
      EXPECT_TRUE(bw.Flush(30s));
      flushed = true;
    });
    fcntl(r.Get(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (;;) {
      const bool done = flushed;
      ssize_t n = read(r.Get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (done) break;  // written out, and the pipe read empty after that
      pollfd p{r.Get(), POLLIN, 0};
      poll(&p, 1, 100);
    }
    flusher.join();
    return out;
  }
  hux::UniqueFd r, w;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string Line(const char* what, int i) {
  return std::string(what) + " " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
}

// A writer whose reader does not read takes its own lines up to the bound
// without waiting, drops and counts the rest, and once the reader reads
// again writes what it kept, in order and whole, then one line with the
// count. Room comes back whenever a write round ends, so the kept lines need
// not be one run: a burst may lose some in the middle.
TEST(BackgroundWriterTest, OwnLinesPastTheBoundAreDroppedAndCounted) {
  StalledReader reader;
  BackgroundWriter bw(reader.w.Get(), {.own_bytes = 8 * 1024, .kept_bytes = 8 * 1024});
  constexpr int kLines = 2000;  // far more than the pipe and the bound hold
  for (int i = 0; i < kLines; ++i) bw.Write(Line("own", i));
  const uint64_t lost = bw.Lost();
  EXPECT_GT(lost, 0u);
  EXPECT_LT(lost, static_cast<uint64_t>(kLines));

  std::vector<std::string> lines = Lines(reader.ReadAll(bw));
  ASSERT_FALSE(lines.empty());
  const size_t kept = lines.size() - 1;
  EXPECT_EQ(kept + lost, static_cast<size_t>(kLines));
  int last = -1;
  for (size_t i = 0; i < kept; ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line.rfind("own ", 0), 0u) << line;
    const int n = std::stoi(line.substr(4));
    ASSERT_GT(n, last) << "out of order: " << line;
    ASSERT_EQ(line + "\n", Line("own", n)) << "not whole: " << line;
    last = n;
  }
  EXPECT_NE(lines.back().find("WARN"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("log: dropped " + std::to_string(lost) +
                              " lines while standard error could not take them"),
            std::string::npos)
      << lines.back();
}

// Own lines dropped while the reader stalls are counted before the
// program's next vital line, however late the log drains: a count never
// follows the last line.
TEST(BackgroundWriterTest, TheCountOfDroppedLinesComesBeforeTheNextVitalLine) {
  StalledReader reader;
  BackgroundWriter bw(reader.w.Get(), {.own_bytes = 8 * 1024, .kept_bytes = 8 * 1024});
  for (int i = 0; i < 2000; ++i) bw.Write(Line("own", i));
  const uint64_t lost = bw.Lost();
  ASSERT_GT(lost, 0u);
  bw.WriteVital("the last line\n");
  std::vector<std::string> lines = Lines(reader.ReadAll(bw));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "the last line");
  EXPECT_NE(lines[lines.size() - 2].find("log: dropped " + std::to_string(lost) +
                                         " lines while standard error could not take them"),
            std::string::npos)
      << lines[lines.size() - 2];
}

// Kept lines are never dropped: past the bound the writer says it has no
// room, and its room descriptor turns readable once the reader has read.
TEST(BackgroundWriterTest, KeptLinesAreHeldBackNeverDropped) {
  StalledReader reader;
  BackgroundWriter bw(reader.w.Get(), {.own_bytes = 1024, .kept_bytes = 16 * 1024});
  std::string expected;
  int i = 0;
  while (bw.HasRoom()) {
    std::string batch;
    for (int k = 0; k < 50; ++k) batch += Line("kept", i++);
    expected += batch;
    bw.WriteKept(&batch);
    EXPECT_TRUE(batch.empty());
    ASSERT_LT(i, 100000) << "the writer never held back";
  }
  pollfd p{bw.RoomFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "room while full";
  // A child's batch that comes while full is taken all the same.
  std::string late = Line("kept", i++);
  expected += late;
  bw.WriteKept(&late);

  std::string got = reader.ReadAll(bw);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(bw.Lost(), 0u);
  EXPECT_TRUE(bw.HasRoom());
  EXPECT_EQ(poll(&p, 1, 0), 1);
}

// A write that fails part-way leaves a torn line; the next one starts on a
// fresh line, so no two lines are ever glued, and the loss is counted. The
// file size limit makes the kernel take only part of a write.
TEST(BackgroundWriterTest, APartialWriteNeverGluesTwoLines) {
  char path[] = "/tmp/hux-bw-XXXXXX";
  hux::UniqueFd fd(mkostemp(path, O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  unlink(path);
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);

  const std::string first = "first line " + std::string(50, 'a') + "\n";
  const std::string torn = "second line " + std::string(50, 'b') + "\n";
  const std::string third = "third line\n";
  {
    BackgroundWriter bw(fd.Get());
    rlimit small = saved;
    small.rlim_cur = first.size() + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bw.Write(first);
    ASSERT_TRUE(bw.Flush(10s));
    bw.Write(torn);  // 20 bytes of it fit
    ASSERT_TRUE(bw.Flush(10s));
    EXPECT_EQ(bw.Lost(), 1u);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    bw.Write(third);
    ASSERT_TRUE(bw.Flush(10s));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd.Get(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0] + "\n", first);
  EXPECT_EQ(lines[1], torn.substr(0, 20));
  EXPECT_EQ(lines[2] + "\n", third);
  EXPECT_NE(lines[3].find("log: dropped 1 lines"), std::string::npos) << lines[3];
}

// Lines of many lengths, none of which lines up with a page.
std::string Ragged(int lines, int seed) {
  std::string out;
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (int i = 0; i < lines; ++i) {
    x = x * 1103515245u + 12345u;
    const size_t len = 1 + (x >> 16) % 300;
    out += "line " + std::to_string(i) + " " + std::string(len, 'a' + i % 26) + "\n";
  }
  return out;
}

// A reader that stops for good, after it has read in odd amounts for a
// while: the end's drain gives up once it has taken nothing for the stall
// time, and what the pipe holds then is whole lines, up to a newline.
TEST(BackgroundWriterTest, AReaderThatStopsGetsWholeLinesAtTheGiveUp) {
  hux::UniqueFd r, w;
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  std::string sent = Ragged(20000, 1);
  const std::string expected = sent;
  auto bw = std::make_unique<BackgroundWriter>(w.Get());
  bw->WriteKept(&sent);
  // Odd reads leave pages that the reader has only partly taken.
  std::string got;
  char buf[65536];
  for (int i = 0; i < 200; ++i) {
    const ssize_t n = read(r.Get(), buf, 997 + i * 7 % 1500);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The stall counts from the writer's last progress: a read that frees a
  // page lets a write through after start.
  const auto start = std::chrono::steady_clock::now();
  const ssize_t last = read(r.Get(), buf, 8192);
  ASSERT_GT(last, 0);
  got.append(buf, static_cast<size_t>(last));
  EXPECT_FALSE(bw->Drain(300ms, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // What the reader would have: everything up to what the pipe holds now.
  int unread = 0;
  ASSERT_EQ(ioctl(r.Get(), FIONREAD, &unread), 0);
  ASSERT_GT(unread, 0);
  size_t want = got.size() + static_cast<size_t>(unread);
  while (got.size() < want) {
    const ssize_t n = read(r.Get(), buf, std::min(sizeof buf, want - got.size()));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.back(), '\n') << "torn at " << got.size();
  EXPECT_EQ(got, expected.substr(0, got.size()));
  // The writer ends once the reader has taken the rest.
  std::thread rest([&] {
    while (read(r.Get(), buf, sizeof buf) > 0) {
    }
  });
  bw.reset();
  w.Reset();
  rest.join();
}

// The two ends of a log: the writer's and the reader's.
struct Ends {
  hux::UniqueFd w, r;
};

// A pipe of size bytes.
Ends PipeOf(int size) {
  Ends e;
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  e.r.Reset(fds[0]);
  e.w.Reset(fds[1]);
  EXPECT_EQ(fcntl(e.w.Get(), F_SETPIPE_SZ, size), size);
  return e;
}

// A Unix stream socket with a small send buffer (the kernel doubles it).
Ends StreamSocket() {
  Ends e;
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  e.w.Reset(fds[0]);
  e.r.Reset(fds[1]);
  const int size = 8 * 1024;
  EXPECT_EQ(setsockopt(e.w.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  return e;
}

// A terminal: the writer has the pty's terminal end, raw, so that the bytes
// reach the reader (the master) as written.
Ends Terminal() {
  Ends e;
  e.r.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(e.r.Valid());
  EXPECT_EQ(grantpt(e.r.Get()), 0);
  EXPECT_EQ(unlockpt(e.r.Get()), 0);
  e.w.Reset(open(ptsname(e.r.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(e.w.Valid());
  termios t;
  EXPECT_EQ(tcgetattr(e.w.Get(), &t), 0);
  cfmakeraw(&t);
  EXPECT_EQ(tcsetattr(e.w.Get(), TCSANOW, &t), 0);
  return e;
}

// A reader that takes up to step bytes every pause until it has size bytes,
// or until it has seen until, when given: a log driver that ships slowly.
class PacedReader {
 public:
  PacedReader(int fd, size_t step, std::chrono::milliseconds pause, size_t size,
              std::string until = "")
      : thread_([=, this] {
          std::string buf(step, '\0');
          while (got_.size() < size) {
            if (!until.empty() && got_.find(until) != std::string::npos) break;
            // A writer that never writes again ends the reader, not the test.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) break;
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            got_.append(buf.data(), static_cast<size_t>(n));
            // The reader's pace, not a wait for an event.
            std::this_thread::sleep_for(pause);
          }
        }) {}
  // Waits for the reader's end and returns what it got.
  std::string Join() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;  // the thread's until joined
  std::thread thread_;
};

// A line whose single write would keep the pipe full for longer than the
// stall time, between short ones.
std::string ALongLine() {
  return Ragged(20, 6) + std::string(300 * 1024, 'l') + "\n" + Ragged(20, 7);
}

struct SlowReaderCase {
  const char* name;
  Ends (*ends)();
  std::string (*data)();
  size_t step;  // the reader takes this much every pause
  std::chrono::milliseconds pause;
};

void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }

class SlowReaderTest : public ::testing::TestWithParam<SlowReaderCase> {};

// A reader that reads, however slowly, gets everything, on any descriptor:
// each write is a piece that returns as the reader takes data, so the drain
// sees progress where no reading of the descriptor would show it (a socket,
// a terminal, a pipe kept full by the blocking write of a long line). Each
// case lasts longer than the stall time.
TEST_P(SlowReaderTest, ADrainFollowsItToTheEnd) {
  const SlowReaderCase& c = GetParam();
  Ends ends = c.ends();
  BackgroundWriter bw(ends.w.Get());
  const std::string data = c.data();
  std::string sent = data;
  bw.WriteKept(&sent);
  PacedReader reader(ends.r.Get(), c.step, c.pause, data.size());
  EXPECT_TRUE(bw.Drain(1s, 60s));
  EXPECT_EQ(reader.Join(), data);
}

INSTANTIATE_TEST_SUITE_P(
    BackgroundWriterTest, SlowReaderTest,
    ::testing::Values(
        // A write goes through only once the reader has taken a whole page.
        SlowReaderCase{"OnePagePipeReadInCrumbs", [] { return PipeOf(4096); },
                       [] { return Ragged(80, 2); }, 256, 20ms},
        SlowReaderCase{"PipeHoldingALongLine", [] { return PipeOf(16 * 1024); }, ALongLine,
                       8 * 1024, 50ms},
        SlowReaderCase{"UnixStreamSocket", StreamSocket, [] { return Ragged(1200, 3); }, 8 * 1024,
                       50ms},
        SlowReaderCase{"Terminal", Terminal, [] { return Ragged(1200, 4); }, 8 * 1024, 50ms}),
    [](const ::testing::TestParamInfo<SlowReaderCase>& info) { return info.param.name; });

// Lines up to the first line that is not sent's and the line after them.
struct GotAtGiveUp {
  size_t lines = 0;  // sent's lines, whole and in order
  std::string next;  // the line after them
};
GotAtGiveUp Split(const std::string& got, const std::string& sent) {
  GotAtGiveUp out;
  size_t at = 0;
  while (at < got.size()) {
    const size_t nl = got.find('\n', at);
    if (nl == std::string::npos) break;
    if (got.compare(at, nl + 1 - at, sent, at, nl + 1 - at) != 0) {
      out.next = got.substr(at, nl - at);
      return out;
    }
    ++out.lines;
    at = nl + 1;
  }
  return out;
}

// At a give-up the queue is dropped, and the writer's next write is one WARN
// line that counts every line the reader did not get, whether the reader
// stopped (and the drain gave up after the stall) or still reads but too
// slowly (and it gave up at the bound, waiting for that line). Drains that
// follow share the first one's give-up time.
TEST(BackgroundWriterTest, AGiveUpIsCountedInTheNextLine) {
  struct Case {
    const char* name;
    Ends (*ends)();
    bool reads;  // the reader reads during the drain
    hux::Duration bound;
  };
  const Case cases[] = {
      {"a reader that stops", [] { return PipeOf(64 * 1024); }, false, 60s},
      {"a reader too slow for the bound", StreamSocket, true, 300ms},
  };
  const std::string warn = "log: gave up on ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = c.ends();
    BackgroundWriter bw(ends.w.Get());
    constexpr int kLines = 20000;
    const std::string sent = Ragged(kLines, 5);
    std::string batch = sent;
    bw.WriteKept(&batch);
    std::optional<PacedReader> reader;
    if (c.reads) reader.emplace(ends.r.Get(), 8 * 1024, 50ms, SIZE_MAX, warn);
    constexpr hux::Duration kStall = 2s;
    EXPECT_FALSE(bw.Drain(kStall, c.bound));
    if (!c.reads) {
      // No write has gone through since: the next drain gives up at once,
      // not after a stall time of its own.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(bw.Drain(kStall, 60s));
      EXPECT_LT(std::chrono::steady_clock::now() - start, kStall / 2);
      reader.emplace(ends.r.Get(), 64 * 1024, 0ms, SIZE_MAX, warn);
    }
    const std::string got = reader->Join();
    const GotAtGiveUp split = Split(got, sent);
    ASSERT_LT(split.lines, static_cast<size_t>(kLines));
    const uint64_t missed = kLines - split.lines;
    EXPECT_NE(split.next.find("WARN"), std::string::npos) << split.next;
    EXPECT_NE(
        split.next.find(warn + std::to_string(missed) + " lines that standard error did not take"),
        std::string::npos)
        << split.next;
    EXPECT_EQ(bw.Lost(), missed);
    // Written or given up on: a drain with nothing queued returns at once.
    EXPECT_TRUE(bw.Flush(10s));
    EXPECT_TRUE(bw.Drain(1s, 60s));
  }
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// A reader that takes up to step bytes every 10 ms (none while step is 0)
// and keeps the time of each read, so that a test can tell what it took
// lately.
class RateReader {
 public:
  RateReader(int fd, size_t step) : step_(step), thread_([this, fd] { Read(fd); }) {}
  ~RateReader() {
    stop_ = true;
    thread_.join();
  }
  void SetStep(size_t step) { step_ = step; }
  size_t Taken() const {
    std::lock_guard<std::mutex> l(mu_);
    return taken_;
  }
  // Bytes taken in the last window.
  size_t TakenInLast(hux::Duration window) const {
    std::lock_guard<std::mutex> l(mu_);
    const auto since = std::chrono::steady_clock::now() - window;
    size_t n = 0;
    for (auto it = reads_.rbegin(); it != reads_.rend() && it->first >= since; ++it) {
      n += it->second;
    }
    return n;
  }

 private:
  void Read(int fd) {
    std::string buf(1 << 20, '\0');
    while (!stop_) {
      const size_t step = std::min(buf.size(), step_.load());
      pollfd p{fd, POLLIN, 0};
      if (step == 0) {
        // A reader that has stopped, for now.
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = read(fd, buf.data(), step);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        taken_ += static_cast<size_t>(n);
        reads_.emplace_back(std::chrono::steady_clock::now(), static_cast<size_t>(n));
      }
      // The reader's pace, not a wait for an event.
      std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<size_t> step_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  size_t taken_ = 0;  // guarded by mu_
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> reads_;
  std::thread thread_;
};

// Hands the writer kept batches whenever it has room, as the output loop
// does, until destroyed.
class KeptFeeder {
 public:
  explicit KeptFeeder(BackgroundWriter& bw)
      : thread_([this, &bw] {
          std::string batch;
          int i = 0;
          while (!stop_) {
            if (!bw.HasRoom()) {
              pollfd p{bw.RoomFd(), POLLIN, 0};
              poll(&p, 1, 50);
              continue;
            }
            const size_t room = std::min<size_t>(bw.KeptRoom(), 16 * 1024);
            while (batch.size() < room) batch += Line("kept", i++);
            bw.WriteKept(&batch);
            batch.clear();
          }
        }) {}
  ~KeptFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The kept lines' room is what the reader took in the last pace window,
// never below the floor (a reader that has taken nothing yet, or has
// stopped) nor above the ceiling (a reader faster than that).
TEST(BackgroundWriterTest, KeptRoomLiesBetweenTheFloorAndTheCeiling) {
  constexpr size_t kFloor = 8 * 1024, kCeiling = 64 * 1024;
  Ends ends = PipeOf(4096);
  BackgroundWriter bw(ends.w.Get(),
                      {.kept_bytes = kCeiling, .kept_floor = kFloor, .pace_window = 500ms});
  EXPECT_EQ(bw.KeptBound(), kFloor);  // nothing taken yet
  // A reader that has not begun: the writer holds back once it holds the
  // floor (the pipe took a page, less than that).
  RateReader reader(ends.r.Get(), 0);
  int i = 0;
  while (bw.HasRoom()) {
    std::string batch = Line("kept", i++);
    bw.WriteKept(&batch);
    ASSERT_LT(i, 100000) << "the writer never held back";
  }
  EXPECT_GE(bw.KeptBacklog(), kFloor - 4096);
  EXPECT_LT(bw.KeptBacklog(), kFloor + Line("kept", i).size());
  EXPECT_EQ(bw.KeptRoom(), 0u);
  // A reader that takes all there is every 10 ms, from a pipe that holds
  // more than the ceiling: more than the ceiling in a window, however late
  // its reads come.
  ASSERT_GE(fcntl(ends.w.Get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  reader.SetStep(1 << 20);
  std::optional<KeptFeeder> feeder(std::in_place, bw);
  ASSERT_TRUE(hux::testing::Eventually([&] { return reader.Taken() >= 8 * kCeiling; }, 30s));
  EXPECT_TRUE(hux::testing::Eventually([&] { return bw.KeptBound() == kCeiling; }, 30s));
  EXPECT_LE(bw.KeptBacklog(), kCeiling + 16 * 1024);
  // A reader that stops: a window later the floor again, and no room.
  reader.SetStep(0);
  EXPECT_TRUE(hux::testing::Eventually([&] { return bw.KeptBound() == kFloor; }, 30s));
  EXPECT_FALSE(bw.HasRoom());
  EXPECT_EQ(bw.KeptRoom(), 0u);
  feeder.reset();
  reader.SetStep(1 << 20);
  EXPECT_TRUE(bw.Flush(30s));
}

// Between the floor and the ceiling, the room follows the reader's pace as it
// speeds up and slows down: about what it took in the last pace window. Once
// the reader slows down, the writer holds what the faster one took in a
// window, which the slower one takes longer to read; then it holds about a
// window of the slower pace.
TEST(BackgroundWriterTest, KeptRoomFollowsTheReadersPace) {
  constexpr size_t kFloor = 4 * 1024, kCeiling = 8 * 1024 * 1024;
  constexpr hux::Duration kWindow = 400ms;
  Ends ends = PipeOf(16 * 1024);
  BackgroundWriter bw(ends.w.Get(),
                      {.kept_bytes = kCeiling, .kept_floor = kFloor, .pace_window = kWindow});
  RateReader reader(ends.r.Get(), 1024);
  std::optional<KeptFeeder> feeder(std::in_place, bw);
  struct Phase {
    const char* name;
    size_t step;  // every 10 ms
  };
  const Phase phases[] = {{"slow", 1024}, {"fast", 4 * 1024}, {"slow again", 1024}};
  for (const Phase& ph : phases) {
    SCOPED_TRACE(ph.name);
    reader.SetStep(ph.step);
    // Three windows of the pace, and what the writer holds has come down
    // to its bound.
    const size_t until = reader.Taken() + 120 * ph.step;
    ASSERT_TRUE(hux::testing::Eventually([&] { return reader.Taken() >= until; }, 60s));
    EXPECT_TRUE(hux::testing::Eventually(
        [&] { return bw.KeptBacklog() <= bw.KeptBound() + 16 * 1024; }, 30s))
        << bw.KeptBacklog() << " held for a bound of " << bw.KeptBound();
    const size_t bound = bw.KeptBound();
    const size_t took = std::clamp(reader.TakenInLast(kWindow), kFloor, kCeiling);
    EXPECT_GE(bound, took / 2) << bound << " for " << took;
    EXPECT_LE(bound, took * 2) << bound << " for " << took;
  }
  feeder.reset();
  reader.SetStep(1 << 20);
  EXPECT_TRUE(bw.Flush(30s));
}

// At the end's deadline everything queued is given up on but the newest
// few KiB of the program's vital lines (its shutdown lines): a reader that
// reads, however slowly, gets the count of what was given up on (the
// children's lines, the program's other lines, the older vital ones) and of
// what was dropped before, then the reserve, the program's last line last.
TEST(BackgroundWriterTest, AtTheDeadlineOnlyTheReserveOutlivesIt) {
  Ends ends = StreamSocket();
  BackgroundWriter::Options opts;
  opts.own_bytes = 64 * 1024;
  BackgroundWriter bw(ends.w.Get(), opts);
  constexpr int kKept = 20000;
  const std::string kept = Ragged(kKept, 8);
  std::string batch = kept;
  bw.WriteKept(&batch);
  // Another's count of the lines it gave up on, queued behind the children's
  // lines: never given up on in turn.
  const std::string count = "WARN log: gave up on 77 lines of service:x stdout at the end\n";
  bw.WriteCount(count);
  // More of the program's own lines than their bound: some are dropped.
  constexpr int kOwn = 2000;
  for (int i = 0; i < kOwn; ++i) bw.Write(Line("own", i));
  constexpr int kVital = 400;
  std::string vital;
  for (int i = 0; i < kVital; ++i) vital += Line("vital", i);
  const std::string last = "the program's last line\n";
  vital += last;
  bw.WriteVital(vital);
  PacedReader reader(ends.r.Get(), 8 * 1024, 50ms, SIZE_MAX, last);
  EXPECT_FALSE(bw.Drain(1s, 300ms));
  const std::string got = reader.Join();
  // The reserve: the newest vital lines, whole, last.
  const size_t reserve = got.find("vital ");
  ASSERT_NE(reserve, std::string::npos);
  const std::string kept_vital = got.substr(reserve);
  EXPECT_LE(kept_vital.size(), EndDeadline::kReserveBytes);
  EXPECT_GT(kept_vital.size(), EndDeadline::kReserveBytes / 2);
  ASSERT_EQ(vital.compare(vital.size() - kept_vital.size(), kept_vital.size(), kept_vital), 0)
      << kept_vital.substr(0, 200);
  // Before it, the children's lines the reader got, in order, and the
  // counts, which are the program's WARN lines.
  uint64_t gave_up = 0, dropped = 0, kept_got = 0;
  size_t kept_at = 0;
  for (size_t at = 0, nl; at < reserve; at = nl + 1) {
    nl = got.find('\n', at);
    const std::string line = got.substr(at, nl + 1 - at);
    const size_t g = line.find("log: gave up on ");
    const size_t d = line.find("log: dropped ");
    if (g != std::string::npos || d != std::string::npos) {
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      if (g != std::string::npos) gave_up += std::stoull(line.substr(g + 16));
      if (d != std::string::npos) dropped += std::stoull(line.substr(d + 13));
      continue;
    }
    ASSERT_EQ(kept.compare(kept_at, line.size(), line), 0) << line;
    kept_at += line.size();
    ++kept_got;
  }
  ASSERT_LT(kept_got, static_cast<uint64_t>(kKept));
  const uint64_t vital_lines_kept =
      static_cast<uint64_t>(std::count(kept_vital.begin(), kept_vital.end(), '\n'));
  EXPECT_GT(dropped, 0u);
  ASSERT_NE(got.find(count), std::string::npos);
  gave_up -= 77;
  // Every line is written or counted, once.
  EXPECT_EQ(kept_got + gave_up + dropped + vital_lines_kept,
            static_cast<uint64_t>(kKept + kOwn + kVital + 1));
  EXPECT_EQ(bw.Lost(), gave_up + dropped);
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// A flood of relayed lines (syslog, hook messages) while the reader does not
// read keeps to its own bound: the program's own lines that come between
// them are all written once the reader reads again, and the relayed lines
// that did not fit are counted in a line of their own.
TEST(BackgroundWriterTest, AFloodOfRelayedLinesCostsNoOwnLine) {
  StalledReader reader;
  auto bw = std::make_shared<BackgroundWriter>(
      reader.w.Get(), BackgroundWriter::Options{.own_bytes = 64 * 1024, .relayed_bytes = 8 * 1024});
  auto logger = NewLogger();
  logger->SetOutput(bw);
  const Entry log = logger->FromContext(hux::Context());
  constexpr int kOwn = 200, kRelayedPerOwn = 100;
  for (int i = 0; i < kOwn; ++i) {
    log.Infof("own %d", i);
    RelayedLines relayed;
    for (int k = 0; k < kRelayedPerOwn; ++k) log.Infof("[syslog:unknown] flood %d %d", i, k);
  }
  const uint64_t lost = bw->Lost();
  EXPECT_GT(lost, 0u);
  // A count that waits for its second goes out ahead of a vital line.
  bw->WriteVital("the last line\n");
  const std::string got = reader.ReadAll(*bw);
  for (int i = 0; i < kOwn; ++i) {
    EXPECT_NE(got.find("own " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  // Counted at most once a second: the counts together are what was lost.
  const std::regex count(
      R"(log: dropped (\d+) relayed syslog and hook lines while standard error could not take them)");
  uint64_t counted = 0;
  for (auto it = std::sregex_iterator(got.begin(), got.end(), count); it != std::sregex_iterator();
       ++it) {
    counted += std::stoull((*it)[1].str());
  }
  EXPECT_EQ(counted, lost) << got.substr(got.size() > 500 ? got.size() - 500 : 0);
  // No own line was dropped.
  EXPECT_FALSE(std::regex_search(got, std::regex(R"(log: dropped \d+ lines while)")));
}

}  // namespace
}  // namespace quillet
