// The server on a real socket: lifecycle, socket handling, peer identity,
// and curl as a client.
#include "api/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/test_fakes.h"
#include "base/signal.h"
#include "http/listener.h"
#include "http/peer.h"
#include "http/test_client.h"
#include "quillet/logger.h"
#include "support/temp_dir.h"

namespace hux::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;

// lstat does not follow links, so a dangling symlink counts as existing. Any lstat failure counts
// as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each test gets its own directory and a socket path two levels below it that do not exist yet, so
// Start has to make them. dir_ must be declared before path_, which is built from it. The fake is
// shared with the server, so a test can set its hooks and read what it recorded.
class ServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Make(std::vector<Option> opts = {}) {
    return NewServer(path_, fake_, std::move(opts));
  }

  hux::testing::TempDir dir_{"hux-api"};
  const std::string path_ = dir_ / "run/sub/huxd.sock";
  std::shared_ptr<FakeProvider> fake_ = std::make_shared<FakeProvider>();
};

TEST_F(ServerTest, StartServesStopRemovesAndStartsAgain) {
  auto s = Make();
  // An Error is true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around Start and
  // Stop mean success.
  EXPECT_FALSE(s->Stop(Background()));  // not running: nothing to do
  ASSERT_FALSE(s->Start(Background()));
  EXPECT_TRUE(s->Running());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir_ / "run/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  Error again = s->Start(Background());
  EXPECT_TRUE(Is(again, ErrServerAlreadyRunning()));
  // The text has no "remove stale API socket" prefix: the running_ check answers before the socket
  // path is probed, so the live socket is not touched.
  EXPECT_EQ(again.Text(), "server already running");
  EXPECT_TRUE(s->Running());

  {
    http::testing::TestClient c(path_);
    auto a = c.Get("/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"status\":\"starting\"}\n");
  }
  ASSERT_FALSE(s->Stop(Background()));
  EXPECT_FALSE(s->Running());
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(s->Stop(Background()));

  ASSERT_FALSE(s->Start(Background()));
  // Stop still succeeds, because RemoveFile accepts ENOENT.
  ASSERT_EQ(unlink(path_.c_str()), 0);  // someone else removed it
  EXPECT_FALSE(s->Stop(Background()));
}

TEST_F(ServerTest, ExistingPathIsProbed) {
  // ListenUnix binds in a directory that must already exist; here Start has not made it yet.
  dir_.Mkdir("run/sub");
  {
    // A socket file nobody listens on any more: removed, and the start goes on.
    Result<UniqueFd> dead = http::ListenUnix(path_);
    // Leaving the block closes the descriptor but not the name: the file of a bound Unix socket
    // stays until it is unlinked.
    ASSERT_TRUE(dead);
  }
  ASSERT_TRUE(Exists(path_));
  auto s = Make();
  ASSERT_FALSE(s->Start(Background()));
  ASSERT_FALSE(s->Stop(Background()));

  {
    // A socket that answers: another instance runs.
    Result<UniqueFd> live = http::ListenUnix(path_);
    // Nothing accepts on this listener. The kernel completes a connection into the backlog of a
    // listening socket, which is enough for it to count as live.
    ASSERT_TRUE(live);
    Error e = s->Start(Background());
    EXPECT_EQ(e.Text(), "remove stale API socket: server already running: " + path_);
    // Identity survives both the added path and the outer prefix.
    EXPECT_TRUE(Is(e, ErrServerAlreadyRunning()));
    EXPECT_FALSE(s->Running());
    EXPECT_TRUE(Exists(path_));
    unlink(path_.c_str());
  }

  dir_.Write("run/sub/huxd.sock", "not a socket");
  Error e = s->Start(Background());
  EXPECT_EQ(e.Text(), "remove stale API socket: API socket path is not a Unix socket: " + path_);
  EXPECT_TRUE(Is(e, ErrSocketNotUnix()));
  EXPECT_TRUE(Exists(path_));  // the file stays
}

TEST_F(ServerTest, FailedPermissionsCloseAndRemoveTheSocket) {
  std::string seen;
  // Start calls the setter on the calling thread, so seen needs no lock.
  auto s = Make({WithChmod([&](const std::string& p, mode_t mode) {
    seen = p + (mode == 0600 ? " 600" : " other");
    return NewError("chmod refused");
  })});
  Error e = s->Start(Background());
  // No second error is joined to the cause, so closing the listener and removing the file both
  // succeeded.
  EXPECT_EQ(e.Text(), "failed to set socket permissions: chmod refused");
  EXPECT_EQ(seen, path_ + " 600");
  EXPECT_FALSE(s->Running());
  EXPECT_FALSE(Exists(path_));
}

