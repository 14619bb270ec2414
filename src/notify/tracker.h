// TestTracker: the CI test results of one daemon run, one record per test
// name, kept in the order in which each name was first reported. Reports come
// from the CI API's test route (through the state provider); the CI runner,
// the API's test summary and the CI report read it. Test datagrams of the
// hook notify socket never reach it.
//
// Every operation holds the tracker's one lock for its whole length, so each
// answer is a snapshot of one moment; GetResults hands out copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/format.h"
#include "base/time.h"
#include "notify/message.h"

namespace hux::notify {

struct TestResult {
  std::string Name;
  std::string Description;
  // The sender of the first report (the token's payload); never changed.
  std::string SourceName;
  std::string SourceKind;
  std::string SourceStage;
  WallTime StartTime{};      // zero when the test was never started
  WallTime EndTime{};        // zero until a "pass" or "fail"
  TestAction Status;         // the action of the latest report
  hux::Duration Duration{};  // from the latest "start" to the latest "pass"/"fail"
};

struct TestCounts {
  int Total = 0;
  int Passed = 0;
  int Failed = 0;
};

// A moment on both clocks: the wall clock for the times shown, the steady
// clock for durations.
struct TrackerTime {
  WallTime Wall;
  SteadyTime Steady;
};
using TrackerClock = std::function<TrackerTime()>;

class TestTracker {
 public:
  // clock may be empty: the real clocks are used.
  explicit TestTracker(TrackerClock clock = {});
  TestTracker(const TestTracker&) = delete;
  TestTracker& operator=(const TestTracker&) = delete;

  // Records one report. Action, Name and Description of msg are read, and
  // must have been validated by the caller; payload is the verified sender.
  void HandleTestMessage(const TestMessage& msg, const std::optional<authtoken::Payload>& payload);

  std::vector<TestResult> GetResults() const;
  TestCounts GetSummary() const;
  // True when any test has a status other than "pass" (failed or
  // incomplete); false for an empty tracker.
  bool HasFailures() const;
  // The TEST SUMMARY block of the CI report.
  std::string GenerateSummary() const;

 private:
  struct Record {
    TestResult result;
    std::optional<SteadyTime> started;  // steady twin of result.StartTime
  };

  TrackerTime Now() const;
  // The duration shown at now: the time since the start for a running test,
  // else the stored duration. REQUIRES: tracker_mu_ held.
  hux::Duration ShownDuration(const Record& r, SteadyTime now) const;

  const TrackerClock clock_;
  mutable std::mutex tracker_mu_;
  // Guarded by tracker_mu_. Every name in order_ has its record in tests_.
  std::map<std::string, Record, std::less<>> tests_;
  std::vector<std::string> order_;
};

std::shared_ptr<TestTracker> NewTestTracker();

}  // namespace hux::notify
