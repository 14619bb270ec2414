#include "base/printable.h"

#include <algorithm>
#include <iterator>

namespace hux {

namespace {

struct Range {
  uint32_t lo, hi;  // closed
};

#include "base/printable_ranges.inc"

}  // namespace

bool IsPrintable(uint32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7f;  // the usual case
  // The first range that ends at or after the code point holds it, if any.
  const Range* r = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), code_point,
                                    [](const Range& x, uint32_t c) { return x.hi < c; });
  return r != std::end(kPrintable) && r->lo <= code_point;
}

const char* PrintableUnicodeVersion() { return kUnicodeVersion; }

}  // namespace hux
