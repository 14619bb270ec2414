// Directories on the file system.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace hux {

// Creates dir and its missing parents; the directories it creates get
// exactly mode, whatever the umask. A path that exists must be a directory.
Error MakeDirs(const std::string& dir, mode_t mode);

}  // namespace hux
