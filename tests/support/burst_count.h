// Counts what a log's burst-limited lines (quillet::BurstLog) stand for: a
// line with needle counts once, and a count line "... (N more like it)" N
// times more.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace hux::testing {

inline size_t BurstCount(const std::vector<std::string>& lines, std::string_view needle) {
  constexpr std::string_view kMore = " more like it)";
  size_t n = 0;
  for (const std::string& l : lines) {
    if (l.find(needle) == std::string::npos) continue;
    const size_t more = l.rfind(kMore);
    const size_t open = more == std::string::npos ? more : l.rfind('(', more);
    n += open == std::string::npos ? 1 : std::strtoull(l.c_str() + open + 1, nullptr, 10);
  }
  return n;
}

}  // namespace hux::testing
