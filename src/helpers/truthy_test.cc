/*
 * Runs IsTruthy over a table of accepted spellings and near misses: mixed case, stray whitespace,
 * and words that are too short or too long.
 */
#include "helpers/truthy.h"

#include <gtest/gtest.h>

namespace hux::helpers {
namespace {

TEST(IsTruthy, Table) {
  struct Case {
    const char* value;
    bool truthy;
  };
  const Case cases[] = {
      {"1", true},        {"on", true},     {"ON", true},   {"On", true},     {"yes", true},
      {"YES", true},      {"yEs", true},    {"true", true}, {"TRUE", true},   {"True", true},
      {"", false},        {"0", false},     {"2", false},   {"y", false},     {"t", false},
      {"enabled", false}, {"false", false}, {"off", false}, {" true", false}, {"true ", false},
      {"yes\n", false},   {"truee", false}, {"11", false},
  };
  for (const Case& c : cases) {
    // The quotes make a space or newline in a failing value visible.
    EXPECT_EQ(IsTruthy(c.value), c.truthy) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace hux::helpers
