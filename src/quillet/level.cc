/*
 * Turns a level's number into its name by array index, after a range check that catches negatives.
 */
#include "quillet/level.h"

namespace quillet {

std::string_view Level::String() const {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO",  "NOTICE",
                                                "WARN",  "ERROR", "FATAL", "PANIC"};
  if (value_ < 0 || value_ > 7) return "UNKNOWN";
  return kNames[value_];
}

}  // namespace quillet
