// Stand-ins for the client root's transport and console helpers until they
// land; removed at the merge.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cmd/json_fields.h"

namespace hux::cmd {

inline constexpr std::string_view kColorGreen = "\33[1;32m";
inline constexpr std::string_view kColorBlue = "\33[1;34m";
inline constexpr std::string_view kColorYellow = "\33[1;33m";
inline constexpr std::string_view kColorRed = "\33[1;31m";
inline constexpr std::string_view kColorCyan = "\33[1;36m";
inline constexpr std::string_view kColorWhite = "\33[1;37m";
inline constexpr std::string_view kColorReset = "\33[0m";

bool isTTY();
std::string colorize(std::string_view color, std::string_view text);
void printSuccess(std::string_view text);
void printInfo(std::string_view text);
void printWarning(std::string_view text);
void printHookOutput(std::string_view color, std::string_view label, std::string_view text);

// The environment member of a live detail, or nullptr when absent.
void printEnvironmentBreakdown(const Json* env);
void printOut(std::string_view text);

bool isYAMLFile(std::string_view name);
Result<std::string> findConfigFile(const std::string& dir, const std::string& name);
std::string escapePathSegment(std::string_view s);

std::string getSocketPath();
std::string getHealthSocketPath();
std::string getNotifySocketPath();
std::string getCISocketPath();

Result<std::string> doGet(const Context& ctx, const std::string& path);
Result<std::string> doPost(const Context& ctx, const std::string& path);
Result<std::pair<std::string, int>> doHealthGet(const Context& ctx, const std::string& path);
// POST of a JSON body to the socket at socket_path.
Result<std::string> doPostBody(const Context& ctx, const std::string& socket_path,
                               const std::string& path, const std::string& body);

}  // namespace hux::cmd
