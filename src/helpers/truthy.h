// The one test for boolean environment variables (HUX_DEBUG, HUX_CI,
// HUX_DISABLE_SERVICES, ...).
#pragma once

#include <string_view>

namespace hux::helpers {

// True when the value, lower-cased, is exactly "1", "on", "yes" or "true".
// Nothing is trimmed: " true" and "true\n" are false, and so is "".
bool IsTruthy(std::string_view value);

}  // namespace hux::helpers
