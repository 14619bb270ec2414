// The bound on the unit files of one load taken together.
//
// Each unit file is bounded on its own (kMaxUnitFileSize), but a directory
// may hold any number of them, and what the daemon keeps of a file grows
// with it: a list of short arguments costs a few dozen bytes per entry. One
// budget for the whole load keeps the sum in proportion to a size that any
// real configuration stays far below (thousands of ordinary unit files).
#pragma once

#include <cstddef>

#include "base/error.h"

namespace hux::config {

// The most bytes that the unit files of one load, services and timers
// together, may hold.
inline constexpr size_t kMaxUnitFilesTotal = size_t{8} << 20;

// "unit files together exceed their bound"; the refusal names the bound:
// "unit files together exceed their bound of 8 MiB".
const Error& ErrUnitFilesTotal();

class UnitFileBudget {
 public:
  explicit UnitFileBudget(size_t limit = kMaxUnitFilesTotal) : limit_(limit) {}

  // Takes one file's bytes from what is left. A file that does not fit
  // takes nothing and is refused with ErrUnitFilesTotal(), so a smaller file
  // after it may still fit.
  Error Take(size_t bytes);

  size_t used() const { return used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace hux::config
