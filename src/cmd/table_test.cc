#include "cmd/table.h"

#include <gtest/gtest.h>

namespace hux::cmd {
namespace {

TEST(TableRow, ValuesStayApart) {
  constexpr size_t kWidths[] = {4, 3};
  struct Case {
    std::string_view a, b, last;
    std::string want;
  } cases[] = {
      {"ab", "x", "tail", "ab  x  tail\n"},
      // Filling its column, or passing it: one blank follows.
      {"abcd", "xyz", "tail", "abcd xyz tail\n"},
      {"abcdef", "wxyz0", "t", "abcdef wxyz0 t\n"},
      // Widths count characters, not bytes.
      {"µsé", "ü", "", "µsé ü  \n"},
      {"µséa", "", "1", "µséa    1\n"},
      // The last cell is never padded, however long.
      {"", "", "a long last value", "       a long last value\n"},
      // Outside text is escaped and measured as shown: it cannot end the row.
      {"a\nb", "\x1b", "c\r\xc2\x9b", "a\\nb \\x1b c\\r\\u009b\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TableRow(kWidths, {c.a, c.b, c.last}), c.want) << c.a << "|" << c.b;
  }
}

}  // namespace
}  // namespace hux::cmd
