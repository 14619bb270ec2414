// The daemon's handler of hook notify messages: a datagram is attributed to
// its sender by its run token alone, then logged behind a prefix that names
// the sender and reported as an event. Messages without a token, or with one
// that is unknown or revoked, are logged at WARN and dropped.
//
// The handler runs on the socket's dispatch task, one message at a time. It
// keeps the run's token registry and its own copy of the options (for the
// event callback); the socket must not be reachable from it.
#pragma once

#include <memory>
#include <string>

#include "authtoken/authtoken.h"
#include "base/context.h"
#include "daemon/options.h"
#include "notify/message.h"
#include "notify/socket.h"

namespace hux::daemon {

// The handler over registry and a copy of opts.
notify::MessageHandler NewNotifyMessageHandler(std::shared_ptr<authtoken::Registry> registry,
                                               const Options& opts);

// "[hook:STAGE:NAME] ", "[service:NAME] ", "[timer:NAME] ", "[NAME] ", or
// empty when the payload names nobody.
std::string logMessagePrefix(const authtoken::Payload& payload);

// The prefix and the message, at the message's level; an unknown level is
// not logged. Control characters of the message are escaped, so that a hook
// cannot end the daemon's line and forge lines of its own.
void logHookMessage(const Context& ctx, const notify::LogMessage& msg,
                    const authtoken::Payload& payload);

// The prefix and the description, at the level that the action maps to:
// "fail" ERROR, "pass" NOTICE, "alert" WARN, "start", "progress" and "info"
// INFO; other actions are not logged.
void logTestMessage(const Context& ctx, const notify::TestMessage& msg,
                    const authtoken::Payload& payload);

}  // namespace hux::daemon
