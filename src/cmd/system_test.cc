/*
 * Runs the system commands through Huxctl against a fake HTTP server and checks the output, the
 * error and the requests sent. The fixture points both socket variables into a temporary directory
 * before each test, and a test decides which endpoint exists by starting a server on one of the
 * paths. Tables of canned answers then drive the commands through their success and failure paths.
 */
#include "cmd/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cmd/errors.h"
#include "cmd/huxctl_for_test.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

using hux::testing::FakeHTTPServer;

// Gives each test its own pair of socket paths, so a command does not reach a daemon at the
// default ones. The fixture itself starts no server there.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HUX_SOCKET", Sock().c_str(), 1);
    setenv("HUX_HEALTH_SOCKET", HealthSock().c_str(), 1);
  }
  void TearDown() override {
    // The variables belong to the whole process, so they are removed before dir_ and the paths in
    // it go away.
    unsetenv("HUX_SOCKET");
    unsetenv("HUX_HEALTH_SOCKET");
  }
  std::string Sock() const { return dir_ / "huxd.sock"; }
  std::string HealthSock() const { return dir_ / "huxd-health.sock"; }
  hux::testing::TempDir dir_;
};

TEST_F(SystemTest, Health) {
  // Only the health socket is served, so a health command that used the control socket would fail
  // to connect.
  FakeHTTPServer server(HealthSock());
  struct Case {
    int http;
    std::string body;
    bool tty;
    bool healthy;
    std::string out, err;
  };
  const Case cases[] = {
      {200, R"({"status":"healthy"})", false, true, "Status: healthy\n", ""},
      {200, R"({"status":"healthy"})", true, true, "Status: \33[1;32mhealthy\33[0m\n", ""},
      {200, R"({"status":"starting"})", false, false, "Status: starting\n", ""},
      // The status word alone is coloured, and so is the warning's label.
      {503, R"j({"status":"unhealthy","reason":"services not running: web(stopped)"})j", true,
       false, "Status: \33[1;31munhealthy\33[0m\n",
       "\33[1;33m[WARNING]\33[0m Reason: services not running: web(stopped)\n"},
      // Both the word and the HTTP status must say healthy.
      {500, R"({"status":"healthy"})", false, false, "Status: healthy\n", ""},
  };
  for (const Case& c : cases) {
    server.Respond(c.http, c.body);
    Outcome o = Huxctl({"health"}, c.tty);
    EXPECT_EQ(o.out, c.out) << c.body;
    EXPECT_EQ(o.err_out, c.err) << c.body;
    if (c.healthy) {
      EXPECT_FALSE(o.err) << o.err.Text();
    } else {
      EXPECT_TRUE(Is(o.err, ErrUnhealthy())) << o.err.Text();
    }
  }
  EXPECT_EQ(server.Requests().back().method + " " + server.Requests().back().target, "GET /health");

  // The bare word healthy is not valid JSON, so this is a parse failure although the HTTP status
  // is 200, and it must stay distinct from ErrUnhealthy.
  server.Respond(200, "healthy");
  Outcome o = Huxctl({"health"});
  EXPECT_TRUE(o.err.Text().starts_with("failed to parse response: ")) << o.err.Text();
  EXPECT_FALSE(Is(o.err, ErrUnhealthy()));
}

TEST_F(SystemTest, HealthWithoutEndpoint) {
  Outcome o = Huxctl({"health"});
  EXPECT_TRUE(o.err.Text().starts_with("health check: failed to connect to " + HealthSock() + ": "))
      << o.err.Text();
  EXPECT_FALSE(Is(o.err, ErrUnhealthy()));
  EXPECT_EQ(o.out, "");
}

TEST_F(SystemTest, ShutdownAndHealthcheckTrigger) {
  FakeHTTPServer server(Sock());
  struct Case {
    std::string command, answer, out;
  };
  const Case cases[] = {
      // The answer to the shutdown is not read.
      {"system-shutdown", "not even json", "[INFO] Shutdown initiated\n"},
      {"trigger-healthcheck", R"({"triggered":true,"hooks_count":2})",
       "[OK] Healthcheck triggered (2 hooks)\n"},
      {"trigger-healthcheck", R"({"triggered":false,"hooks_count":0})", ""},
  };
  for (const Case& c : cases) {
    server.Respond(200, c.answer);
    // The extra words check that both commands accept and ignore surplus arguments.
    Outcome o = Huxctl({c.command, "extra", "words"});
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.out, c.out);
  }
  auto reqs = server.Requests();
  // Stops the test on a wrong count, because the lines below index reqs.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /api/v1/system/shutdown");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /api/v1/health/check");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  struct Failure {
    std::string command, answer, want;
  };
  // In order: an error member in the body becomes the message, a body without one gives the status
  // number, and a string where hooks_count needs a number fails the decoding.
  const Failure failures[] = {
      {"system-shutdown", FakeHTTPServer::Response(500, R"({"error":"Shutdown unavailable"})"),
       "shutdown request failed: API error: Shutdown unavailable"},
      {"trigger-healthcheck", FakeHTTPServer::Response(503, "{}"),
       "trigger healthcheck request failed: request failed with status 503"},
      {"trigger-healthcheck", FakeHTTPServer::Response(200, R"({"hooks_count":"2"})"),
       "failed to parse response: "},
  };
  for (const Failure& f : failures) {
    server.RespondRaw(f.answer);
    Outcome o = Huxctl({f.command});
    EXPECT_TRUE(o.err.Text().starts_with(f.want)) << o.err.Text();
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace hux::cmd
