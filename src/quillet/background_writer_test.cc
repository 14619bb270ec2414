#include "quillet/background_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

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
// again writes what it kept, in order, then one line with the count.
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
  // The kept lines are a gap-free run from the first, each one whole.
  const size_t kept = lines.size() - 1;
  EXPECT_EQ(kept + lost, static_cast<size_t>(kLines));
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(lines[i] + "\n", Line("own", static_cast<int>(i))) << i;
  }
  EXPECT_NE(lines.back().find("WARN"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("log: dropped " + std::to_string(lost) +
                              " lines while standard error could not take them"),
            std::string::npos)
      << lines.back();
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

}  // namespace
}  // namespace quillet
