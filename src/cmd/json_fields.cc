/*
 * Reads typed members out of JSON objects, on top of one lookup that treats an absent member and
 * an explicit null alike. parseObject reports failure as an error value, while the readers throw
 * JsonFieldError, so they belong inside a decodeWith callback or another handler.
 */
#include "cmd/json_fields.h"

#include "base/format.h"

namespace hux::cmd {

namespace {

// The member, or nullptr when absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer leads into obj, so it must not outlive obj or a change to it.
  return &*it;
}

[[noreturn]] void Mismatch(std::string_view key, const Json& v, std::string_view want) {
  throw JsonFieldError{Format("member %q: cannot read %s as %s", key, v.type_name(), want)};
}

}  // namespace

Result<Json> parseObject(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    return NewError(e.what());
  }
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return Errorf("cannot read JSON %s as an object", j.type_name());
  return j;
}

std::string jsonString(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v) return "";
  if (!v->is_string()) Mismatch(key, *v, "text");
  return v->get<std::string>();
}

int64_t jsonInt(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer()) Mismatch(key, *v, "integer");
  // The library stores large positive integers as unsigned: 9223372036854775808 passes the integer
  // test above but would turn negative in the int64_t conversion below, so it is refused here.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    Mismatch(key, *v, "integer");
  return v->get<int64_t>();
}

bool jsonBool(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) Mismatch(key, *v, "switch");
  return v->get<bool>();
}

Json jsonObject(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v) return Json::object();
  if (!v->is_object()) Mismatch(key, *v, "object");
  return *v;
}

std::vector<Json> jsonObjects(const Json& obj, std::string_view key) {
  std::vector<Json> out;
  const Json* v = Member(obj, key);
  if (!v) return out;
  if (!v->is_array()) Mismatch(key, *v, "list");
  for (const Json& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty object instead of being skipped, which keeps the length
      // and positions of the list.
      out.push_back(Json::object());
    } else if (!e.is_object()) {
      Mismatch(key, e, "object");
    } else {
      out.push_back(e);
    }
  }
  return out;
}

bool jsonHas(const Json& obj, std::string_view key) { return Member(obj, key) != nullptr; }

}  // namespace hux::cmd
