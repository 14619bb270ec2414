// Control API requests: the service list of 50 services answered through the
// router in process (routing, provider copy, JSON), and a set-env request
// over the Unix socket on a new connection each time, as the control client
// makes them (accept, peer identity, parse, answer, close), and the peer
// identity alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "api/server.h"
#include "api/test_fakes.h"
#include "http/listener.h"
#include "http/peer.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<hux::api::testing::FakeProvider> Provider() {
  auto p = std::make_shared<hux::api::testing::FakeProvider>();
  for (int i = 0; i < 50; ++i) {
    p->services.push_back({"service-" + std::to_string(i),
                           "running",
                           1000 + i,
                           65250ms,
                           i % 3,
                           {},
                           {},
                           "none",
                           std::nullopt});
  }
  return p;
}

void BM_ServiceListInProcess(benchmark::State& state) {
  auto server = hux::api::NewServer("/nonexistent/huxd.sock", Provider());
  for (auto _ : state) {
    hux::http::Request req;
    req.method = "GET";
    req.target = "/api/v1/services";
    req.ctx = hux::Background();
    hux::http::Response resp;
    server->ServeHTTP(req, resp);
    benchmark::DoNotOptimize(resp.body.data());
    if (resp.status != 200) state.SkipWithError("not 200");
  }
}
BENCHMARK(BM_ServiceListInProcess);

void BM_SetEnvNewConnection(benchmark::State& state) {
  char tmpl[] = "/tmp/hux-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/huxd.sock";
  auto server = hux::api::NewServer(path, Provider());
  if (server->Start(hux::Background())) {
    state.SkipWithError("start failed");
    return;
  }
  const std::string body = R"({"type":"hook","name":"A","value":"1"})";
  const std::string req =
      "POST /api/v1/internal/set-env HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    auto fd = hux::http::DialUnix(hux::Background(), path, 5s);
    if (!fd || send(fd->Get(), req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      state.SkipWithError("request failed");
      break;
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd->Get(), buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    if (answer.compare(9, 3, "200") != 0) {
      state.SkipWithError("not 200");
      break;
    }
  }
  (void)server->Stop(hux::Background());
  rmdir(dir.c_str());
}
BENCHMARK(BM_SetEnvNewConnection)->UseRealTime();

// The per-connection cost of taking the peer's identity at accept.
void BM_CapturePeerIdentity(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  hux::UniqueFd a(sv[0]), b(sv[1]);
  for (auto _ : state) {
    auto id = hux::http::CapturePeerIdentity(a.Get());
    if (id->start_time == 0) state.SkipWithError("no start time");
    benchmark::DoNotOptimize(id.get());
  }
}
BENCHMARK(BM_CapturePeerIdentity);

}  // namespace
