// The names in one directory, as the offline views list them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace hux::cmd {

// The entry names of dir (without "." and ".."), sorted by byte order,
// whatever their kind. Errors carry their errno, so a missing directory is
// IsErrno(err, ENOENT).
Result<std::vector<std::string>> readDirNames(const std::string& dir);

}  // namespace hux::cmd
