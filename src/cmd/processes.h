// The operations behind list-processes and show-process (builders in
// commands.h): the daemon's table of tracked children (services, timer runs,
// hooks) as the control API reports it.
//
// The render* functions turn a daemon answer into the exact text the
// command prints; the commands fetch, render and print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace hux::cmd {

// The rows of the process table for kind ("" for all); the header is the
// caller's.
Error listProcesses(const Context& ctx, const std::string& kind);
// --json: the answer's records of kind, re-encoded.
Error listProcessesJSON(const Context& ctx, const std::string& kind);
// Any failure to get an answer from the daemon wraps ErrConnectionFailed
// (exit status 2); a refusal reads "show process: ...".
Error showProcess(const Context& ctx, const std::string& ref, bool raw_json);

// Whole minutes and the rest of the seconds: "62m3s", "2m", "0m59s".
std::string formatUptime(int64_t ms);

// The table header of list-processes.
std::string processListHeader();
// The rows (or "No processes registered.") of GET /api/v1/processes, of
// kind when it is not empty (compared exactly).
Result<std::string> renderProcessRows(std::string_view body, const std::string& kind);
// The --json form: {"processes":[...]} of kind, compact, never null.
Result<std::string> renderProcessesJSON(std::string_view body, const std::string& kind);
// The detail of GET /api/v1/processes/<ref>.
Result<std::string> renderProcessDetail(std::string_view body);

}  // namespace hux::cmd
