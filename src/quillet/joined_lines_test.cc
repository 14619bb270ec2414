#include "quillet/joined_lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillet/batch.h"

namespace quillet {
namespace {

// A text formatter of another type: a run must hand it each line whole.
struct Shouting : TextFormatter {
  void Format(std::string* out, hux::WallTime time, Level level, std::string_view message,
              const Fields* fields) const override {
    TextFormatter::Format(out, time, level, std::string(message) + "!", fields);
  }
};

// Counts the writes it gets and checks that each holds whole lines.
struct CountingWriter : Writer {
  std::string text;
  int writes = 0;
  bool whole = true;
  void Write(std::string_view data) override {
    ++writes;
    whole = whole && !data.empty() && data.back() == '\n';
    text.append(data);
  }
};

const std::vector<std::string> kTexts = {"first", "", "with % and \t", std::string(300, 'x')};

// What the lines of kTexts read as, logged one Joined call each (want) and
// as one run (got), through contexts made alike by setup.
struct Case {
  const char* name;
  hux::Context (*setup)(hux::Context);
  Level level = Level::kInfo;
  bool batched = true;
};

hux::Context Plain(hux::Context c) { return c; }
hux::Context Uncoloured(hux::Context c) {
  return ContextWithFormatter(c, std::make_shared<TextFormatter>(true, "unix"));
}
hux::Context WithFieldsAndTrace(hux::Context c) {
  return ContextWithTraceID(ContextWithFields(c, Fields{{"b", "2"}, {"A", "1"}}), "t-1");
}
hux::Context Derived(hux::Context c) {
  return ContextWithFormatter(c, std::make_shared<Shouting>());
}
hux::Context Caller(hux::Context c) { return ContextWithReportCaller(c, true); }
// A time text that does not change from one clock read to the next.
hux::Context FixedTime(hux::Context c) {
  return ContextWithFormatter(c, std::make_shared<TextFormatter>(false, "T"));
}

TEST(JoinedLines, WritesWhatJoinedWritesUnderEverySetting) {
  const Case cases[] = {
      {"default formatter", Plain},
      {"no colours, unix time", Uncoloured},
      {"fields and trace id", WithFieldsAndTrace},
      {"warn level", Plain, Level::kWarn},
      {"derived formatter", Derived},
      {"caller reporting", Caller},
      {"no batch", FixedTime, Level::kInfo, false},
      {"fatal level", FixedTime, Level::kFatal},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto want_out = NewStringWriter(), got_out = NewStringWriter();
    const Entry want = FromContext(tc.setup(ContextWithOutput(hux::Background(), want_out)));
    const Entry got = FromContext(tc.setup(ContextWithOutput(hux::Background(), got_out)));
    {
      std::optional<LineBatch> batch;
      if (tc.batched) {
        batch.emplace();
        batch->Stamp();
      }
      for (const std::string& t : kTexts) want.Joined(tc.level, "[service:web] ", t);
      JoinedLines run(got, tc.level, "[service:web] ");
      EXPECT_TRUE(run.enabled());
      for (const std::string& t : kTexts) run.Add(t);
    }
    ASSERT_EQ(want_out->Lines().size(), kTexts.size());
    const std::string want_text = want_out->Text();
    if (tc.setup == Caller) {
      // The caller field names the call site: the two differ only there.
      EXPECT_NE(got_out->Text().find("caller=joined_lines_test.cc:"), std::string::npos);
      EXPECT_EQ(got_out->Lines().size(), kTexts.size());
      continue;
    }
    EXPECT_EQ(got_out->Text(), want_text);
  }
}

TEST(JoinedLines, SuppressedLevelWritesNothing) {
  auto out = NewStringWriter();
  const Entry e = FromContext(ContextWithOutput(hux::Background(), out));
  LineBatch batch(0);
  {
    JoinedLines run(e, Level::kDebug, "[a] ");
    EXPECT_FALSE(run.enabled());
    run.Add("hidden");
  }
  batch.Flush();
  EXPECT_EQ(out->Text(), "");
}

// Inside a batch a run's lines keep their place among the thread's other
// lines, also across outputs, and are written in whole lines once the batch
// is full.
TEST(JoinedLines, KeepsTheOrderOfTheBatchAndWritesWholeLines) {
  auto a = std::make_shared<CountingWriter>(), b = std::make_shared<CountingWriter>();
  auto fmt = std::make_shared<TextFormatter>(true, "T");
  const Entry to_a =
      FromContext(ContextWithFormatter(ContextWithOutput(hux::Background(), a), fmt));
  const Entry to_b =
      FromContext(ContextWithFormatter(ContextWithOutput(hux::Background(), b), fmt));
  {
    LineBatch batch(4096);
    to_a.Infof("a1");
    {
      JoinedLines run(to_b, Level::kInfo, "[b] ");
      for (int i = 0; i < 100; ++i) run.Add(std::string(99, 'b'));
    }
    {
      JoinedLines run(to_a, Level::kInfo, "[a] ");
      run.Add("a2");
    }
    to_a.Infof("a3");
  }
  EXPECT_EQ(a->text, "[T] INFO    a1\n[T] INFO    [a] a2\n[T] INFO    a3\n");
  const std::string b_line = "[T] INFO    [b] " + std::string(99, 'b') + "\n";
  EXPECT_EQ(b->text.size(), 100 * b_line.size());
  EXPECT_EQ(b->text.substr(0, b_line.size()), b_line);
  EXPECT_TRUE(b->whole);
  EXPECT_GT(b->writes, 1);
  EXPECT_TRUE(a->whole);
}

}  // namespace
}  // namespace quillet
