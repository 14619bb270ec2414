#include "process/output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

TEST(LineQueueTest, BoundedInOrderAndDrainedAfterClose) {
  LineQueue q(3);
  const char* stream;
  std::string_view line;
  EXPECT_TRUE(q.TryPush(kStdout, "one"));
  std::string owned = "two";
  EXPECT_TRUE(q.TryPush(kStderr, owned, &owned));
  EXPECT_TRUE(q.TryPush(kStdout, "three"));
  EXPECT_FALSE(q.TryPush(kStdout, "dropped"));  // full
  EXPECT_FALSE(q.Take(&stream, &line, /*wait=*/false));  // staged, not yet published
  q.Publish();
  ASSERT_TRUE(q.Take(&stream, &line));
  EXPECT_EQ(line, "one");
  // The line in hand does not count against the queue: one more fits.
  EXPECT_TRUE(q.TryPush(kStdout, "four"));
  EXPECT_FALSE(q.TryPush(kStdout, "dropped"));
  q.Publish();
  EXPECT_EQ(line, "one");  // untouched while in hand
  q.Release();
  q.Close();
  EXPECT_FALSE(q.TryPush(kStdout, "after close"));
  std::vector<std::string> rest;
  while (q.Take(&stream, &line)) {
    rest.emplace_back(std::string(stream) + ":" + std::string(line));
    q.Release();
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"stderr:two", "stdout:three", "stdout:four"}));
}

TEST(LineQueueTest, HandlerWakesForEachBatch) {
  LineQueue q;
  std::vector<std::string> got;
  std::thread handler([&] {
    const char* stream;
    std::string_view line;
    while (q.Take(&stream, &line)) {
      got.emplace_back(line);
      q.Release();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    while (!q.TryPush(kStdout, std::to_string(i))) q.Publish();
    if (i % 7 == 0) q.Publish();
  }
  q.Publish();
  q.Close();
  handler.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace hux::process::internal
