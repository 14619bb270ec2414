// How handlers answer: every answer is one JSON object and a newline, with
// Content-Type "application/json".
#pragma once

#include <string>

#include "api/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "http/message.h"

namespace hux::api {

// The one way a handler answers. An encoding failure (invalid UTF-8 in a
// text) is not one: such bytes are written as U+FFFD.
void writeJSON(http::Response& resp, int status, const Json& value);

// writeJSON of an ErrorResponse {title, status, details}.
void writeError(http::Response& resp, int status, const std::string& title,
                const std::string& details = "");

// Logs msg at ERROR with the field error through ctx's logging settings,
// then answers 500 {"Internal server error"} without details.
void writeInternalError(http::Response& resp, const Context& ctx, std::string_view msg,
                        const Error& err);

// 405 {"Method not allowed", "Only GET is supported"} (or POST) unless req's
// method is method; true when it is.
bool requireMethod(const http::Request& req, http::Response& resp, std::string_view method);

}  // namespace hux::api
