// The built huxd at rest: how often its threads wake while nothing happens,
// and how many threads it keeps. Two daemons, each on a fresh configuration
// in a temporary directory:
//   - 20 services of notify type "none" and one daily timer;
//   - 20 services of notify type "sd-notify" that report READY=1 once.
// Once the daemon is up (every service running, the control API answering)
// and has settled, the context switches of all its threads are counted over
// a window: voluntary_ctxt_switches + nonvoluntary_ctxt_switches of every
// /proc/PID/task/*/status. A thread that blocks and is woken costs one
// switch, so the sum is the number of wake-ups. Threads made or gone during
// the window are sampled every 100 ms, so what they did counts too.
//
// Counters: wakeups (in the window), wakeups_per_s, threads (at the end of
// the window), threads_made (tasks first seen during the window).
// HUX_BENCH_VERBOSE=1 prints each thread that woke, with its kernel wait
// channel, to standard error.
//
//   idle_bench --benchmark_filter=SdNotify
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "unix_get.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kServices = 20;
// After start-up: long enough for the timer service's idle workers (5 s) to
// leave, so that only what recurs is counted. The health monitor's first
// periodic check comes 30 s after start-up, beyond the window.
constexpr auto kSettle = 6s;
constexpr auto kWindow = 10s;

const char* Huxd() {
  const char* other = std::getenv("HUX_BENCH_HUXD");
  return other != nullptr && *other != '\0' ? other : HUX_HUXD;
}

bool Verbose() {
  const char* v = std::getenv("HUX_BENCH_VERBOSE");
  return v != nullptr && *v != '\0' && *v != '0';
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hux-idle-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp/hux-idle-failed";
    for (const char* d : {"/conf", "/conf/services.d", "/conf/timers.d", "/run"}) {
      mkdir((path_ + d).c_str(), 0755);
    }
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(path_ + "/conf/" + rel) << text;
  }
  void Service(const std::string& name, const std::string& script,
               const std::string& lifecycle = "") const {
    Write("services.d/" + name + ".yaml",
          "apiVersion: v1\nkind: Service\nmetadata:\n  name: " + name +
              "\nspec:\n  exec:\n    command: /bin/sh\n    args: [\"-c\", '" + script + "']\n" +
              lifecycle);
  }

 private:
  std::string path_;
};

// huxd on the directory, its log in a file.
class Daemon {
 public:
  explicit Daemon(const TempDir& dir) : log_(dir.path() + "/huxd.log") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string conf = dir.path() + "/conf", run = dir.path() + "/run";
    sock_ = run + "/huxd.sock";
    pid_ = hux::testing::SpawnInOwnGroup(Huxd(), {Huxd(), "--config", conf, "--run-dir", run},
                                         hux::testing::MergedEnv({}), &fa);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      hux::testing::CollectWithGroup(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }

  // Until every service runs and the control API (not the set-env API that
  // holds the socket before the services start) lists them all as running.
  bool WaitUp(std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      if (Count(Get("/api/v1/services"), "\"status\":\"running\"") == kServices) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // The answer to GET path, empty when nothing answers.
  std::string Get(const std::string& path) const { return hux::bench::UnixGet(sock_, path); }

  std::string log_, sock_;
  pid_t pid_ = -1;
};

// One thread's context switches; -1 when it is gone.
long Switches(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  if (!in) return -1;
  long sum = 0;
  bool seen = false;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0) {
        sum += std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
        seen = true;
      }
    }
  }
  return seen ? sum : -1;
}

std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> out;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

std::string Wchan(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/wchan");
  std::string w;
  std::getline(in, w);
  return w;
}

struct Window {
  long wakeups = 0;
  long threads = 0;
  long threads_made = 0;
};

// Counts the switches of every thread of pid over the window.
Window Measure(pid_t pid) {
  struct Seen {
    long first = 0;
    long last = 0;
    bool made = false;  // first seen during the window
  };
  std::map<std::string, Seen> seen;
  for (const std::string& t : Tasks(pid)) {
    const long s = Switches(pid, t);
    if (s >= 0) seen[t] = {s, s, false};
  }
  const auto end = Clock::now() + kWindow;
  std::vector<std::string> now;
  for (;;) {
    now = Tasks(pid);
    for (const std::string& t : now) {
      const long s = Switches(pid, t);
      if (s < 0) continue;
      auto [it, fresh] = seen.try_emplace(t, Seen{0, s, true});
      it->second.last = s;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(100ms);
  }
  Window w;
  w.threads = static_cast<long>(now.size());
  for (const auto& [tid, s] : seen) {
    const long n = s.last - s.first;
    w.wakeups += n;
    if (s.made) ++w.threads_made;
    if (Verbose() && n > 0) {
      std::fprintf(stderr, "  task %s: %ld switches%s, waits in %s\n", tid.c_str(), n,
                   s.made ? " (made in the window)" : "", Wchan(pid, tid).c_str());
    }
  }
  return w;
}

void Run(benchmark::State& state, const TempDir& dir) {
  Window w;
  for (auto _ : state) {
    Daemon d(dir);
    if (!d.WaitUp(60s)) {
      state.SkipWithError("the daemon did not come up with every service running");
      break;
    }
    std::this_thread::sleep_for(kSettle);
    w = Measure(d.pid());
  }
  const double secs = std::chrono::duration<double>(kWindow).count();
  state.counters["wakeups"] = static_cast<double>(w.wakeups);
  state.counters["wakeups_per_s"] = static_cast<double>(w.wakeups) / secs;
  state.counters["threads"] = static_cast<double>(w.threads);
  state.counters["threads_made"] = static_cast<double>(w.threads_made);
}

// 20 services of notify type "none" and a daily timer.
void BM_IdlePlainServicesAndDailyTimer(benchmark::State& state) {
  TempDir dir;
  char name[16];
  for (int i = 0; i < kServices; ++i) {
    std::snprintf(name, sizeof name, "plain%02d", i);
    dir.Service(name, "exec sleep 100000");
  }
  dir.Write("timers.d/daily.yaml",
            "apiVersion: v1\nkind: Timer\nmetadata:\n  name: daily\nspec:\n  schedule:\n"
            "    onCalendar: daily\n  exec:\n    command: /bin/true\n");
  Run(state, dir);
}
BENCHMARK(BM_IdlePlainServicesAndDailyTimer)->Iterations(1)->Unit(benchmark::kSecond);

// 20 services of notify type "sd-notify", each ready after one READY=1.
void BM_IdleSdNotifyServices(benchmark::State& state) {
  TempDir dir;
  char name[16];
  for (int i = 0; i < kServices; ++i) {
    std::snprintf(name, sizeof name, "notify%02d", i);
    dir.Service(name, std::string(HUX_NOTIFY_SEND) + " READY=1 && exec sleep 100000",
                "  lifecycle:\n    notifyType: sd-notify\n");
  }
  Run(state, dir);
}
BENCHMARK(BM_IdleSdNotifyServices)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
