// The bound on the unit files of one load taken together.
#include "config/unit_file_budget.h"

#include <string>

#include "base/format.h"

namespace hux::config {

const Error& ErrUnitFilesTotal() {
  static const Error e = NewError("unit files together exceed their bound");
  return e;
}

namespace {

// "8 MiB" for a whole number of MiB, else "N bytes".
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes > 0 && bytes % kMiB == 0) return Format("%d MiB", static_cast<int64_t>(bytes / kMiB));
  return Format("%d bytes", static_cast<int64_t>(bytes));
}

}  // namespace

Error UnitFileBudget::Take(size_t bytes) {
  if (bytes > limit_ - used_) return Errorf("%w of %s", ErrUnitFilesTotal(), SizeText(limit_));
  used_ += bytes;
  return Error();
}

}  // namespace hux::config
