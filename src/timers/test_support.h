// Test helpers for the timer package: local times, an event recorder, a
// polling wait and a fixture with a started process manager (and the shared
// TempDir).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "events/events.h"
#include "process/manager.h"
#include "support/temp_dir.h"

namespace hux::timers::testing {

using hux::testing::TempDir;

// The local wall-clock time of this date and time of day (mktime's rules).
inline WallTime Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// Polls pred every 5 ms until it holds or timeout passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Records every event it is handed, from any thread.
class EventLog {
 public:
  events::EventCallback Callback() {
    return [this](const events::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }

  std::vector<events::Event> All() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<events::Event> OfType(std::string_view type) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<events::Event> out;
    for (const auto& ev : events_) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
  size_t Count(std::string_view type) const { return OfType(type).size(); }
  // Waits until at least n events of this type have arrived.
  bool WaitFor(std::string_view type, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t c = 0;
      for (const auto& ev : events_) c += ev.Type == type ? 1 : 0;
      return c >= n;
    });
  }
  // The event types in arrival order.
  std::vector<std::string> Types() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) out.push_back(ev.Type);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::Event> events_;  // guarded by mu_
};

// A started process manager per test, stopped (with every child it still
// tracks) at the end. For the isolated test executable only: the manager
// reaps any child.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = process::NewManager();
    Error err = mgr_->Start(Background());
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { mgr_->Stop(Background(), std::chrono::seconds(2)); }

  std::shared_ptr<process::Manager> mgr_;
  TempDir dir_;
};

}  // namespace hux::timers::testing
