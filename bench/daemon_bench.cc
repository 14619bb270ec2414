// The built huxd end to end: start-up of many services (until the last is
// running, and until the control API answers), log throughput of one chatty
// service, the memory of a daemon with idle services, and huxctl's
// list-services --live as a whole process against it. Each run
// uses a fresh configuration in a temporary directory and stops the daemon
// with SIGTERM afterwards.
//
//   daemon_bench --benchmark_filter=StartFifty
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/child.h"
#include "unix_get.h"

namespace {

using Clock = std::chrono::steady_clock;

// The daemon under test: the one built with the benchmark, or the binary
// named by HUX_BENCH_HUXD, so that two builds can be compared in turns on
// the same machine state.
const char* Huxd() {
  const char* other = std::getenv("HUX_BENCH_HUXD");
  return other != nullptr && *other != '\0' ? other : HUX_HUXD;
}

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
  // A service that runs command with one argument, no shell between.
  void Plain(const std::string& name, const std::string& command, const std::string& arg) const {
    std::ofstream out(path_ + "/conf/services.d/" + name + ".yaml");
    out << "apiVersion: v1\nkind: Service\nmetadata:\n  name: " << name
        << "\nspec:\n  exec:\n    command: " << command << "\n    args: [\"" << arg << "\"]\n";
  }

 private:
  std::string path_;
};

