// Helpers shared by the daemon package's tests: a context that logs to a
// string in the plain text form, and the events of a run as "type data"
// lines.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "events/events.h"
#include "quillet/quillet.h"

namespace hux::daemon::testing {

// A context whose log lines go to out without colours, at level when given.
inline Context TextLogContext(const std::shared_ptr<quillet::StringWriter>& out,
                              std::optional<quillet::Level> level = quillet::Level::kDebug) {
  Context ctx = quillet::ContextWithFormatter(
      Background(), std::make_shared<quillet::TextFormatter>(true, "unix"));
  ctx = quillet::ContextWithOutput(ctx, out);
  return level ? quillet::ContextWithLevel(ctx, *level) : ctx;
}

// Every event handed to Callback, as "type data" lines in arrival order.
class EventLines {
 public:
  events::EventCallback Callback() {
    return [this](const events::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(ev.Type + " " + ev.Data.dump());
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // The first line of this type, or empty.
  std::string First(const std::string& type) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& e : lines_) {
      if (e.rfind(type + " ", 0) == 0) return e;
    }
    return "";
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace hux::daemon::testing
