// libFuzzer entry point for hook notify datagrams: the bytes are one
// datagram. Beyond not crashing: a decoded message is valid, encodes to JSON
// that decodes to the same message, and its texts escape to one log line; a
// refused one has an error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/escape.h"
#include "notify/message.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckOneLine(const std::string& text) {
  const std::string shown = hux::EscapeControls(text);
  for (unsigned char c : shown) Check(c >= 0x20 && c != 0x7f);
  Check(!hux::NeedsEscape(shown));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hux::notify;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  hux::Result<Message> m = ParseMessage(bytes);
  if (!m.ok()) {
    Check(!m.error().Text().empty());
    return 0;
  }
  hux::Result<Message> again = ParseMessage(EncodeMessage(*m));
  Check(again.ok());
  Check(*again == *m);
  if (const auto* log = std::get_if<LogMessage>(&*m)) {
    Check(TypeOf(*m) == "log" && log->Type == "log");
    Check(IsValidLogLevel(log->Level) && !log->Message.empty());
    CheckOneLine(log->Message);
  } else {
    const auto& test = std::get<TestMessage>(*m);
    Check(TypeOf(*m) == "test" && test.Type == "test");
    Check(IsValidTestAction(test.Action) && !test.Name.empty() && !test.Description.empty());
    CheckOneLine(test.Description);
  }
  return 0;
}
