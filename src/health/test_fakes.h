// Test helpers: a HookRunner and a StateChecker played by the test, and an
// event recorder.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "health/monitor.h"

namespace hux::health::testing {

// Like the real hook runner, whose process table knows a hook's process by
// the hook's name alone, it refuses to execute a hook that is running.
class FakeRunner : public HookRunner {
 public:
  // Decides each hook's result by its base name; the default passes.
  std::function<hooks::HookResult(const Context&, const std::string&)> result;

  hooks::HookResult ExecuteHook(const Context& ctx, const hooks::Stage&,
                                const std::string& path) override {
    const std::string name = BasePath(path);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!running_.insert(name).second) {
        return {name, 0, {}, Errorf("start hook: process: duplicate spawn id")};
      }
      ran_.push_back(name);
    }
    hooks::HookResult r = result ? result(ctx, name) : hooks::HookResult{name, 0, {}, {}};
    std::lock_guard<std::mutex> l(mu_);
    running_.erase(name);
    return r;
  }
  std::vector<std::string> Ran() const {
    std::lock_guard<std::mutex> l(mu_);
    return ran_;
  }
  size_t Calls() const { return Ran().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
  std::set<std::string> running_;
};

class FakeStates : public StateChecker {
 public:
  void Set(std::vector<ServiceState> services, std::vector<TimerState> timers = {}) {
    std::lock_guard<std::mutex> l(mu_);
    services_ = std::move(services);
    timers_ = std::move(timers);
  }
  std::vector<ServiceState> GetServiceStates() override {
    std::lock_guard<std::mutex> l(mu_);
    return services_;
  }
  std::vector<TimerState> GetTimerStates() override {
    std::lock_guard<std::mutex> l(mu_);
    return timers_;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceState> services_;
  std::vector<TimerState> timers_;
};

// Keeps "type" or "type data" of every event delivered.
class EventLog {
 public:
  events::EventCallback Callback() {
    return [this](const events::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      types_.push_back(ev.Type);
      events_.push_back(ev);
    };
  }
  std::vector<std::string> Types() const {
    std::lock_guard<std::mutex> l(mu_);
    return types_;
  }
  std::vector<events::Event> Events() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> types_;
  std::vector<events::Event> events_;
};

}  // namespace hux::health::testing
