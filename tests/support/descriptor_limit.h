// Test helper: the process's descriptor limit (RLIMIT_NOFILE) at a test's
// values while it lives, for the test and the programs started meanwhile,
// and back as it was after.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace hux::testing {

class DescriptorLimit {
 public:
  // Without hard, the hard limit stays as it is.
  explicit DescriptorLimit(rlim_t soft, std::optional<rlim_t> hard = std::nullopt) {
    saved_ = Now();
    const rlimit want = {soft, hard.value_or(saved_.rlim_max)};
    ok_ = setrlimit(RLIMIT_NOFILE, &want) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool ok() const { return ok_; }
  // The limit as it is now.
  static rlimit Now() {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace hux::testing