TEST_F(ServerTest, StopWaitsForRequestsUntilItsContextEnds) {
  Signal entered, release;
  // Runs on a handler thread. entered tells the test that the request is in progress, and release
  // keeps it there, for at most 30 s.
  fake_->on_set_env = [&](const Context&) {
    entered.Fire();
    release.WaitFor(30s);
  };
  auto s = Make();
  ASSERT_FALSE(s->Start(Background()));
  http::testing::TestClient c(path_);
  const std::string body = R"({"type":"hook","name":"A","value":"1"})";
  ASSERT_TRUE(c.Send("POST /api/v1/internal/set-env HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(entered.WaitFor(10s));

  // The context is cancelled before Stop sees it, so the outcome does not depend on timing: a
  // request is in progress and there is no time to wait for it.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error e = s->Stop(ctx);
  EXPECT_EQ(e.Text(), "failed to shutdown HTTP server: context canceled");
  EXPECT_TRUE(s->Running());
  EXPECT_TRUE(Exists(path_));

  release.Fire();
  // The failed Stop did not cut the connection: the request still gets its normal answer once the
  // handler is let go.
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_FALSE(s->Stop(Background()));
  EXPECT_FALSE(Exists(path_));
}

TEST_F(ServerTest, BlockedControlRequestsNeitherHoldUpReadsNorOutliveTheirDeadline) {
  // Stops of a service that ignores SIGTERM, whose stop time-out is longer
  // than the request deadline, and that do not even heed their context.
  Signal release;
  // Atomic because handlers on several threads may count at once.
  std::atomic<int> entered{0};
  fake_->on_action = [&](const Context&) {
    entered++;
    release.WaitFor(60s);
    return Error();
  };
  struct Release {
    Signal& s;
    ~Release() { s.Fire(); }
  } release_at_end{release};
  auto s = Make({WithRequestTimeout(1s)});
  // The writer travels in Start's context, whose values the server keeps for its own logging, so
  // the deadline messages end up here.
  auto log = quillet::NewStringWriter();
  ASSERT_FALSE(s->Start(quillet::ContextWithOutput(Background(), log)));
  constexpr int kStops = 64;
  std::vector<std::unique_ptr<http::testing::TestClient>> stops;
  for (int i = 0; i < kStops; ++i) {
    stops.push_back(std::make_unique<http::testing::TestClient>(path_));
    ASSERT_TRUE(stops.back()->Send("POST /api/v1/services/web/stop HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Waits up to 2000 times 5 ms, 10 s in all, for the first stop to reach its handler; the read
  // below then runs against a control operation that is truly blocked.
  for (int i = 0; i < 2000 && entered == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(entered, 0);

  http::testing::TestClient reader(path_);
  auto list = reader.Get("/api/v1/services");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  // Every stop, running or still waiting for a thread, is answered at its
  // deadline, as a handler answers a stop whose context ended.
  for (auto& c : stops) {
    // release has not fired, and the handlers wait up to 60 s, so an answer after 1 s cannot come
    // from a stop that finished.
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->body, "{\"error\":\"Internal server error\",\"code\":500}\n");
  }
  EXPECT_NE(log->Text().find("request POST \"/api/v1/services/web/stop\" not answered within 1s "
                             "[error=context deadline exceeded]"),
            std::string::npos)
      << log->Text().substr(0, 2000);
  // Must come before Stop: the background context sets no limit, so a graceful stop could wait for
  // the blocked handlers.
  release.Fire();
  EXPECT_FALSE(s->Stop(Background()));
}

TEST_F(ServerTest, ConnectionsCarryThePeerIdentity) {
  // Written on the handler's thread, read here once the answer came.
  std::mutex mu;
  struct Seen {
    // Starts at -1, not 0, because 0 is what a context without a peer gives; a hook that did not
    // run stays distinguishable.
    int pid = -1;
    int identity_pid = -1;
    bool pidfd_alive = false;
    uint64_t start_time = 0;
  } seen;
  fake_->on_set_env = [&](const Context& ctx) {
    std::lock_guard<std::mutex> l(mu);
    seen.pid = http::PeerPID(ctx);
    // The identity is reached through the request's context, so its values are copied out while
    // the handler runs.
    if (const http::PeerIdentity* id = http::PeerIdentityOf(ctx)) {
      seen.identity_pid = id->pid;
      seen.pidfd_alive = http::PidfdAlive(id->pidfd.Get());
      seen.start_time = id->start_time;
    }
  };
  auto s = NewHookServer(path_, fake_);
  ASSERT_FALSE(s->Start(Background()));
  http::testing::TestClient c(path_);
  const std::string body = R"({"type":"hook","name":"A","value":"1"})";
  ASSERT_TRUE(c.Send("POST /api/v1/internal/set-env HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_FALSE(s->Stop(Background()));
  // Client and server are the same process here, so the expected peer is this process itself.
  Result<uint64_t> mine = http::ProcStartTime(getpid());
  ASSERT_TRUE(mine) << mine.error().Text();
  // mu guards seen and the fake's own mutex guards last_peer_pid, so both are needed for the
  // checks below.
  std::lock_guard<std::mutex> l(mu), lf(fake_->mu);
  EXPECT_EQ(seen.pid, getpid());
  EXPECT_EQ(fake_->last_peer_pid, getpid());
  EXPECT_EQ(seen.identity_pid, getpid());
  EXPECT_TRUE(seen.pidfd_alive);
  EXPECT_EQ(seen.start_time, *mine);
}

TEST(PeerIdentity, PidfdTellsWhenThePeerHasExited) {
  hux::testing::TempDir dir("hux-peer");
  const std::string path = dir / "p.sock";
  Result<UniqueFd> listener = http::ListenUnix(path);
  ASSERT_TRUE(listener);
  int go[2];
  // The pipe controls the child's lifetime: nothing is written to it, and the child's read ends
  // when the last write end is closed.
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  UniqueFd go_r(go[0]), go_w(go[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    go_w.Reset();  // so that the parent's close ends the read
    Result<UniqueFd> c = http::DialUnix(Background(), path, 5s);
    char b;
    if (c) (void)!read(go_r.Get(), &b, 1);
    // _exit skips destructors and exit handlers, so the child does not clean up the temporary
    // directory or the test framework's state that it shares with the parent. Status 1 reports a
    // failed dial.
    _exit(c ? 0 : 1);
  }
  go_r.Reset();
  pollfd p{listener->Get(), POLLIN, 0};
  // Bounds the wait to 10 s, so a child that fails to connect fails the test instead of hanging it
  // in accept4.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  UniqueFd conn(accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  // The child is still blocked in its read, so it is alive while its identity is taken.
  std::shared_ptr<const http::PeerIdentity> id = http::CapturePeerIdentity(conn.Get());
  EXPECT_EQ(id->pid, child);
  EXPECT_TRUE(http::PidfdAlive(id->pidfd.Get()));
  Result<uint64_t> start = http::ProcStartTime(child);
  ASSERT_TRUE(start);
  EXPECT_EQ(id->start_time, *start);

  go_w.Reset();  // the child exits
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has been reaped, so its PID may be reused, but the pidfd still refers to the process
  // that exited.
  EXPECT_FALSE(http::PidfdAlive(id->pidfd.Get()));
}

// curl as a client, over several routes.
TEST_F(ServerTest, CurlOverTheUnixSocket) {
  if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  fake_->services = {{"web", "running", 42, 90s, 0, {}, {}, "none", std::nullopt}};
  auto s = Make();
  s->RegisterCITRoutes();
  ASSERT_FALSE(s->Start(Background()));
  auto curl = [&](const std::string& args) {
    // The -w format adds a newline, the status and the content type after the body. A JSON body
    // ends with a newline of its own, hence the "\n\n200" in the expected texts.
    const std::string cmd = "curl -s --max-time 10 --unix-socket " + path_ +
                            " -w '\\n%{http_code} %{content_type}' " + args + " 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "re");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
  };
  // The 90 s set in the fake come out as "1m30s".
  EXPECT_EQ(curl("http://x/api/v1/services"),
            R"({"services":[{"name":"web","status":"running","pid":42,"uptime":"1m30s",)"
            R"("restarts":0}]})"
            "\n\n200 application/json");
  EXPECT_EQ(curl("-X POST http://x/api/v1/services/web/start"),
            R"({"success":true,"message":"Service web started"})"
            "\n\n200 application/json");
  EXPECT_EQ(
      curl("-X POST -H 'Content-Type: application/json' -d '{\"type\":\"env\"}' "
           "http://x/api/v1/internal/set-env"),
      R"({"error":"Invalid env type","code":400,"details":"type must be 'hook' or 'service'"})"
      "\n\n400 application/json");
  // A JSON 500 rather than a plain-text 404 shows that RegisterCITRoutes added the route.
  EXPECT_EQ(curl("http://x/api/v1/internal/tests/summary"),
            R"({"error":"Internal server error","code":500})"
            "\n\n500 application/json");
  const std::string missing = curl("http://x/api/v1/nothing");
  EXPECT_TRUE(missing.ends_with("404 text/plain; charset=utf-8")) << missing;
  // The path is known but has no PUT route, so the router answers 405 rather than 404.
  const std::string put = curl("-X PUT http://x/api/v1/services");
  EXPECT_TRUE(put.ends_with("405 text/plain; charset=utf-8")) << put;
  ASSERT_FALSE(s->Stop(Background()));
}

}  // namespace
}  // namespace hux::api
