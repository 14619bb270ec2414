// Build identity of the executable, fixed when it is built: the project
// version, the abbreviated commit identifier and the branch of the source
// tree ("unknown" when it was built outside a git checkout), and the build
// time as UTC RFC 3339 text. They feed the version block and the daemon's
// VersionInfo.
#pragma once

namespace hux::version {

extern const char* const Version;
extern const char* const Commit;
extern const char* const Branch;
extern const char* const BuildDate;

}  // namespace hux::version
