// Reading the members of the daemon's JSON answers. The client reads only the
// members it shows: an absent or null member keeps its zero value, a member
// of the wrong JSON type fails the whole decoding, and unknown members are
// ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace hux::cmd {

using Json = nlohmann::ordered_json;

// The body as one JSON object; null counts as an object without members.
Result<Json> parseObject(std::string_view body);

// Member readers over an object. They throw JsonFieldError on a type
// mismatch; decodeWith turns that into an error value.
std::string jsonString(const Json& obj, std::string_view key);
int64_t jsonInt(const Json& obj, std::string_view key);
bool jsonBool(const Json& obj, std::string_view key);
// The member as an object (an empty one when absent or null).
Json jsonObject(const Json& obj, std::string_view key);
// The member as a list of objects (empty when absent or null).
std::vector<Json> jsonObjects(const Json& obj, std::string_view key);
// Whether the member is there and not null.
bool jsonHas(const Json& obj, std::string_view key);

// Parses body and runs decode on the object; any failure is one error.
template <class T, class F>
Result<T> decodeWith(std::string_view body, F decode);

// --- implementation ---

struct JsonFieldError {
  std::string text;
};

template <class T, class F>
Result<T> decodeWith(std::string_view body, F decode) {
  Result<Json> obj = parseObject(body);
  if (!obj.ok()) return obj.error();
  try {
    return decode(*obj);
  } catch (const JsonFieldError& e) {
    return NewError(e.text);
  }
}

}  // namespace hux::cmd
