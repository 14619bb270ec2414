// A daemon run in the background for end-to-end tests: the built huxd (or
// another program, such as unshare around it) in a process group of its own,
// its standard output and error in a log file, observed while it runs and
// bounded in time. The destructor kills the group and collects the child, so
// nothing outlives a test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "support/child.h"

namespace hux::e2e {

// text without its ANSI colour sequences (ESC [ ... m).
inline std::string StripColours(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t m = text.find('m', i);
      if (m != std::string::npos) {
        i = m;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The PIDs /proc lists as children of pid (of all its threads).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = opendir(task.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(ReadFile(task + e->d_name + "/children"));
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  closedir(d);
  return out;
}

// The state letter of pid in /proc ('Z' for a zombie), or 0 when it is gone.
inline char ProcState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

class Daemon {
 public:
  struct Spec {
    std::string path = HuxdPath();
    std::vector<std::string> args;  // after argv[0]
    std::map<std::string, std::string> env;
    std::string log;  // file for standard output and error
    // When set, standard output and error go to this descriptor (a pipe
    // whose reader the test controls) instead of the log file.
    int output_fd = -1;
    // Handed to the child as descriptor 3 (without close-on-exec). The child
    // gets no other descriptor of the test beyond 0 to 2.
    int extra_fd = -1;
    std::string cwd;  // the child's working directory; empty: the test's own
  };

  explicit Daemon(const Spec& spec) : log_(spec.log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (spec.output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, spec.output_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // dup2 onto the same number clears close-on-exec in the child.
    if (spec.extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, spec.extra_fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, spec.extra_fd >= 0 ? 4 : 3);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    std::vector<std::string> argv = {spec.path};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    pid_ = hux::testing::SpawnInOwnGroup(spec.path, argv, MergedEnv(spec.env), &fa);
    posix_spawn_file_actions_destroy(&fa);
  }
  // A test that ends early (a failed ASSERT) leaves no process behind: the
  // daemon is frozen so that it starts nothing more, its services (each in
  // a group of its own) are killed with their groups, then the daemon with
  // its group.
  ~Daemon() {
    if (pid_ <= 0 || collected_) return;
    KillAll();
    hux::testing::CollectWithGroup(pid_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  std::string Log() const { return StripColours(ReadFile(log_)); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return Eventually([&] { return Logged(text); }, bound);
  }
  void Signal(int sig) const {
    if (pid_ > 0 && !collected_) kill(pid_, sig);
  }

  // The exit status (128+signal when killed), or -1 when bound passed first
  // (the daemon and what it started are then killed and collected).
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (pid_ <= 0 || collected_) return -1;
    if (!Eventually([&] { return hux::testing::HasEnded(pid_); }, bound)) {
      KillAll();
      collected_ = true;
      hux::testing::CollectWithGroup(pid_);
      return -1;
    }
    // What the daemon left in its group goes with it.
    collected_ = true;
    struct rusage usage = {};
    const int status = hux::testing::CollectWithGroup(pid_, &usage);
    max_rss_kib_ = usage.ru_maxrss;
    return status;
  }
  // The daemon's peak resident size once Wait has collected it (its
  // descendants' count only where they were larger).
  long MaxRssKiB() const { return max_rss_kib_; }

 private:
  // Every process below pid, found through /proc while none of them can
  // start another in the daemon's name (the daemon is stopped).
  static void Descendants(pid_t pid, std::vector<pid_t>* out) {
    for (pid_t c : ChildrenOf(pid)) {
      out->push_back(c);
      Descendants(c, out);
    }
  }
  void KillAll() {
    kill(pid_, SIGSTOP);
    std::vector<pid_t> below;
    Descendants(pid_, &below);
    const pid_t own = getpgrp();
    for (pid_t p : below) {
      const pid_t group = getpgid(p);
      if (group > 1 && group != own) kill(-group, SIGKILL);
      kill(p, SIGKILL);
    }
    kill(-pid_, SIGKILL);
  }

  std::string log_;
  pid_t pid_ = -1;
  bool collected_ = false;
  long max_rss_kib_ = 0;
};

}  // namespace hux::e2e
