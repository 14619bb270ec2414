/*
 * Turns JSON text and its members into C++ values, reporting bad input as an Error. The ReadMember
 * overloads share one path: Member looks up the name, a null result leaves *out as it was, and the
 * type is checked before the value is taken. That order keeps the library from converting
 * silently, such as 3.7 to 3.
 */
#include "cmd/json_decode.h"

#include <cstdint>

#include "base/format.h"

namespace hux::cmd {

namespace {

// The pointer leads into j, so it must not outlive it.
const Json* Member(const Json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Error WrongType(const char* name, const char* expected) {
  return Errorf("member %q: expected %s", name, expected);
}

}  // namespace

Error ParseJSON(std::string_view text, Json* out) {
  try {
    *out = Json::parse(text);
  } catch (const Json::exception& e) {
    return NewError(e.what());
  }
  return {};
}

Error ExpectObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return Errorf("%s: expected an object", what);
}

Error ReadMember(const Json& j, const char* name, std::string* out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return {};
  if (!m->is_string()) return WrongType(name, "a text");
  *out = m->get<std::string>();
  return {};
}

Error ReadMember(const Json& j, const char* name, int64_t* out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return {};
  if (m->is_number_integer()) {
    // The library keeps large positive integers as unsigned. 9223372036854775808 would come out
    // negative if read as int64_t, so it is refused first.
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return WrongType(name, "an integer within 64 bits");
    }
    *out = m->get<int64_t>();
    return {};
  }
  return WrongType(name, "an integer");
}

Error ReadMember(const Json& j, const char* name, bool* out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return {};
  if (!m->is_boolean()) return WrongType(name, "a switch (true or false)");
  *out = m->get<bool>();
  return {};
}

Error ReadMember(const Json& j, const char* name, std::map<std::string, std::string>* out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return {};
  if (!m->is_object()) return WrongType(name, "an object");
  // The object replaces the map's old entries. If a later entry has the wrong type, those read
  // before it stay in *out.
  out->clear();
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_null()) {
      (*out)[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return Errorf("member %q: entry %q: expected a text", name, it.key());
    (*out)[it.key()] = it->get<std::string>();
  }
  return {};
}

Error ReadMember(const Json& j, const char* name, std::vector<Json>* out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return {};
  if (!m->is_array()) return WrongType(name, "a list");
  out->assign(m->begin(), m->end());
  return {};
}

}  // namespace hux::cmd
