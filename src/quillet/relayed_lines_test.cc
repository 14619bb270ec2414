// Relayed lines (syslog and hook messages) while the log's reader stalls:
// what the writer keeps of them, and how often it counts what it drops.
#include "quillet/relayed_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "quillet/background_writer.h"
#include "quillet/logger.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// A log reader that takes nothing until the test reads: a pipe of one page.
class Log {
 public:
  Log() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r_.Reset(fds[0]);
    w_.Reset(fds[1]);
    fcntl(w_.Get(), F_SETFL, 0);  // the writer's end blocks
    fcntl(w_.Get(), F_SETPIPE_SZ, 4096);
  }
  int fd() const { return w_.Get(); }

  // Reads until the writer has written all it holds, then what is left in
  // the pipe; returns all read so far.
  const std::string& ReadOut(BackgroundWriter& bw) {
    hux::UniqueFd done(eventfd(0, EFD_CLOEXEC));
    std::thread flusher([&] {
      EXPECT_TRUE(bw.Flush(30s));
      uint64_t one = 1;
      EXPECT_EQ(write(done.Get(), &one, sizeof one), 8);
    });
    for (bool flushed = false;;) {
      if (Take() > 0) continue;
      if (flushed) break;
      pollfd p[2] = {{r_.Get(), POLLIN, 0}, {done.Get(), POLLIN, 0}};
      poll(p, 2, -1);
      flushed = p[1].revents != 0;
    }
    flusher.join();
    return got_;
  }
  // Reads until text holds needle, for at most 30 s.
  bool ReadUntil(const std::string& needle) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (got_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (Take() > 0) continue;
      pollfd p{r_.Get(), POLLIN, 0};
      poll(&p, 1, 1000);
    }
    return true;
  }

 private:
  ssize_t Take() {
    char buf[65536];
    const ssize_t n = read(r_.Get(), buf, sizeof buf);
    if (n > 0) got_.append(buf, static_cast<size_t>(n));
    return n;
  }
  hux::UniqueFd r_, w_;
  std::string got_;
};

// A mebibyte of relayed lines waits for a reader that stalls; past that they
// are dropped.
TEST(RelayedLinesTest, AMebibyteWaitsForTheReader) {
  Log reader;
  auto bw = std::make_shared<BackgroundWriter>(reader.fd());
  auto logger = NewLogger();
  logger->SetOutput(bw);
  const Entry log = logger->FromContext(hux::Context());
  const std::string text(1000, 'x');
  constexpr int kKept = 900;  // about 940 KB with their time and level
  {
    RelayedLines relayed;
    for (int i = 0; i < kKept; ++i) log.Infof("[syslog:app] %d %s", i, text);
  }
  EXPECT_EQ(bw->Lost(), 0u);
  {
    RelayedLines relayed;
    for (int i = kKept; i < kKept + 200; ++i) log.Infof("[syslog:app] %d %s", i, text);
  }
  EXPECT_GT(bw->Lost(), 0u);
  const std::string& got = reader.ReadOut(*bw);
  for (int i = 0; i < kKept; ++i) {
    ASSERT_NE(got.find("[syslog:app] " + std::to_string(i) + " x"), std::string::npos) << i;
  }
}

// Floods that each hit the bound, with the log drained between them: one
// count line a second at most, and the count still waiting comes ahead of
// the program's next vital line; every dropped line is counted.
TEST(RelayedLinesTest, DropsAreCountedOnceASecondAtMost) {
  Log reader;
  auto bw = std::make_shared<BackgroundWriter>(
      reader.fd(), BackgroundWriter::Options{.relayed_bytes = 8 * 1024});
  auto logger = NewLogger();
  logger->SetOutput(bw);
  const Entry log = logger->FromContext(hux::Context());
  const auto begin = std::chrono::steady_clock::now();
  constexpr int kFloods = 5;
  for (int f = 0; f < kFloods; ++f) {
    const uint64_t before = bw->Lost();
    {
      RelayedLines relayed;
      // 40 KB against 8 KiB kept and a page in the pipe.
      for (int i = 0; i < 400; ++i) log.Infof("[syslog:app] flood %d line %d", f, i);
    }
    ASSERT_GT(bw->Lost(), before) << f;
    reader.ReadOut(*bw);
  }
  bw->WriteVital("the last line\n");
  ASSERT_TRUE(reader.ReadUntil("the last line\n"));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::string& got = reader.ReadOut(*bw);

  const std::regex count(
      R"(log: dropped (\d+) relayed syslog and hook lines while standard error could not take them)");
  uint64_t counted = 0;
  int lines = 0;
  size_t last_at = 0;
  for (auto it = std::sregex_iterator(got.begin(), got.end(), count); it != std::sregex_iterator();
       ++it) {
    counted += std::stoull((*it)[1]);
    ++lines;
    last_at = static_cast<size_t>(it->position());
  }
  EXPECT_EQ(counted, bw->Lost());
  EXPECT_GE(lines, 1);
  // One at the first drain, one a second after it, and the one ahead of
  // the vital line, which does not wait.
  EXPECT_LE(lines, 2 + static_cast<int>(elapsed)) << got.substr(0, 2000);
  EXPECT_LT(last_at, got.find("the last line\n"));
}

}  // namespace
}  // namespace quillet
