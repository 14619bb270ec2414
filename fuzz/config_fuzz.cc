// libFuzzer entry point for unit-file decoding: the bytes are taken as a
// service file and as a timer file. Beyond not crashing, a file that is
// accepted must come out fully defaulted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/loader.h"
#include "config/types.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hux::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  hux::Result<ServiceConfig> s = ParseServiceFile(text, "/fuzz/service.yaml");
  if (s.ok()) {
    Check(!s->Name.empty() && !s->Command.empty());
    Check(!s->Restart.empty() && !s->NotifyType.empty() && IsValidLogLevel(s->LogLevel));
    Check(s->StartTimeout.count() > 0 && s->StopTimeout.count() > 0);
    Check(s->RestartDelay <= s->RestartDelayMax);
  }

  const CalendarValidator validator = [](const std::string& expr) {
    return expr.empty() ? hux::NewError("empty expression") : hux::Error();
  };
  hux::Result<TimerConfig> t = ParseTimerFile(text, "/fuzz/timer.yaml", validator);
  if (t.ok()) {
    Check(!t->Name.empty() && !t->Command.empty());
    Check(t->MaxInstances >= 1 && t->QueueDepth >= 0 && IsValidLogLevel(t->LogLevel));
    Check(!t->OnCalendar.empty() || t->OnStartupDelay.count() > 0 ||
          t->OnTriggerDelay.count() > 0 || t->OnStoppedDelay.count() > 0);
    Check(!t->RandomizedDelayIsPercent ||
          (t->RandomizedDelayPercent >= 0 && t->RandomizedDelayPercent <= 100));
  }
  return 0;
}
