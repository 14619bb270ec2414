/*
 * Drives HTTPServer through real Unix sockets in a temporary directory. The fixture supplies a
 * monitor over fake service states, which a test can change while the server runs. The tests cover
 * the answers to requests, the answer without a monitor, and what Start and Stop do to whatever
 * lies at the socket path. Error tests as true on failure, so EXPECT_FALSE around Start or Stop
 * means that it succeeded or had nothing to do.
 */
#include "health/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "health/test_fakes.h"
#include "http/listener.h"
#include "http/test_client.h"
#include "support/temp_dir.h"

namespace hux::health {
namespace {

using http::testing::TestClient;
using hux::testing::TempDir;
using testing::FakeStates;

// lstat does not follow links, so a dangling symlink counts as existing too.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

class HealthEndpointTest : public ::testing::Test {
 protected:
  // The configuration directory is the fresh temporary one, without hooks, so a check run finds
  // nothing to execute and ends healthy.
  std::shared_ptr<Monitor> NewTestMonitor() {
    MonitorConfig cfg;
    cfg.ConfigDir = dir_.path();
    cfg.StateChecker = states_;
    return NewMonitor(cfg);
  }

  TempDir dir_;
  // Built from dir_, which must therefore be declared before it.
  const std::string path_ = dir_ / "health.sock";
  std::shared_ptr<FakeStates> states_ = std::make_shared<FakeStates>();
};

TEST_F(HealthEndpointTest, Answers) {
  auto monitor = NewTestMonitor();
  HTTPServer server(monitor, path_);
  ASSERT_FALSE(server.Start(Background()));
  struct Case {
    std::string request;
    std::vector<ServiceState> services;
    int status;
    std::string body, allow;
  };
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // No check has run yet, so the stored status is "starting". The stopped service overrides it at
  // the moment of the request, without a check run.
  const Case cases[] = {
      {get, {{"web", "running"}}, 200, "{\"status\":\"starting\"}\n", ""},
      {get,
       {{"web", "stopped"}},
       503,
       "{\"reason\":\"services not running: web(stopped)\",\"status\":\"unhealthy\"}\n",
       ""},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       {},
       405,
       "{\"error\":\"Method not allowed\"}",
       "GET"},
      {"GET /health/ HTTP/1.1\r\nHost: x\r\n\r\n", {}, 404, "404 page not found\n", ""},
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", {}, 404, "404 page not found\n", ""},
  };
  TestClient c(path_);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    states_->Set(tc.services);
    ASSERT_TRUE(c.Send(tc.request));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, tc.status);
    EXPECT_EQ(a->body, tc.body);
    EXPECT_EQ(a->Header("allow"), tc.allow);
    // The 404 answers are plain text for paths that don't match, so the JSON type is not expected
    // of them.
    if (tc.status != 404) {
      EXPECT_EQ(a->Header("content-type"), "application/json");
    }
  }
  // HEAD reaches the handler too, and is not GET.
  ASSERT_TRUE(c.Send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // An answer to HEAD has no body whatever its headers say, and the reader has to be told so.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);

  // Healthy after a check run.
  states_->Set({});
  // With no failed service and no hooks, the run passes with zero hooks executed and moves the
  // stored status to "healthy".
  ASSERT_TRUE(monitor->RunOnce(Background()).first);
  auto a = c.Get("/health");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{\"status\":\"healthy\"}\n");
  EXPECT_FALSE(server.Stop(Background()));
}

TEST_F(HealthEndpointTest, WithoutAMonitorEveryRequestIs503) {
  HTTPServer server(nullptr, path_);
  ASSERT_FALSE(server.Start(Background()));
  TestClient c(path_);
  auto a = c.Get("/health");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "{\"error\":\"health monitor unavailable\"}");
}

TEST_F(HealthEndpointTest, SocketLifecycle) {
  // With the umask cleared, the 0600 seen below must come from the server and not from the test's
  // environment. The setting holds for the whole process.
  umask(0);
  // A socket file left behind by a dead daemon.
  { ASSERT_TRUE(http::ListenUnix(path_)); }
  HTTPServer server(NewTestMonitor(), path_);
  ASSERT_FALSE(server.Start(Background()));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(server.Start(Background())) << "a second Start does nothing";

  // Another endpoint on the live socket fails and leaves it alone.
  HTTPServer second(nullptr, path_);
  Error e = second.Start(Background());
  // Both layers of the wrapped error must be recognisable: the step that failed and its cause.
  EXPECT_TRUE(Is(e, ErrRemoveExistingSocket()));
  EXPECT_TRUE(Is(e, ErrHealthSocketRunning()));
  EXPECT_NE(e.Text().find("health socket already running: " + path_), std::string::npos)
      << e.Text();
  TestClient c(path_);
  EXPECT_TRUE(c.Get("/health"));

  EXPECT_FALSE(server.Stop(Background()));
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(server.Start(Background())) << "a stopped endpoint stays stopped";
  // Start reports no error here, so only the absent file shows that it did nothing.
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(server.Stop(Background()));
}

TEST_F(HealthEndpointTest, RegularFileAtThePathStays) {
  UniqueFd f(open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  HTTPServer server(nullptr, path_);
  Error e = server.Start(Background());
  EXPECT_TRUE(Is(e, ErrHealthSocketNotUnix()));
  EXPECT_EQ(e.Text(), "failed to remove existing socket: " + path_ +
                          ": health socket path is not a Unix socket: " + path_);
  EXPECT_TRUE(Exists(path_));
  // Not started, not stopped: a later Start may still succeed.
  EXPECT_FALSE(server.Stop(Background()));
  // Once the file in the way is gone the same object can start, because the Stop above found
  // nothing listening and left stopped_ unset.
  unlink(path_.c_str());
  EXPECT_FALSE(server.Start(Background()));
  EXPECT_FALSE(server.Stop(Background()));
}

}  // namespace
}  // namespace hux::health
