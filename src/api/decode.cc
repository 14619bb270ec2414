/*
 * Fills request records from JSON bodies. Each decodeBody overload pairs wire names with pointers
 * into its record, and the shared Decode reads the first JSON value and copies matching strings
 * through those pointers. Absent and null members keep what the record held, so callers check for
 * required values themselves.
 */
#include "api/decode.h"

#include <strings.h>

#include <initializer_list>
#include <sstream>
#include <utility>

#include "api/wire.h"

namespace hux::api {

namespace {

struct Member {
  const char* name;  // as on the wire
  std::string* field;
};

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The first JSON value of the body.
Result<Json> ReadValue(const http::Request& req) {
  if (req.body_too_large) return Errorf("http: request body too large");
  // Checked ahead of the parser, so an empty or blank body gets the short EOF text instead of a
  // syntax error.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Errorf("EOF");
  std::istringstream in(req.body);
  Json j;
  try {
    in >> j;  // stops after the first value
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Errorf("invalid JSON: %s", what);
  }
  return j;
}

Error Decode(const http::Request& req, const char* record, std::initializer_list<Member> members) {
  Result<Json> v = ReadValue(req);
  if (!v) return v.error();
  if (v->is_null()) return {};
  if (!v->is_object()) return Errorf("json: cannot decode %s into %s", KindName(*v), record);
  for (const auto& [key, value] : v->items()) {
    for (const Member& m : members) {
      // Lengths are compared first because strncasecmp bounded by the key's size would accept a
      // prefix: "na" would match "name". Two keys differing only in case both match, and the one
      // iterated later wins.
      if (key.size() != strlen(m.name) || strncasecmp(key.data(), m.name, key.size()) != 0) {
        continue;
      }
      if (value.is_null()) break;  // leaves the member as it is
      // Members stored before a mistyped one stay written, so the record is usable only when no
      // error comes back.
      if (!value.is_string()) {
        return Errorf("json: cannot decode %s into %s.%s of type string", KindName(value), record,
                      m.name);
      }
      *m.field = value.get<std::string>();
      break;
    }
  }
  return {};
}

}  // namespace

Error decodeBody(const http::Request& req, SetEnvRequest* out) {
  return Decode(req, "SetEnvRequest",
                {{"type", &out->Type}, {"name", &out->Name}, {"value", &out->Value}});
}

Error decodeBody(const http::Request& req, TestMessageRequest* out) {
  return Decode(req, "TestMessageRequest",
                {{"action", &out->Action},
                 {"name", &out->Name},
                 {"description", &out->Description},
                 {"token", &out->Token}});
}

}  // namespace hux::api
