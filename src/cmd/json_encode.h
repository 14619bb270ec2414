// Encoding the client's request bodies, datagrams and re-rendered answers:
// compact JSON with members in the order they were set. Text that is not
// valid UTF-8 (a value piped into set-env, a log message's bytes) is sent
// with U+FFFD in place of each bad byte, as the daemon's own writers do,
// rather than refused.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace hux::cmd {

using OrderedJson = nlohmann::ordered_json;

// The compact text of j; an error carries the JSON library's message.
Result<std::string> EncodeJSON(const OrderedJson& j);

}  // namespace hux::cmd
