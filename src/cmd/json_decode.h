// Decoding the daemon's JSON answers into the client's records, as a strict
// typed decoder does: a member that is absent or null keeps its zero value,
// a member of the wrong type fails the decoding, and members the client does
// not know are ignored. Errors read like "member \"pid\": expected an integer".
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hux::cmd {

using Json = nlohmann::json;

// Parses text into *out; the error carries the parser's message.
Error ParseJSON(std::string_view text, Json* out);

// Reads an object: null gives an empty object, anything else but an object
// fails.
Error ExpectObject(const Json& j, std::string_view what);

// Each reads member name of object j into *out when present and not null.
Error ReadMember(const Json& j, const char* name, std::string* out);
Error ReadMember(const Json& j, const char* name, int64_t* out);
Error ReadMember(const Json& j, const char* name, bool* out);
Error ReadMember(const Json& j, const char* name, std::map<std::string, std::string>* out);
// A list member: its elements, unchecked, into *out.
Error ReadMember(const Json& j, const char* name, std::vector<Json>* out);

}  // namespace hux::cmd
