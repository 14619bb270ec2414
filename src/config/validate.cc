// Checks of decoded unit-file documents, and their flattening into records.
#include <array>
#include <string_view>

#include "config/errors.h"
#include "config/types.h"

namespace hux::config {

namespace {

bool matchesLogLevel(std::string_view level) {
  static constexpr std::array<std::string_view, 5> kLevels = {"debug", "info", "notice", "warn",
                                                              "error"};
  for (std::string_view l : kLevels) {
    if (level == l) return true;
  }
  return false;
}

}  // namespace

bool IsValidLogLevel(std::string_view level) { return matchesLogLevel(level); }

}  // namespace hux::config
