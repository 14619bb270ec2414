// Test helper for hook trees: the shared temporary directory (Write with a
// mode, Script, Symlink) under the name the hook tests and their users know.
#pragma once

#include "support/temp_dir.h"

namespace hux::hooks::testing {

using hux::testing::TempDir;

}  // namespace hux::hooks::testing
