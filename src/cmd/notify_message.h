// The log datagram the client sends to the daemon's hook notify socket.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace hux::cmd {

// Sends {"type":"log","level":...,"message":...[,"token":$HUX_TOKEN]} as one
// datagram to getNotifySocketPath(). The token member is left out when
// HUX_TOKEN is empty. No reply is awaited: success means the socket took
// the datagram. The send is bounded by a 30 s deadline derived from ctx. A
// datagram longer than the hook notify socket accepts is refused with
// "message exceeds maximum size of N bytes" before anything is sent.
Error sendNotifyMessage(const Context& ctx, std::string_view level, std::string_view message);

}  // namespace hux::cmd
