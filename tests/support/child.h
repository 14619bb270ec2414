// Test and benchmark helper: a child process started as a user starts one
// (a process group of its own, an empty signal mask, default dispositions,
// only the descriptors the caller arranges) and collected with everything it
// left in its group, so that nothing outlives a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace hux::testing {

// The process environment with extra added (or replacing), as NAME=value
// entries sorted by name.
inline std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts path with argv (argv[0] first) and env in a process group of its
// own (its group ID is its PID), with an empty signal mask and every signal
// at its default action whatever this process blocks or ignores. fa arranges
// the descriptors (null: the child inherits ours that are not close-on-exec).
// Returns the PID, or -1 with *err (when given) set to the spawn's error.
inline pid_t SpawnInOwnGroup(const std::string& path, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             const posix_spawn_file_actions_t* fa, int* err = nullptr) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> argv_s = argv, env_s = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv_s) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_s) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  if (err != nullptr) *err = rc;
  return rc == 0 ? pid : -1;
}

// True once pid has ended; it stays uncollected (a zombie).
inline bool HasEnded(pid_t pid) {
  siginfo_t si = {};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | WNOHANG) == 0 &&
         si.si_pid == pid;
}

// Waits until pid has ended, kills what it left in its process group and
// collects it. The child stays uncollected until its group has been killed,
// so its group ID cannot be reused meanwhile. Returns the exit status, or
// 128 + the signal that ended it (-1 for no child). usage, when given, gets
// the child's resource use (its peak resident size in ru_maxrss).
inline int CollectWithGroup(pid_t pid, struct rusage* usage = nullptr) {
  if (pid <= 1) return -1;  // never group 0 or 1
  siginfo_t si;
  while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill(-pid, SIGKILL);
  int status = 0;
  while (wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hux::testing