// huxd on the directory with its standard error on a pipe this side reads,
// or, given log_file, in that file (created afresh).
class Daemon {
 public:
  explicit Daemon(const TempDir& dir, const std::string& log_file = "") {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (log_file.empty()) {
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    } else {
      // The previous iteration's log goes before the clock starts: emptying
      // a large file is no part of the daemon's start-up.
      unlink(log_file.c_str());
      posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    const std::string conf = dir.path() + "/conf", run = dir.path() + "/run";
    start_ = Clock::now();
    pid_ = hux::testing::SpawnInOwnGroup(Huxd(), {Huxd(), "--config", conf, "--run-dir", run},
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

  // SIGTERM, then a wait for the daemon's exit with sample called about once
  // a millisecond meanwhile. The time from the signal to the exit, and the
  // exit status (128 + the signal that ended it) in *status.
  double Terminate(int* status, const std::function<void()>& sample) {
    *status = -1;
    if (pid_ <= 0) return 0;
    const auto t0 = Clock::now();
    kill(pid_, SIGTERM);
    while (!hux::testing::HasEnded(pid_)) {
      sample();
      usleep(1000);
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    *status = hux::testing::CollectWithGroup(pid_);
    pid_ = -1;
    return took;
  }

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

// A number from /proc/<pid>/status ("VmRSS:", "Threads:"); -1 when absent.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}
long RssKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }
long AnonKiB(pid_t pid) { return StatusField(pid, "RssAnon:"); }
long Threads(pid_t pid) { return StatusField(pid, "Threads:"); }

// The processor time (user + system) that process pid has used itself, in
// seconds, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are fields 14 and 15; the rest starts at field 3.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time of this process's collected children, in seconds.
double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// With on, two busy-loop processes per core for the life of the object: a
// node whose every core is oversubscribed, as a loaded machine looks.
class BusyLoad {
 public:
  explicit BusyLoad(bool on) {
    if (!on) return;
    const long n = 2 * sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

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

// GET path over the Unix stream socket at sock, with the connection closed
// by the server after the answer: the status code (0 when nothing answers)
// and the whole answer.
struct Answer {
  int status = 0;
  std::string text;
};
Answer Get(const std::string& sock, const std::string& path) {
  Answer a;
  a.text = hux::bench::UnixGet(sock, path);
  if (a.text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.text.c_str() + 9);
  return a;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The wall time of n plain posix_spawn calls of the services' program; the
// children are killed and collected afterwards, outside the time.
double SpawnFloor(int n, const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      pids.push_back(pid);
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return took;
}

// From the daemon's exec to the control API answering GET /api/v1/services
// with 50 running services of notify type "none". spawn_floor_ms: 50 plain
// posix_spawn calls of the same program, measured in the same run; x_floor:
// the daemon's time over that floor.
void BM_StartFiftyToAPI(benchmark::State& state) {
  constexpr int kServices = 50;
  const std::string script = "exec sleep 1000";
  TempDir dir;
  char name[16];
  for (int i = 0; i < kServices; ++i) {
    std::snprintf(name, sizeof name, "svc%02d", i);
    dir.Service(name, script);
  }
  const std::string sock = dir.path() + "/run/huxd.sock";
  double floor_s = 0, daemon_s = 0;
  for (auto _ : state) {
    floor_s += SpawnFloor(kServices, script);
    Daemon d(dir, dir.path() + "/huxd.log");
    bool answered = false;
    while (Clock::now() - d.start() < std::chrono::seconds(60)) {
      // Before the services start, the socket is the set-env API's, which
      // knows no such route.
      Answer a = Get(sock, "/api/v1/services");
      if (a.status == 200 && Count(a.text, "\"status\":\"running\"") == kServices) {
        answered = true;
        break;
      }
      // A client that polls once a millisecond, as a fair one would; a busier
      // loop takes CPU from the daemon it measures.
      usleep(1000);
    }
    const double took = std::chrono::duration<double>(Clock::now() - d.start()).count();
    if (!answered) {
      state.SkipWithError("the control API did not show every service running");
      break;
    }
    daemon_s += took;
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["spawn_floor_ms"] = 1000 * floor_s / n;
  state.counters["x_floor"] = daemon_s / floor_s;
}
BENCHMARK(BM_StartFiftyToAPI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The text of line i (from 1) of a service's burst: 99 bytes, the tag and the
// number at the end, so order and loss show.
std::string BurstLine(const std::string& tag, int i) {
  char num[16];
  std::snprintf(num, sizeof num, "%d", i);
  std::string line = tag + " ";
  line.append(99 - line.size() - std::strlen(num), '.');
  return line + num;
}

// A file of lines 1..n of BurstLine(tag, i), each ending in a newline.
std::string WriteBurstFile(const TempDir& dir, const std::string& tag, int n) {
  std::string path = dir.path() + "/" + tag + ".txt";
  std::string text;
  text.reserve(static_cast<size_t>(n) * 100);
  for (int i = 1; i <= n; ++i) (text += BurstLine(tag, i)) += '\n';
  FILE* f = std::fopen(path.c_str(), "we");
  if (f != nullptr) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

// Wall time of sh -c script, in seconds.
double TimeShell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Follows a growing log file until every needle has shown up (true) or the
// bound passes (false), sampling the daemon's RSS meanwhile (max in *rss)
// and, when asked, its thread count (max in *threads).
// When first is given, *first_at is the time it showed up.
bool FollowUntil(const std::string& path, std::vector<std::string> needles, pid_t daemon,
                 std::chrono::seconds bound, long* rss, const std::string& first = "",
                 Clock::time_point* first_at = nullptr, long* threads = nullptr) {
  bool first_seen = first.empty();
  const auto end = Clock::now() + bound;
  int fd = -1;
  std::string window;
  std::vector<char> buf(1 << 20);
  size_t keep = 0;
  for (const std::string& n : needles) keep = std::max(keep, n.size());
  keep = std::max(keep, first.size());
  while (Clock::now() < end) {
    *rss = std::max(*rss, RssKiB(daemon));
    if (threads != nullptr) *threads = std::max(*threads, Threads(daemon));
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? 0 : read(fd, buf.data(), buf.size());
    if (n <= 0) {
      usleep(1000);
      continue;
    }
    window.append(buf.data(), static_cast<size_t>(n));
    if (!first_seen && window.find(first) != std::string::npos) {
      first_seen = true;
      *first_at = Clock::now();
    }
    std::erase_if(needles,
                  [&](const std::string& x) { return window.find(x) != std::string::npos; });
    if (needles.empty()) {
      close(fd);
      return true;
    }
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  if (fd >= 0) close(fd);
  return false;
}

// Checks the log: every line of a tagged service is exactly
// "[YYYY-MM-DD HH:MM:SS] <green>INFO   <reset> [service:TAG] <line>" with the
// service's lines 1..n in order; every other line is a line of the daemon's
// own. Counts what was kept per tag and the lines that are neither (torn or
// mixed).
struct BurstCheck {
  std::map<std::string, int> kept;  // tag -> lines in order from 1
  int64_t bad = 0;                  // torn, mixed, misformatted or out of order
};
BurstCheck CheckLog(const std::string& path, const std::vector<std::string>& tags) {
  BurstCheck c;
  std::ifstream in(path);
  std::string line;
  const std::string level = "] \x1b[32mINFO   \x1b[0m [service:";
  std::map<std::string, const std::string*> by_tag;
  for (const std::string& t : tags) {
    by_tag[t] = &t;
    c.kept[t] = 0;
  }
  while (std::getline(in, line)) {
    if (line.find("[service:") == std::string::npos) continue;
    bool ok = line.size() > 21 && line[0] == '[' && line.compare(20, level.size(), level) == 0;
    for (int i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19}) {
      ok = ok && std::isdigit(static_cast<unsigned char>(line[static_cast<size_t>(i)]));
    }
    ok = ok && line.compare(5, 1, "-") == 0 && line.compare(8, 1, "-") == 0 &&
         line.compare(11, 1, " ") == 0 && line.compare(14, 1, ":") == 0 &&
         line.compare(17, 1, ":") == 0;
    size_t name_at = 20 + level.size();
    size_t close_at = ok ? line.find("] ", name_at) : std::string::npos;
    if (close_at == std::string::npos) {
      ++c.bad;
      continue;
    }
    std::string tag = line.substr(name_at, close_at - name_at);
    auto it = c.kept.find(tag);
    if (it == c.kept.end() ||
        line.compare(close_at + 2, std::string::npos, BurstLine(tag, it->second + 1)) != 0) {
      ++c.bad;
      continue;
    }
    ++it->second;
  }
  return c;
}

// A burst benchmark's runs: quiet (busy 0) and with every core
// oversubscribed (busy 1), three iterations each, timed by hand.
void QuietAndBusy(benchmark::internal::Benchmark* b) {
  b->ArgName("busy")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

// 1,000,000 lines of 100 bytes (99 and the newline) printed by one service
// at full speed, the daemon's log in a file; with the argument 1 while every
// core is oversubscribed (BusyLoad, for the whole measurement, cat's run
// included). The time runs from the daemon's exec until the last line is in
// the file; cat_ms is what cat needs to copy the same stream through a pipe
// into a file (cat file | cat > out), measured in the same run and under the
// same load; first_line_ms is how long the daemon's start-up took until the
// first line was in the file, and x_cat_after_start the ratio to cat of the
// time after it (the throughput, without the start-up of the daemon and its
// child). cpu_ms is the daemon's own processor time (user + system) for the
// run, cat_cpu_ms that of the cat pipeline, x_cat_cpu their ratio. The log is
// then checked: kept counts the service's lines found in order and exactly
// formatted, bad everything else that claims to be one of its lines.
// rss_max_KiB: the daemon's peak RSS as sampled during the burst.
void BM_OneMillionLines(benchmark::State& state) {
  constexpr int kLines = 1000000;
  TempDir dir;
  const std::string src = WriteBurstFile(dir, "chatty", kLines);
  dir.Service("chatty", "exec cat " + src);
  const std::string log = dir.path() + "/huxd.log";
  double cat_s = 0, daemon_s = 0, startup_s = 0, cpu_s = 0, cat_cpu_s = 0;
  BurstCheck check;
  long rss = 0;
  for (auto _ : state) {
    BusyLoad load(state.range(0) != 0);
    const double before = ChildrenCpuSeconds();
    // As for the daemon's log: the old copy is removed outside the timing.
    unlink((dir.path() + "/cat.out").c_str());
    cat_s += TimeShell("cat " + src + " | cat > " + dir.path() + "/cat.out");
    cat_cpu_s += ChildrenCpuSeconds() - before;
    Daemon d(dir, log);
    Clock::time_point first_at;
    if (!FollowUntil(log, {"[service:chatty] " + BurstLine("chatty", kLines) + "\n"}, d.pid(),
                     std::chrono::seconds(300), &rss, "[service:chatty] " + BurstLine("chatty", 1),
                     &first_at)) {
      state.SkipWithError("the last line did not reach the log");
      break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - d.start()).count();
    cpu_s += CpuSeconds(d.pid());
    daemon_s += took;
    startup_s += std::chrono::duration<double>(first_at - d.start()).count();
    state.SetIterationTime(took);
    check = CheckLog(log, {"chatty"});
  }
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["kept"] = check.kept["chatty"];
  state.counters["bad"] = static_cast<double>(check.bad);
  state.counters["cat_ms"] = 1000 * cat_s / n;
  state.counters["x_cat"] = daemon_s / cat_s;
  state.counters["first_line_ms"] = 1000 * startup_s / n;
  state.counters["x_cat_after_start"] = (daemon_s - startup_s) / cat_s;
  state.counters["cpu_ms"] = 1000 * cpu_s / n;
  state.counters["cat_cpu_ms"] = 1000 * cat_cpu_s / n;
  state.counters["x_cat_cpu"] = cpu_s / cat_cpu_s;
  state.counters["rss_max_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_OneMillionLines)->Apply(QuietAndBusy);

// The same million lines with the daemon's log on a pipe that this side
// reads as a log driver does (64 KiB at a time), against cat into a pipe
// read the same way.
void BM_OneMillionLinesIntoAPipe(benchmark::State& state) {
  constexpr int kLines = 1000000;
  TempDir dir;
  const std::string src = WriteBurstFile(dir, "chatty", kLines);
  dir.Service("chatty", "exec cat " + src);
  double cat_s = 0, daemon_s = 0, cpu_s = 0;
  for (auto _ : state) {
    BusyLoad load(state.range(0) != 0);
    cat_s += TimeShell("cat " + src + " | cat | cat > /dev/null");
    Daemon d(dir);
    if (!d.WaitFor("[service:chatty] " + BurstLine("chatty", kLines) + "\n",
                   std::chrono::seconds(300))) {
      state.SkipWithError("the last line did not reach the log");
      break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - d.start()).count();
    cpu_s += CpuSeconds(d.pid());
    daemon_s += took;
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["cat_ms"] = 1000 * cat_s / n;
  state.counters["x_cat"] = daemon_s / cat_s;
  state.counters["cpu_ms"] = 1000 * cpu_s / n;
}
BENCHMARK(BM_OneMillionLinesIntoAPipe)->Apply(QuietAndBusy);

// n services (the argument) print lines at once into one log file, quiet or
// with every core oversubscribed (busy). Every line must be kept, whole and
// in its service's order; kept_min is the fewest lines kept of any service,
// bad the torn, mixed or misplaced ones; threads_max the daemon's most
// threads seen during the burst, which must not depend on n.
// With stay, each service sleeps after its lines instead of exiting, so that
// no exit handling or restart adds threads of its own.
void RunBurst(benchmark::State& state, int services, int lines, bool busy, bool stay = false) {
  TempDir dir;
  std::vector<std::string> tags, needles;
  for (int i = 0; i < services; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "burst%02d", i);
    tags.push_back(tag);
    const std::string file = WriteBurstFile(dir, tag, lines);
    dir.Service(tag, stay ? "cat " + file + "; exec sleep 1000" : "exec cat " + file);
    needles.push_back("[service:" + tags.back() + "] " + BurstLine(tag, lines) + "\n");
  }
  const std::string log = dir.path() + "/huxd.log";
  BurstCheck check;
  long rss = 0, threads = 0;
  for (auto _ : state) {
    BusyLoad load(busy);
    Daemon d(dir, log);
    if (!FollowUntil(log, needles, d.pid(), std::chrono::seconds(300), &rss, "", nullptr,
                     &threads)) {
      state.SkipWithError("the last lines did not all reach the log");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - d.start()).count());
    check = CheckLog(log, tags);
  }
  int kept_min = lines;
  for (auto& [tag, kept] : check.kept) kept_min = std::min(kept_min, kept);
  state.SetItemsProcessed(state.iterations() * services * lines);
  state.counters["kept_min"] = kept_min;
  state.counters["bad"] = static_cast<double>(check.bad);
  state.counters["rss_max_KiB"] = static_cast<double>(rss);
  state.counters["threads_max"] = static_cast<double>(threads);
}

// 20 services print 50,000 lines each at once; argument 1: busy.
void BM_TwentyServiceBurst(benchmark::State& state) {
  RunBurst(state, 20, 50000, state.range(0) != 0);
}
BENCHMARK(BM_TwentyServiceBurst)->Apply(QuietAndBusy);

// 1, 20 and 100 chatty services (5,000 lines each, then asleep): the
// daemon's thread count during the burst.
void BM_ChattyServiceThreads(benchmark::State& state) {
  RunBurst(state, static_cast<int>(state.range(0)), 5000, false, true);
}
BENCHMARK(BM_ChattyServiceThreads)
    ->ArgName("services")
    ->Arg(1)
    ->Arg(20)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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

// Wall time of argv run to its end with its output on /dev/null, in
// seconds; negative when it cannot be started or does not exit with 0.
double TimeQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// huxctl list-services --live against a daemon with 20 running services,
// from exec to exit. /bin/true runs beside each iteration, so both figures
// come from the same moments of a shared machine: true_us is its mean,
// over_true_us the mean of huxctl less that.
void BM_HuxctlListServicesLive(benchmark::State& state) {
  constexpr int kServices = 20;
  TempDir dir;
  char name[16];
  for (int i = 0; i < kServices; ++i) {
    std::snprintf(name, sizeof name, "svc%02d", i);
    dir.Service(name, "exec sleep 1000");
  }
  const std::string huxctl = dir.path() + "/huxctl", run = dir.path() + "/run";
  if (symlink(Huxd(), huxctl.c_str()) != 0) {
    state.SkipWithError("cannot link huxctl");
    return;
  }
  Daemon d(dir, dir.path() + "/huxd.log");
  // Until the control API (not the set-env API that holds the socket before
  // the services start) shows every service running.
  bool ready = false;
  while (!ready && Clock::now() - d.start() < std::chrono::seconds(60)) {
    Answer a = Get(run + "/huxd.sock", "/api/v1/services");
    ready = a.status == 200 && Count(a.text, "\"status\":\"running\"") == kServices;
    if (!ready) usleep(1000);
  }
  if (!ready) {
    state.SkipWithError("the control API did not show every service running");
    return;
  }
  const std::vector<std::string> list = {huxctl, "list-services", "--live", "--run-dir", run};
  double true_s = 0, huxctl_s = 0;
  for (auto _ : state) {
    const double t = TimeQuiet({"/bin/true"});
    const double h = TimeQuiet(list);
    if (t < 0 || h < 0) {
      state.SkipWithError("a command failed");
      break;
    }
    true_s += t;
    huxctl_s += h;
    state.SetIterationTime(h);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["true_us"] = 1e6 * true_s / n;
  state.counters["over_true_us"] = 1e6 * (huxctl_s - true_s) / n;
}
BENCHMARK(BM_HuxctlListServicesLive)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

// One daemon with n plain services (/bin/sleep 100000, restart "never"):
// start_s from the exec until the control API shows every service running,
// stop_s from SIGTERM to the daemon's exit, the exit status, the daemon's
// anonymous memory and threads once all run, and its most threads during the
// shutdown. ok false with error set when a step failed.
struct ScaleRun {
  bool ok = false;
  std::string error;
  double start_s = 0, stop_s = 0;
  int exit_status = -1;
  long anon_KiB = -1, threads = -1, stop_threads_max = -1;
};

ScaleRun RunScale(int n) {
  ScaleRun r;
  TempDir dir;
  char name[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "plain%04d", i);
    dir.Plain(name, "/bin/sleep", "100000");
  }
  const std::string log = dir.path() + "/huxd.log", sock = dir.path() + "/run/huxd.sock";
  Daemon d(dir, log);
  const auto bound = std::chrono::seconds(300);
  long rss = 0;
  if (!FollowUntil(log, {"All " + std::to_string(n) + " services healthy"}, d.pid(), bound, &rss)) {
    r.error = "the services did not all start";
    return r;
  }
  // The API comes up a few steps after the services; it is asked only from
  // then on, since every answer lists all n.
  bool running = false;
  while (!running && Clock::now() - d.start() < bound) {
    Answer a = Get(sock, "/api/v1/services");
    running = a.status == 200 && Count(a.text, "\"status\":\"running\"") == static_cast<size_t>(n);
    if (!running) usleep(2000);
  }
  r.start_s = std::chrono::duration<double>(Clock::now() - d.start()).count();
  if (!running) {
    r.error = "the control API did not show every service running";
    return r;
  }
  usleep(500000);  // let the start-up's transient buffers go
  r.anon_KiB = AnonKiB(d.pid());
  r.threads = Threads(d.pid());
  const pid_t pid = d.pid();
  r.stop_s = d.Terminate(&r.exit_status,
                         [&] { r.stop_threads_max = std::max(r.stop_threads_max, Threads(pid)); });
  r.ok = true;
  return r;
}

// Raises the soft descriptor and process limits to the hard ones (the daemon
// inherits them); false with *why set when n services cannot fit: each holds
// about four descriptors in the daemon (two capture pipes, its process
// handle, the stop's own handle) and, at the shutdown, up to two threads
// beside its own process.
bool RaiseLimitsFor(int n, std::string* why) {
  for (int res : {RLIMIT_NOFILE, RLIMIT_NPROC}) {
    rlimit rl{};
    if (getrlimit(res, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(res, &rl);
    }
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(5 * n + 200)) {
    *why = "the descriptor limit " + std::to_string(files.rlim_cur) + " is too low for " +
           std::to_string(n) + " services";
    return false;
  }
  std::ifstream pid_max_in("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  pid_max_in >> pid_max;
  if (pid_max > 0 && pid_max < 4L * n + 1000) {
    *why = "kernel.pid_max " + std::to_string(pid_max) + " is too low for " + std::to_string(n) +
           " services";
    return false;
  }
  return true;
}

// The daemon with 100, 200, 1,000 and 2,000 plain services, one daemon per
// size in each of three rounds: per size the start until all run and SIGTERM
// to exit (in all and per service; the medians of the rounds), the worst exit
// status, anonymous memory (in all and per service, the median) and the most
// threads while all run, and the most threads during the shutdown. The x_
// counters are the ratios of the per-service costs between
// two sizes (2,000 against 200, and 1,000 against 100): 1 means linear. The
// table on standard error shows the same figures.
void BM_ServiceScale(benchmark::State& state) {
  const std::vector<int> sizes = {100, 200, 1000, 2000};
  std::string why;
  if (!RaiseLimitsFor(sizes.back(), &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::map<int, std::vector<ScaleRun>> rounds;
  for (auto _ : state) {
    for (int n : sizes) {
      ScaleRun r = RunScale(n);
      if (!r.ok) {
        state.SkipWithError((std::to_string(n) + " services: " + r.error).c_str());
        return;
      }
      rounds[n].push_back(r);
    }
  }
  // Per size the median of the times and of the memory, the worst exit
  // status and the most threads of all rounds.
  std::map<int, ScaleRun> runs;
  for (auto& [n, rs] : rounds) {
    auto median = [&rs](auto field) {
      std::vector<std::remove_cvref_t<decltype(rs[0].*field)>> v;
      for (const ScaleRun& r : rs) v.push_back(r.*field);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    ScaleRun& m = runs[n];
    m.start_s = median(&ScaleRun::start_s);
    m.stop_s = median(&ScaleRun::stop_s);
    m.anon_KiB = median(&ScaleRun::anon_KiB);
    for (const ScaleRun& r : rs) {
      m.exit_status = std::max(m.exit_status, r.exit_status);
      m.threads = std::max(m.threads, r.threads);
      m.stop_threads_max = std::max(m.stop_threads_max, r.stop_threads_max);
    }
  }
  std::fprintf(stderr, "%8s %9s %9s %9s %9s %5s %10s %8s %8s %9s\n", "services", "start_ms",
               "start_us", "stop_ms", "stop_us", "exit", "anon_KiB", "KiB/svc", "threads",
               "stop_thr");
  for (int n : sizes) {
    const ScaleRun& r = runs[n];
    const std::string at = std::to_string(n);
    state.counters["start_us_per_svc_" + at] = 1e6 * r.start_s / n;
    state.counters["stop_us_per_svc_" + at] = 1e6 * r.stop_s / n;
    state.counters["exit_" + at] = r.exit_status;
    state.counters["anon_KiB_per_svc_" + at] = static_cast<double>(r.anon_KiB) / n;
    state.counters["stop_threads_max_" + at] = static_cast<double>(r.stop_threads_max);
    std::fprintf(stderr, "%8d %9.0f %9.0f %9.0f %9.0f %5d %10ld %8.1f %8ld %9ld\n", n,
                 1e3 * r.start_s, 1e6 * r.start_s / n, 1e3 * r.stop_s, 1e6 * r.stop_s / n,
                 r.exit_status, r.anon_KiB, static_cast<double>(r.anon_KiB) / n, r.threads,
                 r.stop_threads_max);
  }
  auto ratio = [&](double ScaleRun::*f, int big, int small) {
    return (runs[big].*f / big) / (runs[small].*f / small);
  };
  state.counters["start_x_2000_200"] = ratio(&ScaleRun::start_s, 2000, 200);
  state.counters["stop_x_2000_200"] = ratio(&ScaleRun::stop_s, 2000, 200);
  state.counters["start_x_1000_100"] = ratio(&ScaleRun::start_s, 1000, 100);
  state.counters["stop_x_1000_100"] = ratio(&ScaleRun::stop_s, 1000, 100);
  std::fprintf(stderr, "per service, 2000 against 200: start %.2f x, stop %.2f x\n",
               state.counters["start_x_2000_200"].value, state.counters["stop_x_2000_200"].value);
  std::fprintf(stderr, "per service, 1000 against 100: start %.2f x, stop %.2f x\n",
               state.counters["start_x_1000_100"].value, state.counters["stop_x_1000_100"].value);
}
BENCHMARK(BM_ServiceScale)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
