// The health endpoint as a client sees it: curl over the Unix socket against
// health_serve, a program that serves the endpoint with a fixed state.
#include <gtest/gtest.h>

#include "process.h"

namespace hux::e2e {
namespace {

// health_serve running in the background until its standard input closes.
class HealthServe {
 public:
  HealthServe(const std::string& socket, const std::string& state) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = HUX_HEALTH_SERVE;
    std::vector<std::string> args = {path, socket, state};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // Wait (bounded) for "ready".
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    char buf[64];
    while (got.find("ready\n") == std::string::npos && poll(&p, 1, 10000) == 1) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    ready_ = got.find("ready\n") != std::string::npos;
  }
  ~HealthServe() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    int status;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

bool HaveCurl() { return access("/usr/bin/curl", X_OK) == 0; }

TEST(HealthE2ETest, CurlAndHuxctlOverTheUnixSocket) {
  const bool curl = HaveCurl(), huxctl = !std::string(HUX_HUXD).empty();
  if (!curl && !huxctl) GTEST_SKIP() << "neither curl nor huxd is there";
  struct Case {
    std::string state;
    std::string out;  // body, then the status code curl prints
    // What huxctl health prints and its exit status. Not yet healthy is not
    // healthy, though the endpoint answers 200.
    int status;
    std::string ctl_out, ctl_err;
  };
  const Case cases[] = {
      {"starting", "{\"status\":\"starting\"}\n200", 1, "Status: starting\n", ""},
      {"healthy", "{\"status\":\"healthy\"}\n200", 0, "Status: healthy\n", ""},
      {"stopped",
       "{\"reason\":\"services not running: web(stopped)\",\"status\":\"unhealthy\"}\n503", 1,
       "Status: unhealthy\n", "[WARNING] Reason: services not running: web(stopped)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir dir;
    const std::string sock = dir / "health.sock";
    HealthServe serve(sock, c.state);
    ASSERT_TRUE(serve.ready());
    if (curl) {
      RunResult r = RunProgram({.path = "/usr/bin/curl",
                                .args = {"-sS", "--unix-socket", sock, "-w", "%{http_code}",
                                         "http://localhost/health"}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
    }
    if (huxctl) {
      RunResult r =
          RunProgram({.argv0 = "huxctl", .args = {"health"}, .env = {{"HUX_HEALTH_SOCKET", sock}}});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.ctl_out);
      EXPECT_EQ(r.err, c.ctl_err);
    }
  }
  if (!curl) return;
  // The method check, as curl sends it.
  TempDir dir;
  HealthServe serve(dir / "health.sock", "healthy");
  ASSERT_TRUE(serve.ready());
  RunResult r = RunProgram({.path = "/usr/bin/curl",
                            .args = {"-sS", "--unix-socket", dir / "health.sock", "-X", "POST",
                                     "-D", "-", "http://localhost/health"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("405"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Allow: GET"), std::string::npos) << r.out;
}

// huxctl health without an endpoint: the error line with the default socket
// path, built from a runtime directory with a trailing slash.
TEST(HealthE2ETest, HuxctlHealthWithoutEndpoint) {
  if (std::string(HUX_HUXD).empty()) GTEST_SKIP() << "huxd is not built";
  TempDir dir;
  RunResult r = RunProgram({.argv0 = "huxctl",
                            .args = {"health"},
                            .env = {{"HUX_HEALTH_SOCKET", ""}, {"HUX_RUN_DIR", dir.path() + "/"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("[ERROR] health check: failed to connect to " + dir.path() +
                                "/huxd-health.sock: "))
      << r.err;
}

}  // namespace
}  // namespace hux::e2e
