// The built huxd end to end: start-up of many services, log throughput of one
// chatty service, and the memory of a daemon with idle services. Each run
// uses a fresh configuration in a temporary directory and stops the daemon
// with SIGTERM afterwards.
//
//   daemon_bench --benchmark_filter=StartFifty
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hux-bench-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp/hux-bench-failed";
    mkdir((path_ + "/conf").c_str(), 0755);
    mkdir((path_ + "/conf/services.d").c_str(), 0755);
    mkdir((path_ + "/run").c_str(), 0755);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

  void Service(const std::string& name, const std::string& script) const {
    std::ofstream out(path_ + "/conf/services.d/" + name + ".yaml");
    out << "apiVersion: v1\nkind: Service\nmetadata:\n  name: " << name
        << "\nspec:\n  exec:\n    command: /bin/sh\n    args: [\"-c\", '" << script << "']\n";
  }

 private:
  std::string path_;
};

// huxd on the directory with its standard error on a pipe this side reads.
class Daemon {
 public:
  explicit Daemon(const TempDir& dir) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const std::string conf = dir.path() + "/conf", run = dir.path() + "/run";
    start_ = Clock::now();
    pid_ = hux::testing::SpawnInOwnGroup(HUX_HUXD, {HUX_HUXD, "--config", conf, "--run-dir", run},
                                         hux::testing::MergedEnv({}), &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    fd_ = err[0];
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Drain what the shutdown still writes, then collect the daemon.
      char buf[65536];
      while (read(fd_, buf, sizeof buf) > 0) {
      }
      hux::testing::CollectWithGroup(pid_);
    }
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }
  Clock::time_point start() const { return start_; }

  // Reads the daemon's log until text shows up (true) or it ends or the
  // bound passes (false), counting the occurrences of counted meanwhile when
  // asked. Everything read is dropped but a short tail, so a needle split
  // between two reads is still found (and counted once).
  bool WaitFor(const std::string& text, std::chrono::seconds bound, const std::string& counted = "",
               int64_t* count = nullptr) {
    const auto end = Clock::now() + bound;
    const size_t keep = std::max(text.size(), counted.size());
    std::string window;
    char buf[1 << 16];
    while (Clock::now() < end) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      const size_t old_size = window.size();
      window.append(buf, static_cast<size_t>(n));
      if (count != nullptr && !counted.empty()) {
        // Matches that end in the new bytes only.
        size_t from = old_size >= counted.size() ? old_size - counted.size() + 1 : 0;
        for (size_t at = window.find(counted, from); at != std::string::npos;
             at = window.find(counted, at + 1)) {
          ++*count;
        }
      }
      if (window.find(text) != std::string::npos) return true;
      if (window.size() > keep) window.erase(0, window.size() - keep);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  Clock::time_point start_;
};

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// From the daemon's exec to 50 services of notify type "none" all running.
void BM_StartFiftyServices(benchmark::State& state) {
  TempDir dir;
  char name[16];
  for (int i = 0; i < 50; ++i) {
    std::snprintf(name, sizeof name, "svc%02d", i);
    dir.Service(name, "exec sleep 1000");
  }
  for (auto _ : state) {
    Daemon d(dir);
    if (!d.WaitFor("All 50 services healthy", std::chrono::seconds(60))) {
      state.SkipWithError("the services did not all start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - d.start()).count());
  }
}
BENCHMARK(BM_StartFiftyServices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000,000 lines of 100 bytes (99 and the newline) printed by one service,
// until the daemon has handled the service's exit, which comes after the
// last line it logs. The daemon's log goes to a pipe that this side reads
// and drops. lines_logged tells how many lines made it into the log: the
// daemon drops lines while a child's output queue is full.
void BM_OneMillionLines(benchmark::State& state) {
  TempDir dir;
  dir.Service("chatty", "yes " + std::string(99, 'x') + " | head -n 1000000");
  int64_t logged = 0;
  for (auto _ : state) {
    Daemon d(dir);
    logged = 0;
    if (!d.WaitFor("service \"chatty\": process exited", std::chrono::seconds(120),
                   "[service:chatty] ", &logged)) {
      state.SkipWithError("the service's exit did not reach the log");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - d.start()).count());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
  state.SetBytesProcessed(state.iterations() * 100000000);
  state.counters["lines_logged"] = static_cast<double>(logged);
}
BENCHMARK(BM_OneMillionLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The daemon's resident memory with 20 idle services.
void BM_RssTwentyIdleServices(benchmark::State& state) {
  TempDir dir;
  char name[16];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "idle%02d", i);
    dir.Service(name, "exec sleep 1000");
  }
  long rss = -1;
  for (auto _ : state) {
    Daemon d(dir);
    if (!d.WaitFor("All 20 services healthy", std::chrono::seconds(60))) {
      state.SkipWithError("the services did not all start");
      break;
    }
    usleep(500000);  // let the start-up's transient buffers go
    rss = RssKiB(d.pid());
  }
  state.counters["rss_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_RssTwentyIdleServices)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
