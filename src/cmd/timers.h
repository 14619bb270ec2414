// The operations behind the timer commands of huxctl (builders in
// commands.h): list-timers and show-timer, which show the unit files of
// timers.d (offline) or the daemon's live view (--live), and trigger-timer,
// which asks the daemon to run a timer now.
//
// The render* functions turn a daemon answer or a parsed unit file into the
// exact text the command prints; the commands fetch, render and print.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/types.h"

namespace hux::cmd {

Error listTimersLive(const Context& ctx);
Error listTimersStatic();
Error showTimerLive(const Context& ctx, const std::string& name);
Error showTimerLiveWithEnv(const Context& ctx, const std::string& name);
Error showTimerLiveRequest(const Context& ctx, const std::string& path);
Error showTimerStatic(const std::string& name);
Error triggerTimer(const Context& ctx, const std::string& name);

// The SCHEDULE column: the first calendar expression, else "startup+<delay>",
// else "interval <delay>", else "-".
std::string getTimerScheduleString(const config::TimerConfig& t);

// The live table of GET /api/v1/timers (header included).
Result<std::string> renderTimerList(std::string_view body);
// The live detail lines of GET /api/v1/timers/<name>, without the
// environment sections.
Result<std::string> renderTimerDetail(std::string_view body);
// The offline detail of one timer file.
std::string renderTimerStaticInfo(const config::TimerConfig& t);

}  // namespace hux::cmd
