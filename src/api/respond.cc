/*
 * Fills in the caller's response in place: error answers pass through writeError into writeJSON,
 * which sets status, header and body together.
 */
#include "api/respond.h"

#include "quillet/logger.h"

namespace hux::api {

void writeJSON(http::Response& resp, int status, const Json& value) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  // Indent -1 keeps the JSON on one line. With dump's default strict handler, invalid UTF-8 would
  // throw here instead of being replaced.
  resp.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  resp.body.push_back('\n');
}

void writeError(http::Response& resp, int status, const std::string& title,
                const std::string& details) {
  writeJSON(resp, status, ErrorResponseJSON(title, status, details));
}

void writeInternalError(http::Response& resp, const Context& ctx, std::string_view msg,
                        const Error& err) {
  quillet::FromContext(ctx).WithError(err).Errorf("%s", msg);
  writeError(resp, 500, "Internal server error");
}

bool requireMethod(const http::Request& req, http::Response& resp, std::string_view method) {
  if (req.method == method) return true;
  writeError(resp, 405, "Method not allowed", "Only " + std::string(method) + " is supported");
  return false;
}

}  // namespace hux::api
