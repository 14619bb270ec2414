#include "cmd/table.h"

#include "base/escape.h"

namespace hux::cmd {

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string TableRow(std::span<const size_t> widths,
                     std::initializer_list<std::string_view> cells) {
  std::string row;
  size_t column = 0;
  for (std::string_view cell : cells) {
    // A cell shows outside text (names, file names, commands): escaped, so
    // that it cannot end the row or drive the terminal (base/escape.h).
    const size_t start = row.size();
    AppendEscapedControls(&row, cell);
    if (column < widths.size()) {
      const size_t chars = CharCount(std::string_view(row).substr(start));
      row.append(chars < widths[column] ? widths[column] - chars : 1, ' ');
    }
    ++column;
  }
  row += '\n';
  return row;
}

}  // namespace hux::cmd
