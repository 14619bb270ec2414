#include "process/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  auto emit = [&](std::string_view line, bool cut) { out.push_back({std::string(line), cut}); };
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

}  // namespace
}  // namespace hux::process::internal
