// Loading unit files: the whole configuration directory at once, or one file.
//
// A configuration directory holds services under services.d and timers under
// timers.d. In each, names beginning with "." are left out, only
// sub-directories whose names end in ".d" are entered (at any depth), no
// symbolic link is followed during the walk, and files whose names end in
// ".yaml" or ".yml" (in any case) are loaded in ascending byte order of
// their whole path.
//
// A file that cannot be read, decoded or validated, or that repeats a name
// loaded earlier, is rejected alone: it becomes one LoadError and every other
// file is still loaded. Only a directory that cannot be searched (a missing
// one is fine) or a context that ended fails the whole call, and then no
// partial result is returned. Calls keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/types.h"

namespace hux::config {

// Loads <dir>/services.d and then <dir>/timers.d. The validator, when given,
// checks every onCalendar text of the timers.
Result<LoadResult> LoadConfigs(const Context& ctx, const std::string& dir,
                               const CalendarValidator& validator = nullptr);

// Decodes, validates and defaults one service file; path becomes SourceFile.
// A decoding failure reads "parse error: <why>".
Result<ServiceConfig> ParseServiceFile(std::string_view data, const std::string& path);

// The same for a timer file, with the validator (when given) checking each
// onCalendar text.
Result<TimerConfig> ParseTimerFile(std::string_view data, const std::string& path,
                                   const CalendarValidator& validator = nullptr);

// The unit files under dir, sorted; a missing dir gives an empty list.
Result<std::vector<std::string>> findYAMLFiles(const Context& ctx, const std::string& dir);

// The largest unit file read: far above any real definition, and small
// enough that decoding one stays cheap.
inline constexpr size_t kMaxUnitFileSize = 1 << 20;

// Reads a unit file whole. Anything but a regular file (a FIFO, a device, a
// directory, or a link to one) is refused without blocking on it, and so is
// a file larger than kMaxUnitFileSize ("unit file too large: more than %d
// bytes"), of which no more than the bound is read.
Result<std::string> ReadUnitFile(const std::string& path);

}  // namespace hux::config
