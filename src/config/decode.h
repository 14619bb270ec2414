// Strict decoding of one unit file into its document record.
//
// The bytes must hold exactly one YAML document. Every key the record does not
// declare, at any depth, is an error, as is a repeated key, a value of the
// wrong shape, nesting beyond yaml::kMaxDepth and aliasing that would expand
// the document far beyond its own size. Errors read "decode YAML: <why>",
// and an error about one value, a text form's included, names where it stands:
// "decode YAML: line 7: spec.lifecycle.stopTimeout: invalid duration: ...".
// An empty file (or one holding only comments) gives an error that carries
// ErrEOF(); a second document gives ErrMultipleDocuments() unchanged.
//
// A key whose value is null (nothing written, or ~) leaves its field at the
// zero value.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/types.h"

namespace hux::config {

Error DecodeServiceFile(std::string_view data, ServiceFile* out);
Error DecodeTimerFile(std::string_view data, TimerFile* out);

}  // namespace hux::config
