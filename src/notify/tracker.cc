/*
 * Folds a stream of test reports into one record per name and turns the records into copies,
 * counts or a text report. A map finds a record by name, while a vector keeps the order of first
 * arrival, so an insertion must touch both. A report overwrites the status, and the readers judge
 * a test by that latest status alone: one that fails and then passes counts as passed.
 */
#include "notify/tracker.h"

#include <chrono>
#include <utility>

namespace hux::notify {

namespace {

// Names the unfinished actions one by one, while Icon shows "?" for whatever is neither pass nor
// fail. A status outside both sets would get "?" without the "(incomplete)" suffix.
bool IsIncomplete(const TestAction& status) {
  return status == "start" || status == "progress" || status == "info" || status == "alert";
}

const char* Icon(const TestAction& status) {
  if (status == "pass") return "✓";
  if (status == "fail") return "✗";
  return "?";
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

const std::string kRule = std::string(80, '=') + "\n";

}  // namespace

TestTracker::TestTracker(TrackerClock clock) : clock_(std::move(clock)) {}

std::shared_ptr<TestTracker> NewTestTracker() { return std::make_shared<TestTracker>(); }

TrackerTime TestTracker::Now() const {
  // Calling an empty std::function throws, so it is tested first.
  if (clock_) return clock_();
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

void TestTracker::HandleTestMessage(const TestMessage& msg,
                                    const std::optional<authtoken::Payload>& payload) {
  const TrackerTime now = Now();
  std::lock_guard<std::mutex> l(tracker_mu_);
  auto it = tests_.find(msg.Name);
  if (it == tests_.end()) {
    Record r;
    r.result.Name = msg.Name;
    r.result.Description = msg.Description;
    if (payload) {
      r.result.SourceName = payload->Name;
      r.result.SourceKind = payload->Kind;
      r.result.SourceStage = payload->Stage;
    }
    it = tests_.emplace(msg.Name, std::move(r)).first;
    // Runs only for a new name, so later reports keep its first position. The readers dereference
    // find() without a check and depend on this pairing.
    order_.push_back(msg.Name);
  }
  Record& r = it->second;
  if (!msg.Description.empty()) r.result.Description = msg.Description;
  r.result.Status = msg.Action;
  if (msg.Action == "pass" || msg.Action == "fail") {
    r.result.EndTime = now.Wall;
    // Without a start the duration stays as it was, zero for a new record. The start is kept after
    // the end, so a repeated pass or fail measures from it again.
    if (r.started) r.result.Duration = now.Steady - *r.started;
  } else if (msg.Action == "start") {
    r.result.StartTime = now.Wall;
    r.started = now.Steady;
  }
}

std::vector<TestResult> TestTracker::GetResults() const {
  std::lock_guard<std::mutex> l(tracker_mu_);
  std::vector<TestResult> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(tests_.find(name)->second.result);
  return out;
}

TestCounts TestTracker::GetSummary() const {
  std::lock_guard<std::mutex> l(tracker_mu_);
  TestCounts c;
  c.Total = static_cast<int>(tests_.size());
  for (const auto& [name, r] : tests_) {
    c.Passed += r.result.Status == "pass";
    c.Failed += r.result.Status == "fail";
  }
  return c;
}

bool TestTracker::HasFailures() const {
  std::lock_guard<std::mutex> l(tracker_mu_);
  for (const auto& [name, r] : tests_) {
    if (r.result.Status != "pass") return true;
  }
  return false;
}

hux::Duration TestTracker::ShownDuration(const Record& r, SteadyTime now) const {
  if (r.result.Status == "start" && r.started) return now - *r.started;
  return r.result.Duration;
}

std::string TestTracker::GenerateSummary() const {
  std::lock_guard<std::mutex> l(tracker_mu_);
  // One reading serves the total and the rows, so they agree. The lock is held here and is not
  // recursive: an injected clock must not call back into the tracker.
  const SteadyTime now = Now().Steady;

  int passed = 0;
  // These pointers into the map stay valid because the lock, held until return, keeps insertions
  // out.
  std::vector<const Record*> failed;
  hux::Duration total_time{};
  for (const std::string& name : order_) {
    const Record& r = tests_.find(name)->second;
    if (r.result.Status == "pass") ++passed;
    if (r.result.Status == "fail") failed.push_back(&r);
    total_time += ShownDuration(r, now);
  }
  const int total = static_cast<int>(order_.size());

  std::string out = kRule;
  out += std::string(30, ' ') + "TEST SUMMARY\n";
  out += kRule;
  out += Format("Tests total:    %d\n", total);
  out += Format("Tests started:  %d\n", total);
  out += Format("Tests passed:   %d\n", passed);
  out += Format("Tests failed:   %d\n", static_cast<int>(failed.size()));
  out += Format("Total time:     %.1fs\n\n", Seconds(total_time));
  out += "Test Results:\n";
  for (const std::string& name : order_) {
    const Record& r = tests_.find(name)->second;
    // The width 25 pads a short name but does not cut a long one, which pushes the later columns
    // right.
    out += FormatEscaped("  %s %-25s %6.2fs   %s%s\n", Icon(r.result.Status), r.result.Name,
                         Seconds(ShownDuration(r, now)), r.result.Description,
                         IsIncomplete(r.result.Status) ? " (incomplete)" : "");
  }
  if (!failed.empty()) {
    out += "\nFailed tests:\n";
    for (const Record* r : failed) {
      out += FormatEscaped("  - %s: %s\n", r->result.Name, r->result.Description);
    }
  }
  out += kRule;
  return out;
}

}  // namespace hux::notify
