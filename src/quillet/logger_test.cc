/*
 * Drives Entry and Logger end to end and checks the text that reaches a writer. Settings mostly
 * travel in a context built by Capture, so tests that log through the process-wide default logger
 * leave its state alone; tests that change a logger's own settings make a separate one with
 * NewLogger. Output goes to an in-memory writer, or to a writer that detects overlap, or through a
 * pipe. Expected lines leave out the time stamp, since it varies from run to run.
 */
#include "quillet/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "quillet/batch.h"
#include "quillet/joined_lines.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// A context whose lines go, uncoloured and with a plain seconds stamp, to a
// fresh StringWriter.
struct Capture {
  std::shared_ptr<StringWriter> out = NewStringWriter();
  hux::Context ctx;

  // The parent lets a test start from a context that already carries values. Output and formatter
  // are set on top of it, so they win over the parent's.
  explicit Capture(hux::Context parent = hux::Background()) {
    ctx = ContextWithOutput(
        ContextWithFormatter(parent, std::make_shared<TextFormatter>(true, "unix")), out);
  }

  // The lines written so far, each without its "[time] " prefix.
  std::vector<std::string> Lines() const {
    // Works on a copy, so the writer keeps its text and a later call returns the earlier lines
    // again, followed by the new ones.
    std::vector<std::string> lines = out->Lines();
    for (std::string& l : lines) {
      // The first "] " closes the stamp, because a stamp of plain seconds has no bracket in it. A
      // label's own "] " comes later and stays: "[5] INFO    [a] x" becomes "INFO    [a] x".
      size_t close = l.find("] ");
      EXPECT_EQ(l[0], '[') << l;
      EXPECT_NE(close, std::string::npos) << l;
      l = l.substr(close + 2);
    }
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST(Logger, DefaultThresholdIsInfoAndContextLevelOverridesIt) {
  Capture c;
  FromContext(c.ctx).Debugf("hidden %d", 1);
  FromContext(c.ctx).Infof("shown %d", 2);
  EXPECT_EQ(c.Lines(), (Lines{"INFO    shown 2"}));

  hux::Context debug = ContextWithLevel(c.ctx, Level::kDebug);
  FromContext(debug).Debugf("now %s", "visible");
  // The override also works upwards: WARN passes the logger's INFO threshold but not the context's
  // ERROR, so the list below gains only the DEBUG line.
  FromContext(ContextWithLevel(c.ctx, Level::kError)).Warnf("dropped");
  EXPECT_EQ(c.Lines(), (Lines{"INFO    shown 2", "DEBUG   now visible"}));
}

TEST(Logger, ValuesOfAnotherTypeAreIgnored) {
  Capture c;
  // A plain integer is not a Level; a string is not a fields map or a trace id.
  hux::Context ctx = hux::WithValue(c.ctx, "quillet.level", 1);
  ctx = hux::WithValue(ctx, "quillet.fields", std::string("a=b"));
  ctx = hux::WithValue(ctx, "quillet.trace_id", 42);
  FromContext(ctx).Debugf("hidden");
  FromContext(ctx).Infof("kept");
  EXPECT_EQ(c.Lines(), (Lines{"INFO    kept"}));
  EXPECT_FALSE(GetFields(ctx).has_value());
  EXPECT_EQ(GetTraceID(ctx), "");

  // A string is neither a formatter nor a writer: the logger's own apply.
  auto logger = NewLogger();
  auto own = NewStringWriter();
  logger->SetOutput(own);
  hux::Context bad = hux::WithValue(hux::Background(), "quillet.formatter", std::string("json"));
  bad = hux::WithValue(bad, "quillet.output", std::string("/dev/null"));
  bad = hux::WithValue(bad, "quillet.report_caller", 1);
  Entry e = logger->FromContext(bad);
  // With no key holding a value of its expected type, the overrides stay unset as a whole, rather
  // than present with empty members.
  EXPECT_FALSE(e.overrides().has_value());
  e.Infof("to the logger");
  // The colour codes show that the logger's default formatter laid out the line. The level is
  // padded to seven characters inside the colour, and one space follows the reset.
  EXPECT_NE(own->Text().find("\x1b[32mINFO   \x1b[0m to the logger\n"), std::string::npos)
      << own->Text();
}

TEST(Logger, ConcreteWriterAndFormatterTypesAreHonoured) {
  auto out = NewStringWriter();
  auto fmt = std::make_shared<TextFormatter>(true, "unix");
  // Stores the pointer under its derived type, without the conversion to shared_ptr<Writer> that
  // ContextWithOutput's parameter makes. The lookup must therefore recognise the concrete type as
  // well as the base.
  hux::Context ctx = hux::WithValue(hux::Background(), "quillet.output", out);
  ctx = hux::WithValue(ctx, "quillet.formatter", fmt);
  FromContext(ctx).Infof("x");
  EXPECT_EQ(out->Text().find('\x1b'), std::string::npos);
  EXPECT_NE(out->Text().find("INFO    x\n"), std::string::npos);
}

TEST(Logger, ErrorWritesItsMessageUnchanged) {
  Capture c;
  FromContext(c.ctx).Error("100% done %d %w");
  FromContext(c.ctx).Errorf("%d%% of %s", 50, "disk");
  EXPECT_EQ(c.Lines(), (Lines{"ERROR   100% done %d %w", "ERROR   50% of disk"}));
}

TEST(Logger, FieldsFromContextTraceIdAndWithField) {
  Capture c;
  hux::Context ctx = ContextWithFields(c.ctx, Fields{{"b", "2"}, {"A", "1"}});
  ctx = ContextWithTraceID(ctx, "t-1");
  Entry base = FromContext(ctx);
  // The first call copies base and the second works on the temporary it returned, so both
  // overloads of WithField run. The second also replaces the "b" that came from the context.
  Entry more = base.WithField("a", "x").WithField("b", 3);
  base.Infof("one");
  more.Infof("two");
  // An empty trace id counts as none, so no trace_id field is added.
  FromContext(ContextWithTraceID(c.ctx, "")).Infof("three");
  EXPECT_EQ(c.Lines(), (Lines{"INFO    one [A=1 b=2 trace_id=t-1]",
                              "INFO    two [A=1 a=x b=3 trace_id=t-1]", "INFO    three"}));
  // Neither the receiver nor the context's map changed.
  EXPECT_EQ(base.fields().size(), 3u);
  EXPECT_EQ(GetFields(ctx)->size(), 2u);
  // Overrides survive WithField.
  EXPECT_TRUE(more.overrides().has_value());
  EXPECT_TRUE(more.overrides()->output);
}

// A line logged as a prefix and a text reads exactly as the two joined, with
// the entry's fields after it, whether it is written at once or batched.
TEST(Logger, JoinedLineReadsAsItsPiecesJoined) {
  Capture c;
  const Entry e = FromContext(ContextWithFields(c.ctx, Fields{{"k", "v"}}));
  e.Joined(Level::kWarn, "[service:web] ", "text % with no verb");
  {
    LineBatch batch;
    // An empty text still leaves the prefix's trailing space, and the separator before the fields
    // follows it, hence two spaces in the expected line.
    e.Joined(Level::kInfo, "[a] ", "");
    e.Joined(Level::kInfo, "", "no prefix");
  }
  e.Infof("%s%s", "[a] ", "after");
  EXPECT_EQ(c.Lines(),
            (Lines{"WARN    [service:web] text % with no verb [k=v]", "INFO    [a]  [k=v]",
                   "INFO    no prefix [k=v]", "INFO    [a] after [k=v]"}));
}

// Outside text cannot forge a line or reach the terminal raw: the message
// of every level method, every label and every field value are escaped; the
// text of Joined (a child's own line) is relayed as it is.
TEST(Logger, OutsideTextIsEscapedOnEveryPathButARelayedText) {
  // Mixes an escape sequence, a carriage return, a newline with a fake line after it, a control
  // character encoded in two bytes, a byte that is invalid in UTF-8, and a valid accented letter.
  // Only the last must come through unchanged.
  const std::string hostile = "n\x1b[2J\rx\n[0] ERROR   forged \xc2\x9b\xff caf\xc3\xa9";
  const std::string shown = "n\\x1b[2J\\rx\\n[0] ERROR   forged \\u009b\\xff caf\xc3\xa9";
  const struct {
    const char* name;
    void (*log)(const Entry& e, const std::string& text);
    std::string want;
  } cases[] = {
      {"printf argument",
       [](const Entry& e, const std::string& t) { e.Infof("Hook %s/%s starting", "init", t); },
       "INFO    Hook init/" + shown + " starting\n"},
      {"error argument",
       [](const Entry& e, const std::string& t) {
         e.Errorf("Config error in %s: %v", "f", hux::NewError("open " + t));
       },
       "ERROR   Config error in f: open " + shown + "\n"},
      {"message form", [](const Entry& e, const std::string& t) { e.Warn(t); },
       "WARN    " + shown + "\n"},
      {"field value", [](const Entry& e, const std::string& t) { e.WithField("n", t).Info("x"); },
       "INFO    x [n=" + shown + "]\n"},
      {"label of a relayed line",
       [](const Entry& e, const std::string& t) {
         e.Joined(Level::kInfo, "[hook:init:" + t + "] ", "own \x1b[1mline");
       },
       "INFO    [hook:init:" + shown + "] own \x1b[1mline\n"},
      {"label of a batched run",
       [](const Entry& e, const std::string& t) {
         // Locals are destroyed in reverse order, so the run ends while its label and the batch
         // still exist, and the batch ends last.
         LineBatch batch;
         const std::string label = "[hook:init:" + t + "] ";
         JoinedLines run(e, Level::kInfo, label);
         run.Add("own \x1b[1mline");
       },
       "INFO    [hook:init:" + shown + "] own \x1b[1mline\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capture c;
    tc.log(FromContext(c.ctx), hostile);
    // Compares the raw text, not split lines, so a newline that got through unescaped would show
    // up as a mismatch.
    const std::string text = c.out->Text();
    ASSERT_NE(text.find("] "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("] ") + 2), tc.want);
  }
}

TEST(Logger, FieldValuesUseTheirDefaultText) {
  Capture c;
  const hux::Error err = hux::NewError("boom");
  // Fields are added out of order on purpose: the line lists them sorted by key. 90000 ms is
  // written as 1m30s, and an absent error as <nil>.
  FromContext(c.ctx)
      .WithField("n", -7)
      .WithField("ok", true)
      .WithField("d", std::chrono::milliseconds(90000))
      .WithField("e", err)
      .WithError(hux::Error())
      .Infof("m");
  FromContext(c.ctx).WithError(hux::Errorf("open: %w", err)).Warnf("w");
  EXPECT_EQ(c.Lines(), (Lines{"INFO    m [d=1m30s e=boom error=<nil> n=-7 ok=true]",
                              "WARN    w [error=open: boom]"}));
}

TEST(Logger, AbsentContextUsesTheLoggersSettings) {
  auto logger = NewLogger();
  auto out = NewStringWriter();
  logger->SetOutput(out);
  logger->SetFormatter(std::make_shared<TextFormatter>(true, "unix"));
  Entry e = logger->FromContext(hux::Context());
  EXPECT_FALSE(e.overrides().has_value());
  EXPECT_TRUE(e.fields().empty());
  e.Debugf("hidden");
  e.Infof("a");
  logger->SetLevel(Level::kTrace);
  logger->Tracef("b %d", 1);
  logger->SetLevel(Level::kPanic);
  logger->Errorf("c");
  // The two lines are "a" and "b 1": DEBUG falls below the initial INFO, and ERROR falls below
  // PANIC.
  EXPECT_EQ(out->Lines().size(), 2u);
  EXPECT_NE(out->Lines()[1].find("TRACE   b 1"), std::string::npos);
}

TEST(Logger, ReportCallerAddsTheCallSite) {
  Capture c;
  hux::Context ctx = ContextWithReportCaller(c.ctx, true);
  Entry e = FromContext(ctx).WithField("k", "v");
  // The logging call must stay on the line directly after this one; anything inserted between them
  // makes the expected number wrong.
  const int line = __LINE__ + 1;
  e.Infof("here");
  EXPECT_EQ(c.Lines(),
            (Lines{"INFO    here [caller=logger_test.cc:" + std::to_string(line) + " k=v]"}));
  EXPECT_EQ(e.fields().size(), 1u);  // the entry's own map is untouched
}

TEST(Logger, SetTimestampFormatKeepsColourChoice) {
  auto logger = NewLogger();
  auto out = NewStringWriter();
  logger->SetOutput(out);
  logger->SetFormatter(std::make_shared<TextFormatter>(true, ""));
  logger->SetTimestampFormat("unix");
  logger->Infof("x");
  const std::string text = out->Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('-'), std::string::npos) << text;  // no date, just seconds
}

TEST(Logger, FatalAndPanicCallTheirHooks) {
  auto logger = NewLogger();
  auto out = NewStringWriter();
  logger->SetOutput(out);
  int exit_code = -1;
  std::string panic_msg;
  // Replacing both hooks keeps the test process alive, since the default ones end it. Control then
  // returns here after Fatalf and Panicf.
  logger->SetExitFunc([&](int code) { exit_code = code; });
  logger->SetPanicFunc([&](const std::string& m) { panic_msg = m; });
  logger->Fatalf("bye %d", 3);
  EXPECT_EQ(exit_code, 1);
  logger->Panicf("bad %s", "state");
  EXPECT_EQ(panic_msg, "bad state");
  ASSERT_EQ(out->Lines().size(), 2u);
  EXPECT_NE(out->Lines()[0].find("FATAL"), std::string::npos);
  EXPECT_NE(out->Lines()[1].find("PANIC"), std::string::npos);
}

// Fails the test if two Writes ever overlap, which would interleave lines.
class OverlapDetector : public Writer {
 public:
  void Write(std::string_view data) override {
    // exchange returns the previous value, so true means another Write is still inside. The yield
    // below widens the window in which a second thread could enter.
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();
    lines_.fetch_add(1);
    // Without a LineBatch each Write carries one complete line, so data that is empty or lacks a
    // final newline counts as a failure too.
    if (data.empty() || data.back() != '\n') overlapped_ = true;
    busy_.store(false);
  }
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<int> lines_{0};
};

TEST(Logger, ConcurrentLinesAreSerialised) {
  auto out = std::make_shared<OverlapDetector>();
  hux::Context ctx = ContextWithOutput(hux::Background(), out);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by value because the loop changes it. The context can be captured by
    // reference because it outlives the threads.
    threads.emplace_back([&ctx, t] {
      for (int i = 0; i < 200; ++i) FromContext(ctx).WithField("t", t).Infof("line %d", i);
    });
  }
  // Destroying a jthread joins it, so all 4 * 200 = 800 lines are written before the checks read
  // the counters.
  threads.clear();
  EXPECT_FALSE(out->overlapped_.load());
  EXPECT_EQ(out->lines_.load(), 800);
}

TEST(FdWriter, WritesWholeLinesToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  hux::UniqueFd read_end(fds[0]);
  auto w = std::make_shared<FdWriter>(hux::UniqueFd(fds[1]));
  hux::Context ctx = ContextWithOutput(
      ContextWithFormatter(hux::Background(), std::make_shared<TextFormatter>(true, "unix")), w);
  FromContext(ctx).WithField("k", "v").Warnf("over %s", "pipe");
  w.reset();  // closes the write end
  // The context shares ownership of the writer, so it must let go as well. While a write end stays
  // open, read waits for more data instead of returning 0, and the loop below would not finish.
  ctx = hux::Context();
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(read_end.Get(), buf, sizeof buf)) > 0) got.append(buf, n);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.substr(got.find("] ") + 2), "WARN    over pipe [k=v]\n");
}

}  // namespace
}  // namespace quillet
