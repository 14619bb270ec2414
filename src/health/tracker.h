// HealthcheckTracker: totals over every recorded healthcheck hook result and
// the newest 100 results themselves. Its lock is its own and innermost.
#pragma once

#include <deque>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace hux::health {

struct HealthcheckResult {
  std::string Name;  // the hook file's base name
  bool Passed = false;
  hux::Duration Duration{};
  Error Err;
};

class HealthcheckTracker {
 public:
  static constexpr size_t kMaxResults = 100;

  void RecordResult(std::string name, bool passed, hux::Duration duration, Error err);
  // (total, passed, failed) over all results ever recorded.
  std::tuple<int, int, int> Stats() const;
  // The kept results, oldest first.
  std::vector<HealthcheckResult> Results() const;

 private:
  mutable std::shared_mutex tracker_mu_;
  // Guarded by tracker_mu_.
  std::deque<HealthcheckResult> results_;
  int total_ = 0;
  int passed_ = 0;
  int failed_ = 0;
};

}  // namespace hux::health
