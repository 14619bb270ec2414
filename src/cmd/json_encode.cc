/*
 * Dumps without indentation and leaves non-ASCII text unescaped, returning library exceptions as
 * errors.
 */
#include "cmd/json_encode.h"

namespace hux::cmd {

Result<std::string> EncodeJSON(const OrderedJson& j) {
  try {
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const OrderedJson::exception& e) {
    return NewError(e.what());
  }
}

}  // namespace hux::cmd
