/*
 * Finds the unit file for a name by trying the two usual spellings directly, then scanning the
 * directory for other casings of the extension. The scan relies on the sorted order of
 * listDirNames to pick the same file each time. Extension serves both the filter and the stem, so
 * the two agree on where a name ends.
 */
#include "cmd/unit_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "cmd/errors.h"

namespace hux::cmd {

namespace {

// The extension as isYAMLFile defines it; empty when there is none.
std::string_view Extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "dir.yaml/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::vector<std::string>> listDirNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());  // glibc opens it close-on-exec
  if (d == nullptr) return SysError(Format("open %s", dir), errno);
  std::vector<std::string> names;
  Error failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) failure = SysError(Format("readdirent %s", dir), errno);
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  if (failure) return failure;
  std::sort(names.begin(), names.end());
  return names;
}

bool isYAMLFile(std::string_view file_name) {
  std::string ext(Extension(file_name));
  // tolower is undefined for negative values other than EOF, hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".yaml" || ext == ".yml";
}

Result<std::string> findConfigFile(const std::string& dir, const std::string& name) {
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return Errorf("%w: invalid name %q", ErrConfigNotFound(), name);
  }
  for (const char* ext : {".yaml", ".yml"}) {
    std::string path = JoinPath(dir, name + ext);
    if (Exists(path)) return path;
  }
  Result<std::vector<std::string>> names = listDirNames(dir);
  // Not wrapped in ErrConfigNotFound, so an unreadable directory differs from an absent unit.
  if (!names) return Errorf("failed to read directory: %w", names.error());
  for (const std::string& n : *names) {
    if (!isYAMLFile(n)) continue;
    // For "api.YAML", 8 - 5 leaves "api".
    if (n.substr(0, n.size() - Extension(n).size()) == name) return JoinPath(dir, n);
  }
  return Errorf("%w: %s '%s'", ErrConfigNotFound(), BasePath(dir), name);
}

}  // namespace hux::cmd
