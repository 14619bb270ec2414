// Finding unit files for the offline views.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hux::cmd {

// The names in directory dir, sorted, without "." and "..". Errors carry
// their errno ("open <dir>: no such file or directory").
Result<std::vector<std::string>> listDirNames(const std::string& dir);

// Whether the file name's extension (from the last "." after the last "/"),
// lower-cased, is ".yaml" or ".yml".
bool isYAMLFile(std::string_view file_name);

// The path of the unit file for name in dir: dir/name.yaml, else
// dir/name.yml (either when a status query succeeds, whatever the entry's
// kind), else the first entry in name order with a YAML extension whose stem
// is exactly name (web.YAML for web). A name holding "/" or ".." is refused
// without touching the disk. Errors wrap ErrConfigNotFound:
// "not found: invalid name \"a/b\"", "not found: services.d 'web'".
Result<std::string> findConfigFile(const std::string& dir, const std::string& name);

}  // namespace hux::cmd
