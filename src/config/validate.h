// Validation of decoded unit-file documents and their flattening into the
// records consumers use.
//
// The checks run in a fixed order and the first failure rejects the document
// with a message naming the offending key and value; nothing is built for a
// rejected document. A document that passes is flattened and defaulted.
// Every fixed error of config/errors.h stays recognisable through the
// wrapping.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/types.h"

namespace hux::config {

// Service checks, then flattening and defaults; path becomes SourceFile.
// The record's lists and texts move into the result rather than being
// copied: pass an rvalue to keep one copy of a large file's values.
Result<ServiceConfig> validateService(ServiceFile file, const std::string& path);

// Timer checks (each onCalendar text handed to validator when one is given),
// then flattening, defaults and the instance check.
// Moves the record's values as validateService does.
Result<TimerConfig> validateTimer(TimerFile file, const std::string& path,
                                  const CalendarValidator& validator);

// Parses one `conditions.env` entry: a leading "!" negates; NAME!=VALUE is a
// negative condition with a value; NAME=VALUE a condition with a value.
Result<ServiceEnvCondition> parseServiceEnvCondition(std::string_view text);

// An ASCII letter or "_" followed by ASCII letters, digits or "_".
bool isValidEnvironmentName(std::string_view name);

}  // namespace hux::config
