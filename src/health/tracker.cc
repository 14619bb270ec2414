/*
 * Counts each result under an exclusive lock and keeps just the newest ones; readers share the
 * lock and get copies.
 */
#include "health/tracker.h"

#include <mutex>

namespace hux::health {

void HealthcheckTracker::RecordResult(std::string name, bool passed, hux::Duration duration,
                                      Error err) {
  std::unique_lock l(tracker_mu_);
  ++total_;
  ++(passed ? passed_ : failed_);
  // Dropping old results leaves the counters alone: after 101 calls the total is 101, with 100
  // results kept.
  results_.push_back({std::move(name), passed, duration, std::move(err)});
  while (results_.size() > kMaxResults) results_.pop_front();
}

std::tuple<int, int, int> HealthcheckTracker::Stats() const {
  std::shared_lock l(tracker_mu_);
  return {total_, passed_, failed_};
}

std::vector<HealthcheckResult> HealthcheckTracker::Results() const {
  std::shared_lock l(tracker_mu_);
  return {results_.begin(), results_.end()};
}

}  // namespace hux::health
