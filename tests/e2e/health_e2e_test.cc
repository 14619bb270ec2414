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

TEST(HealthE2ETest, CurlOverTheUnixSocket) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  struct Case {
    std::string state;
    std::string out;  // body, then the status code curl prints
  };
  const Case cases[] = {
      {"starting", "{\"status\":\"starting\"}\n200"},
      {"healthy", "{\"status\":\"healthy\"}\n200"},
      {"stopped",
       "{\"reason\":\"services not running: web(stopped)\",\"status\":\"unhealthy\"}\n503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir dir;
    const std::string sock = dir / "health.sock";
    HealthServe serve(sock, c.state);
    ASSERT_TRUE(serve.ready());
    RunResult r = RunProgram(
        {.path = "/usr/bin/curl",
         .args = {"-sS", "--unix-socket", sock, "-w", "%{http_code}", "http://localhost/health"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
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

}  // namespace
}  // namespace hux::e2e
