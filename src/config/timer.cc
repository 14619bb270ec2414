// Defaults and copies of a timer record.
#include "config/types.h"

namespace hux::config {

void TimerConfig::ApplyDefaults() {
  if (MaxInstances == 0) MaxInstances = 1;
  if (LogLevel.empty()) LogLevel = "info";
  if (RandomizedDelayDuration == Duration::zero() && RandomizedDelayPercent == 0 &&
      !RandomizedDelayIsPercent) {
    RandomizedDelayDefault = true;
  }
}

std::shared_ptr<TimerConfig> Clone(const std::shared_ptr<const TimerConfig>& t) {
  if (!t) return nullptr;
  // Every list and map member is a value, so the copy shares nothing.
  return std::make_shared<TimerConfig>(*t);
}

}  // namespace hux::config
