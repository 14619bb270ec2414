#include "quillet/kept_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "quillet/background_writer.h"
#include "quillet/logger.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Past the bound of a program's own lines, a stalled log drops them; the
// lines of a thread that keeps its lines, and FATAL lines of any thread,
// are all written once the reader reads again.
TEST(KeptLinesTest, KeptLinesPassTheBoundOfOwnLines) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  hux::UniqueFd r(fds[0]), w(fds[1]);
  auto bw = std::make_shared<BackgroundWriter>(
      w.Get(), BackgroundWriter::Options{.own_bytes = 4096, .kept_bytes = 4096});
  auto logger = NewLogger();
  logger->SetOutput(bw);
  logger->SetExitFunc([](int) {});
  const Entry log = logger->FromContext(hux::Context());
  const std::string pad(100, 'x');
  for (int i = 0; i < 2000; ++i) log.Infof("own %d %s", i, pad);
  EXPECT_GT(bw->Lost(), 0u);
  const uint64_t lost = bw->Lost();
  {
    KeptLines keep;
    EXPECT_TRUE(KeptLines::Active());
    for (int i = 0; i < 500; ++i) log.Infof("kept %d %s", i, pad);
  }
  EXPECT_FALSE(KeptLines::Active());
  std::thread other([&] { log.Fatalf("fatal %s", pad); });
  other.join();
  EXPECT_EQ(bw->Lost(), lost);

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(r.Get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(bw->Flush(30s));
  bw.reset();
  logger.reset();
  w.Reset();
  reader.join();
  for (int i = 0; i < 500; ++i) {
    EXPECT_NE(got.find("kept " + std::to_string(i) + " " + pad + "\n"), std::string::npos) << i;
  }
  EXPECT_NE(got.find("fatal " + pad), std::string::npos);
}

}  // namespace
}  // namespace quillet
