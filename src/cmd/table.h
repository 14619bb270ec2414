// The layout every table of the client shares: left-aligned columns of a
// minimum width, counted in characters. A value is never cut. One that fills
// or passes its width is followed by a single blank, so that a row's values
// always stay apart, for a reader and for tools that split on blanks; the
// rest of that row moves right by what the value takes beyond its column.
// Values are escaped (base/escape.h) and measured as they are shown.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace hux::cmd {

// One table line ending in a newline: cell i padded to widths[i], and the
// cells past the widths (normally the last one) written as they are.
std::string TableRow(std::span<const size_t> widths, std::initializer_list<std::string_view> cells);

}  // namespace hux::cmd
