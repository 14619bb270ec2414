// Running the built executables in end-to-end tests: a child with chosen
// arguments, extra environment and standard input, its output collected, the
// whole run bounded in time (the child's process group is killed when the
// bound passes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hux::e2e {

inline std::string HuxdPath() { return HUX_HUXD; }

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  bool timed_out = false;
  std::string out, err;
  long max_rss_kib = 0;  // the child's peak resident size
};

struct RunSpec {
  std::string path = HuxdPath();
  std::string argv0;  // defaults to path
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) our environment
  std::string stdin_text;
  std::chrono::milliseconds timeout{10000};
  // Standard error into the pipe of standard output, so that out holds both
  // in the order the child wrote them.
  bool merge_stderr = false;
  // Called once with the child's PID while it runs and its output is read.
  std::function<void(pid_t)> on_start;
};

using hux::testing::Eventually;
using hux::testing::Exists;
using hux::testing::MergedEnv;
using hux::testing::ReadFile;
using hux::testing::TempDir;

// Runs spec in a process group of its own and waits for it.
inline RunResult RunProgram(const RunSpec& spec) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, spec.merge_stderr ? out[1] : err[1], 2);
  std::vector<std::string> argv = {spec.argv0.empty() ? spec.path : spec.argv0};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  int rc = 0;
  pid_t pid = hux::testing::SpawnInOwnGroup(spec.path, argv, MergedEnv(spec.env), &fa, &rc);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  (void)!write(in[1], spec.stdin_text.data(), spec.stdin_text.size());
  close(in[1]);
  if (spec.on_start) spec.on_start(pid);

  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Nothing of the run may be left behind.
  struct rusage usage = {};
  r.status = hux::testing::CollectWithGroup(pid, &usage);
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

}  // namespace hux::e2e
