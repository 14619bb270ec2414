// The operations behind the commands hooks run while the daemon executes
// them (builders in commands.h): set-env publishes
// one value read from standard input, log prints a line and sends it to the
// hook notify socket, test prints a test result and posts it to the CI
// socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace hux::cmd {

// The largest value set-env accepts.
inline constexpr size_t kMaxSetEnvValueSize = 262144;

// Reads the value from standard input and posts it.
Error setEnv(const Context& ctx, const std::string& type, const std::string& name);
Error sendSetEnvRequest(const Context& ctx, const std::string& type, const std::string& name,
                        const std::string& value);
Error sendLogMessage(const Context& ctx, const std::string& level, const std::string& message);
Error sendTestMessage(const Context& ctx, const std::string& action, const std::string& name,
                      const std::string& description);

// The value of set-env from the bytes read: one trailing line feed dropped.
std::string setEnvValue(std::string input);
// The local lines: "[WARN] text", "[PASS] name: description", the whole
// line coloured when standard output is a terminal.
void printLogOutput(const std::string& level, const std::string& message);
void printTestOutput(const std::string& action, const std::string& name,
                     const std::string& description);

}  // namespace hux::cmd
