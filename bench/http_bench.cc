// GET /health against the health endpoint over its Unix socket: one
// keep-alive connection, and 16 connections at once, while 500 idle
// keep-alive connections are held open. Each iteration sends a fixed number
// of requests; the run reports requests per second ("req_per_s") and the
// 99th percentile of the request latency ("p99_us") over all iterations.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/unique_fd.h"
#include "health/http.h"
#include "health/monitor.h"
#include "http/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

class AllRunning : public hux::health::StateChecker {
 public:
  std::vector<hux::health::ServiceState> GetServiceStates() override {
    return {{"web", "running"}, {"db", "running"}};
  }
  std::vector<hux::health::TimerState> GetTimerStates() override { return {{"t", "active"}}; }
};

// A minimal keep-alive client: one request, then the answer read to the end
// of its Content-Length body.
class Conn {
 public:
  explicit Conn(const std::string& path) {
    auto fd = hux::http::DialUnix(hux::Background(), path, std::chrono::seconds(5));
    if (fd) fd_ = std::move(*fd);
  }
  bool ok() const { return fd_.Valid(); }
  bool Get() {
    static const std::string kReq = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (send(fd_.Get(), kReq.data(), kReq.size(), MSG_NOSIGNAL) != ssize_t(kReq.size())) {
      return false;
    }
    buf_.clear();
    for (;;) {
      char tmp[4096];
      const ssize_t n = recv(fd_.Get(), tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, size_t(n));
      const size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t cl = buf_.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      const size_t len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
      if (buf_.size() >= end + 4 + len) return buf_.compare(9, 3, "200") == 0;
    }
  }

 private:
  hux::UniqueFd fd_;
  std::string buf_;
};

struct Env {
  Env() {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &rl);
    char tmpl[] = "/tmp/hux-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/health.sock";
    hux::health::MonitorConfig cfg;
    cfg.ConfigDir = dir;
    cfg.StateChecker = std::make_shared<AllRunning>();
    monitor = hux::health::NewMonitor(cfg);
    monitor->RunOnce(hux::Background());
    server = hux::health::NewHTTPServer(monitor, path);
    if (hux::Error e = server->Start(hux::Background())) std::abort();
    for (int i = 0; i < 500; ++i) {
      idle.push_back(std::make_unique<Conn>(path));
      if (!idle.back()->ok() || !idle.back()->Get()) std::abort();
    }
  }
  ~Env() {
    idle.clear();
    server->Stop(hux::Background());
    rmdir(dir.c_str());
  }
  std::string dir, path;
  std::shared_ptr<hux::health::Monitor> monitor;
  std::unique_ptr<hux::health::HTTPServer> server;
  std::vector<std::unique_ptr<Conn>> idle;  // keep-alive, waiting for a next request
};

Env& GetEnv() {
  static Env* env = new Env;  // lives to the end of the process
  return *env;
}

void BM_HealthGet(benchmark::State& state) {
  Env& env = GetEnv();
  const int conns = static_cast<int>(state.range(0));
  const int per_conn = static_cast<int>(40000 / conns);
  // Over every iteration: the rate of all requests, the p99 of all latencies.
  std::vector<int64_t> all;
  double total_secs = 0;
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> lat(conns);
    std::vector<std::jthread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        Conn conn(env.path);
        lat[c].reserve(per_conn);
        for (int i = 0; i < per_conn; ++i) {
          const auto t0 = Clock::now();
          if (!conn.Get()) std::abort();
          lat[c].push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        }
      });
    }
    threads.clear();
    total_secs += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = static_cast<double>(all.size()) / total_secs;
  state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  state.counters["idle_conns"] = static_cast<double>(env.idle.size());
}
BENCHMARK(BM_HealthGet)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
