/*
 * Tests how the lines of one thread are grouped into writes while a LineBatch is alive. Each test
 * logs through an entry or logger whose writer or formatter records what reaches it, then compares
 * the recorded chunks, format calls or times with what was logged. Chunk boundaries are the
 * evidence: one chunk stands for one handover by the batch. The tests therefore look at the chunks
 * before the batch goes out of scope, or end it in an inner block first, because its destructor
 * flushes too.
 */
#include "quillet/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/logger.h"

namespace quillet {
namespace {

// Keeps every Write apart, so a test sees how the lines were grouped.
class ChunkWriter : public Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Copies the bytes, since the batch clears and reuses its buffer after the write.
    chunks_.emplace_back(data);
  }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> chunks_;
};

// Counts the lines it lays out.
struct CountingFormatter : TextFormatter {
  // No colours and a Unix time, so that Plain has only the bracketed number to cut off.
  CountingFormatter() : TextFormatter(true, "unix") {}
  mutable std::atomic<int> calls{0};
  void Format(std::string* out, hux::WallTime time, Level level, std::string_view message,
              const Fields* fields) const override {
    calls.fetch_add(1);
    TextFormatter::Format(out, time, level, message, fields);
  }
};

// The order of members matters: ctx is built from w and f, so both must be declared before it.
struct Out {
  std::shared_ptr<ChunkWriter> w = std::make_shared<ChunkWriter>();
  std::shared_ptr<CountingFormatter> f = std::make_shared<CountingFormatter>();
  hux::Context ctx = ContextWithFormatter(ContextWithOutput(hux::Background(), w), f);
};

// The chunk without the "[<unix time>] " of each line.
std::string Plain(const std::string& chunk) {
  std::string out;
  size_t at = 0;
  while (at < chunk.size()) {
    size_t nl = chunk.find('\n', at);
    // The first "] " of a line closes its time, so later brackets stay: "[17] WARN
    // [service:web] x" becomes "WARN    [service:web] x". Every line must end in a newline, as the
    // next search starts behind it.
    size_t text = chunk.find("] ", at) + 2;
    out.append(chunk, text, nl + 1 - text);
    at = nl + 1;
  }
  return out;
}

TEST(LineBatch, LinesAreWrittenTogetherInOrderAndUnchanged) {
  Out a, b;
  {
    // The inner block ends the batch before the chunks are read, which writes the line still
    // buffered for b.
    LineBatch batch;
    Entry e = FromContext(a.ctx);
    e.Infof("one %d", 1);
    e.Joined(Level::kWarn, "[service:web] ", "two % not a verb");
    e.Debugf("suppressed %s", "line");  // below INFO: neither laid out nor buffered
    EXPECT_TRUE(a.w->Chunks().empty());
    // Another output: what is buffered for the first goes out first.
    FromContext(b.ctx).Infof("elsewhere");
    ASSERT_EQ(a.w->Chunks().size(), 1u);
    // Going back to the first output pushes out "elsewhere", so b gets its two lines in two
    // chunks.
    e.Errorf("three");
    batch.Flush();
    FromContext(b.ctx).Infof("after flush");
  }
  std::vector<std::string> got = a.w->Chunks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Plain(got[0]), "INFO    one 1\nWARN    [service:web] two % not a verb\n");
  EXPECT_EQ(Plain(got[1]), "ERROR   three\n");
  // Three of the four lines sent to a were laid out; the Debugf one never reached the formatter.
  EXPECT_EQ(a.f->calls.load(), 3);
  got = b.w->Chunks();
  ASSERT_EQ(got.size(), 2u);  // the batch's end wrote the last line
  EXPECT_EQ(Plain(got[0]) + Plain(got[1]), "INFO    elsewhere\nINFO    after flush\n");
}

TEST(LineBatch, FullBatchIsWrittenOnItsOwnAndOnlyWholeLines) {
  Out a;
  const std::string text(200, 'x');
  LineBatch batch;
  Entry e = FromContext(a.ctx);
  int lines = 0;
  // Ends only through the batch's own flush, as nothing here calls Flush.
  while (a.w->Chunks().empty()) {
    e.Joined(Level::kInfo, "", text);
    ++lines;
  }
  ASSERT_EQ(a.w->Chunks().size(), 1u);
  const std::string chunk = a.w->Chunks()[0];
  EXPECT_GE(chunk.size(), LineBatch::kFlushBytes);
  // The limit is tested after a whole line is added, so a chunk may run over by less than one
  // line. With a ten-digit time a line has 222 bytes, and 296 of them make 65712, which is 176
  // over 65536.
  EXPECT_LT(chunk.size(), LineBatch::kFlushBytes + 300);
  EXPECT_EQ(chunk.back(), '\n');
  EXPECT_EQ(static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n')), lines);
}

TEST(LineBatch, FatalIsWrittenAtOnceWithWhatCameBefore) {
  Out a;
  auto logger = NewLogger();
  logger->SetOutput(a.w);
  logger->SetFormatter(a.f);
  // Starts at a value the hook is not expected to pass, so a hook that never ran shows up.
  int exited = -1;
  logger->SetExitFunc([&](int code) {
    exited = code;
    // The lines are out before the process would end.
    EXPECT_EQ(Plain(a.w->Chunks().empty() ? "" : a.w->Chunks().back()), "FATAL   last\n");
  });
  LineBatch batch;
  logger->Infof("before");
  logger->Fatalf("last");
  EXPECT_EQ(exited, 1);
  std::vector<std::string> got = a.w->Chunks();
  // The buffered line and the fatal one arrive as two chunks, in the order logged.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Plain(got[0]), "INFO    before\n");
}

// Records the time of each line it lays out.
struct TimeFormatter : TextFormatter {
  mutable std::vector<hux::WallTime> times;
  void Format(std::string* out, hux::WallTime time, Level level, std::string_view message,
              const Fields* fields) const override {
    times.push_back(time);
    TextFormatter::Format(out, time, level, message, fields);
  }
};

TEST(LineBatch, StampedBatchGivesJoinedLinesItsTime) {
  auto f = std::make_shared<TimeFormatter>();
  hux::Context ctx =
      ContextWithFormatter(ContextWithOutput(hux::Background(), NewStringWriter()), f);
  Entry e = FromContext(ctx);
  LineBatch batch;
  e.Joined(Level::kInfo, "", "before any stamp");
  batch.Stamp();
  ASSERT_TRUE(batch.stamp());
  const hux::WallTime stamp = *batch.stamp();
  e.Joined(Level::kInfo, "", "a");
  e.Infof("not an output line");
  e.Joined(Level::kWarn, "", "b");
  ASSERT_EQ(f->times.size(), 4u);
  // Without a stamp a Joined line reads the clock, so its time can at most equal the later stamp.
  EXPECT_LE(f->times[0], stamp);
  EXPECT_EQ(f->times[1], stamp);
  EXPECT_GE(f->times[2], stamp);
  EXPECT_EQ(f->times[3], stamp);
}

}  // namespace
}  // namespace quillet
