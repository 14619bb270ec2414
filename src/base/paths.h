// Lexical path helpers. They never touch the file system; AbsPath alone
// reads the current directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hux {

// The shortest equivalent path: duplicate separators, "." elements and
// resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }
// The last element, trailing separators ignored; "." for "", "/" for "/".
std::string BasePath(std::string_view path);
// Everything but the last element, cleaned; "." when there is no separator.
std::string DirPath(std::string_view path);
bool IsAbsPath(std::string_view path);
// The path made absolute after lexical cleaning; a relative path is taken
// from the current directory. Symbolic links are not resolved. A path with a
// NUL byte is refused (the system would read it only up to that byte).
Result<std::string> AbsPath(std::string_view path);

}  // namespace hux
