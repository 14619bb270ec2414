/*
 * Drives a tracker through scripted reports on a hand-moved clock and compares its report text,
 * counts and records with exact values. Time stands still between calls to Advance, so durations
 * are exact and no test sleeps. The fixture builds a fresh tracker for each test, so no records
 * carry over.
 */
#include "notify/tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace hux::notify {
namespace {

using std::chrono::milliseconds;

// A tracker on a clock the test moves by hand.
class TrackerTest : public ::testing::Test {
 protected:
  // The lambda reads elapsed_ at each call, so Advance takes effect on the next report or summary.
  // Both clocks move by the same amount, which lets wall differences be compared with steady
  // durations. The bases are not zero, so a recorded start differs from the zero of a test never
  // started.
  TrackerTest()
      : tracker_([this] {
          return TrackerTime{WallTime(std::chrono::seconds(1'700'000'000)) + elapsed_,
                             SteadyTime(std::chrono::hours(1)) + elapsed_};
        }) {}

  void Report(const std::string& action, const std::string& name, const std::string& desc,
              std::optional<authtoken::Payload> payload = std::nullopt) {
    TestMessage m;
    m.Type = "test";
    m.Action = action;
    m.Name = name;
    m.Description = desc;
    tracker_.HandleTestMessage(m, payload);
  }
  void Advance(milliseconds d) { elapsed_ += d; }

  milliseconds elapsed_{0};
  TestTracker tracker_;
};

const std::string kRule = std::string(80, '=') + "\n";
const std::string kHead = kRule + std::string(30, ' ') + "TEST SUMMARY\n" + kRule;

// With no records the headings and zero counts still appear, but the "Failed tests:" section is
// left out.
TEST_F(TrackerTest, EmptySummary) {
  EXPECT_EQ(tracker_.GenerateSummary(), kHead +
                                            "Tests total:    0\n"
                                            "Tests started:  0\n"
                                            "Tests passed:   0\n"
                                            "Tests failed:   0\n"
                                            "Total time:     0.0s\n"
                                            "\n"
                                            "Test Results:\n" +
                                            kRule);
  EXPECT_FALSE(tracker_.HasFailures());
  EXPECT_TRUE(tracker_.GetResults().empty());
  TestCounts c = tracker_.GetSummary();
  EXPECT_EQ(c.Total + c.Passed + c.Failed, 0);
}

TEST_F(TrackerTest, SummaryOfPassedFailedAndIncompleteTests) {
  Report("start", "db-up", "database answers");
  // The clock moves while only "db-up" is started, so its duration is 1.50s. The reports up to the
  // next advance share one moment.
  Advance(milliseconds(1500));
  Report("pass", "db-up", "");  // an empty description keeps the first one
  Report("pass", "no-start", "passed without a start");
  Report("fail", "flaky", "first try");
  Report("pass", "flaky", "second try");  // one row, now passed
  Report("fail", "api", "api answers 500");
  Report("start", "migrate", "schema migration");
  // The status is now "progress" rather than "start", so the row shows the stored duration, still
  // zero, and the 2.25 s below do not count for it. "running" stays at "start" and does grow.
  Report("progress", "migrate", "");
  Report("start", "running", "still going");
  Advance(milliseconds(2250));

  // Five characters wider than the name column, to show that the name is printed whole and the
  // rest of the row shifts.
  const std::string name30(30, 'n');
  Report("fail", name30, "long name");

  // Rows follow the order of first report, and so does the list of failures. The total is 3.75 s,
  // which one decimal prints as 3.8. "flaky" is missing from the failures because its latest
  // report is a pass.
  EXPECT_EQ(tracker_.GenerateSummary(),
            kHead +
                "Tests total:    7\n"
                "Tests started:  7\n"
                "Tests passed:   3\n"
                "Tests failed:   2\n"
                "Total time:     3.8s\n"  // 1.5 s passed + 2.25 s running so far
                "\n"
                "Test Results:\n"
                "  ✓ db-up                       1.50s   database answers\n"
                "  ✓ no-start                    0.00s   passed without a start\n"
                "  ✓ flaky                       0.00s   second try\n"
                "  ✗ api                         0.00s   api answers 500\n"
                "  ? migrate                     0.00s   schema migration (incomplete)\n"
                "  ? running                     2.25s   still going (incomplete)\n"
                "  ✗ " +
                name30 +
                "   0.00s   long name\n"
                "\n"
                "Failed tests:\n"
                "  - api: api answers 500\n"
                "  - " +
                name30 + ": long name\n" + kRule);
  // The counts must agree with the text above: 7 names less 3 passed and 2 failed leaves the two
  // incomplete ones, "migrate" and "running".
  TestCounts c = tracker_.GetSummary();
  EXPECT_EQ(c.Total, 7);
  EXPECT_EQ(c.Passed, 3);
  EXPECT_EQ(c.Failed, 2);
  EXPECT_TRUE(tracker_.HasFailures());
}

// Reports "b" before "a", so that arrival order can be told from the map's alphabetical order.
TEST_F(TrackerTest, RecordsKeepFirstOrderFirstSourceAndTimes) {
  const authtoken::Payload hook{"hook", "50-tests", "tests"};
  Report("start", "b", "second name", hook);
  Report("info", "a", "first report without a source");
  Advance(milliseconds(40));
  // The record exists already, so this other sender is ignored and the source checked below is
  // still the hook.
  Report("pass", "b", "", authtoken::Payload{"service", "web", ""});
  Report("pass", "a", "");

  std::vector<TestResult> r = tracker_.GetResults();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Name, "b");
  EXPECT_EQ(r[0].Description, "second name");
  EXPECT_EQ(r[0].SourceName, "50-tests");
  EXPECT_EQ(r[0].SourceKind, "hook");
  EXPECT_EQ(r[0].SourceStage, "tests");
  EXPECT_EQ(r[0].Status, "pass");
  EXPECT_EQ(r[0].Duration, milliseconds(40));
  EXPECT_EQ(r[0].EndTime - r[0].StartTime, milliseconds(40));
  EXPECT_EQ(r[1].Name, "a");
  EXPECT_TRUE(r[1].SourceKind.empty());
  // "a" was first reported with "info", which sets no start: its later pass leaves both the start
  // time and the duration zero.
  EXPECT_EQ(r[1].StartTime, WallTime{});
  EXPECT_EQ(r[1].Duration, hux::Duration{});
  EXPECT_FALSE(tracker_.HasFailures());

  // A second start restarts the clock of the test.
  Report("start", "b", "");
  Advance(milliseconds(10));
  // Measured from the second start. From the first one it would be 40 + 10 = 50 ms.
  Report("fail", "b", "");
  EXPECT_EQ(tracker_.GetResults()[0].Duration, milliseconds(10));
}

}  // namespace
}  // namespace hux::notify
