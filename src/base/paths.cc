/*
 * Normalises paths purely as text, with CleanPath at the centre: it splits on slashes, keeps the
 * surviving elements on a stack and joins them again. JoinPath, DirPath and AbsPath pass what they
 * build through it, while BasePath only slices its input.
 */
#include "base/paths.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hux {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot_floor = 0;  // ".." elements at the front of a relative path stay
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements above the floor can be popped. In "../../x/.." the floor is 2, so the last
      // ".." removes x; in "/../x" the stack is empty and the ".." is dropped.
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdot_floor;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipped elements add no separator, so ("", "a") gives "a" and not the rooted "/a".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that "/b" gives "/"; an empty slice would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return NewError("path contains a NUL byte");
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return SysError("getwd", errno);
  return JoinPath(buf, path);
}

}  // namespace hux
