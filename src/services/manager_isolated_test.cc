#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/chan.h"
#include "services/manager.h"

namespace hux::services {
namespace {

using namespace std::chrono_literals;

// GetServiceByPID is the syslog receiver's way to name a sender: only the
// live process that the process manager started for a service counts, not
// its children and not a process of another kind that carries the name.
TEST(ServiceManagerIsolatedTest, GetServiceByPIDNamesOnlyAServicesOwnProcess) {
  auto pm = process::NewManager();
  ASSERT_FALSE(pm->Start(Background()));
  auto m = NewManager(Background(), "/run", nullptr, nullptr, pm, nullptr);
  ASSERT_TRUE(m.ok()) << m.error().Text();

  auto lines = MakeChan<std::string>(4);
  process::SpawnConfig svc;
  svc.ID = "service:web";
  svc.Kind = process::kKindService;
  svc.Name = "web";
  svc.Command = "/bin/sh";
  svc.Args = {"-c", "sleep 30 & echo $!; wait"};
  svc.CaptureOutput = true;
  svc.OutputHandler = [lines](const process::Process&, std::string_view, std::string_view line) {
    lines->TrySend(std::string(line));
  };
  auto service = pm->Spawn(Background(), svc);
  ASSERT_TRUE(service.ok()) << service.error().Text();

  process::SpawnConfig tim;
  tim.ID = "timer:web:run-1";
  tim.Kind = process::kKindTimer;
  tim.Name = "web";
  tim.Command = "/bin/sleep";
  tim.Args = {"30"};
  auto timer = pm->Spawn(Background(), tim);
  ASSERT_TRUE(timer.ok()) << timer.error().Text();

  auto child_line = lines->RecvFor(10s);
  ASSERT_TRUE(child_line.has_value());
  int grandchild = std::stoi(*child_line);

  EXPECT_EQ((*m)->GetServiceByPID((*service)->PID()), "web");
  EXPECT_EQ((*m)->GetServiceByPID((*timer)->PID()), "");
  EXPECT_EQ((*m)->GetServiceByPID(grandchild), "");
  EXPECT_EQ((*m)->GetServiceByPID(0), "");

  EXPECT_FALSE(pm->Stop(Background(), 2s));
  EXPECT_EQ((*m)->GetServiceByPID((*service)->PID()), "");
}

}  // namespace
}  // namespace hux::services
