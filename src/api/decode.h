// Request bodies: one JSON object read through the body limit. Member names
// match the record's without regard to case, unknown members are ignored,
// null counts as an empty object, and nothing after the first JSON value is
// read.
#pragma once

#include "api/records.h"
#include "base/error.h"
#include "http/message.h"

namespace hux::api {

Error decodeBody(const http::Request& req, SetEnvRequest* out);
Error decodeBody(const http::Request& req, TestMessageRequest* out);

}  // namespace hux::api
