// Test fixture for the state provider: the real components of one daemon run
// in a temporary directory (nothing started unless a test starts it), a full
// provider over them, and peer identities as the API server captures them.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "authtoken/authtoken.h"
#include "daemon/state_provider.h"
#include "daemon/test_support.h"
#include "health/monitor.h"
#include "hooks/executor.h"
#include "http/peer.h"
#include "notify/socket.h"
#include "process/manager.h"
#include "services/manager.h"
#include "support/temp_dir.h"
#include "timers/scheduler.h"

namespace hux::daemon::testing {

// The request context of a connection whose identity, as the API server
// captured it at accept, is pid with this pidfd and start time.
inline Context WithIdentity(const Context& ctx, int pid, UniqueFd pidfd, uint64_t start_time) {
  auto id = std::make_shared<http::PeerIdentity>();
  id->pid = pid;
  id->pidfd = std::move(pidfd);
  id->start_time = start_time;
  return WithValue(ctx, std::string(http::kPeerIdentityKey),
                   std::shared_ptr<const http::PeerIdentity>(std::move(id)));
}

inline UniqueFd PidfdOf(int pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)));
}

// The request context of a connection from pid, its pidfd and start time
// taken now; start_shift moves the recorded start time, as if another
// process had held the PID at accept.
inline Context WithPeer(const Context& ctx, int pid, int64_t start_shift = 0) {
  Result<uint64_t> start = http::ProcStartTime(pid);
  EXPECT_TRUE(start.ok()) << start.error().Text();
  return WithIdentity(ctx, pid, PidfdOf(pid), start.ok() ? *start + start_shift : 0);
}

// Polls pred every 10 ms until it holds or 10 s have passed.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_ = process::NewManager();
    registry_ = authtoken::NewRegistry();
    hooks::ExecutorConfig ec;
    ec.ConfigDir = dir_.path();
    ec.ProcessMgr = pm_;
    ec.Registry = registry_;
    auto ex = hooks::NewExecutor(ec);
    ASSERT_TRUE(ex.ok()) << ex.error().Text();
    executor_ = *ex;
    auto svc = services::NewManager(Background(), dir_.path(), executor_->GetEnvMaps(), nullptr,
                                    pm_, registry_);
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    services_ = *svc;
    auto sched = timers::NewScheduler(Background(), {}, pm_, registry_);
    ASSERT_TRUE(sched.ok()) << sched.error().Text();
    timers_ = std::move(*sched);
    health::MonitorConfig mc;
    mc.ConfigDir = dir_.path();
    mc.HookExecutor = executor_;
    mc.StateChecker = newStateChecker(services_, timers_);
    monitor_ = health::NewMonitor(mc);
    socket_ = notify::NewSocket(dir_.path(), {});
  }

  void TearDown() override {
    if (timers_) timers_->Stop(Background());
    if (monitor_) monitor_->Stop();
    if (services_) services_->StopAll(Background(), {}, true);
  }

  StateProviderConfig FullConfig() {
    StateProviderConfig c;
    c.ServiceManager = services_;
    c.TimerScheduler = timers_;
    c.HookExecutor = executor_;
    c.HealthMonitor = monitor_;
    c.NotifySocket = socket_;
    c.StartTime = std::chrono::system_clock::now();
    c.EventCallback = events_.Callback();
    c.ProcessMgr = pm_;
    c.Registry = registry_;
    return c;
  }
  // The reduced provider of the pre-service hooks.
  StateProviderConfig ReducedConfig() {
    StateProviderConfig c = FullConfig();
    c.ServiceManager = nullptr;
    c.TimerScheduler = nullptr;
    c.HealthMonitor = nullptr;
    return c;
  }
  std::shared_ptr<stateProviderImpl> Make(StateProviderConfig c) {
    return newStateProvider(ctx_, std::move(c));
  }

  void AddService(const std::string& name, const std::string& command,
                  std::vector<std::string> args = {}) {
    auto c = std::make_shared<config::ServiceConfig>();
    c->Name = name;
    c->Command = command;
    c->Args = std::move(args);
    services_->RegisterService(c);
  }

  hux::testing::TempDir dir_{"hux-provider"};
  std::shared_ptr<quillet::StringWriter> log_ = std::make_shared<quillet::StringWriter>();
  Context ctx_ = TextLogContext(log_);
  EventLines events_;
  std::shared_ptr<process::Manager> pm_;
  std::shared_ptr<authtoken::Registry> registry_;
  std::shared_ptr<hooks::Executor> executor_;
  std::shared_ptr<services::Manager> services_;
  std::shared_ptr<timers::Scheduler> timers_;
  std::shared_ptr<health::Monitor> monitor_;
  std::shared_ptr<notify::Socket> socket_;
};

}  // namespace hux::daemon::testing
