#include "helpers/truthy.h"

namespace hux::helpers {

namespace {

// ASCII-only lower-casing comparison against a lower-case word, so the
// result never depends on the process locale.
bool EqualsLower(std::string_view value, std::string_view word) {
  if (value.size() != word.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool IsTruthy(std::string_view value) {
  return EqualsLower(value, "1") || EqualsLower(value, "on") || EqualsLower(value, "yes") ||
         EqualsLower(value, "true");
}

}  // namespace hux::helpers
