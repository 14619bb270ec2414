#include "modes/modes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/signal_hub.h"
#include "base/started_groups.h"
#include "base/time.h"
#include "helpers/truthy.h"
#include "process/spawn.h"
#include "quillet/quillet.h"

extern char** environ;

namespace hux::modes {

namespace {

using namespace std::chrono_literals;

// How long a child may outlive the SIGKILL to its group before it is killed
// directly.
constexpr Duration kDirectKillAfter = 3s;

// The signals pass-through mode hands on to the child's group.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Our group is the foreground group of the terminal on standard input.
bool OwnsTerminalForeground() {
  if (!isatty(STDIN_FILENO)) return false;
  pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg > 0 && fg == getpgrp();
}

// Makes our group the terminal's foreground group again. We are in the
// background while the child holds the terminal, so tcsetpgrp would stop
// us with SIGTTOU; with SIGTTOU blocked in this thread the kernel lets the
// call through instead.
void ReclaimTerminalForeground() {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)tcsetpgrp(STDIN_FILENO, getpgrp());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Starts the child: its own group, an empty mask, default dispositions, the
// daemon's environment as it is now, every descriptor the daemon inherited,
// the descriptor limit the daemon was started with, and the terminal's
// foreground when asked.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    bool take_terminal) {
  process::ChildSpec spec;
  spec.path = path;
  spec.argv = argv;
  for (char** e = environ; *e != nullptr; ++e) spec.envp.emplace_back(*e);
  spec.foreground = take_terminal;
  spec.inherit_descriptors = true;
  return process::StartChild(spec);
}

void SignalGroup(pid_t pgid, int sig) {
  if (pgid > 1) (void)kill(-pgid, sig);  // never group 0 or 1
}

// Waits for the child to exit while forwarding termination signals to its
// group and honouring the context. The child is not reaped here, so its PID
// (and with it its group ID) cannot be reused while signals may still go to
// it.
void Supervise(const Context& ctx, pid_t pid) {
  Signal exited;
  std::jthread waiter([pid, exited]() mutable {
    siginfo_t si;
    while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    exited.Fire();
  });

  auto sigs = MakeChan<int>(16);
  SignalHub& hub = SignalHub::Instance();
  int sub = hub.Subscribe(std::vector<int>(std::begin(kForwarded), std::end(kForwarded)), sigs);

  bool group_killed = false;
  bool direct_killed = false;
  SteadyTime direct_at{};
  for (;;) {
    std::optional<int> sig;
    SelectCase cases[] = {OnSignal(exited), Optional(OnRecv(*sigs, sig), sub >= 0),
                          Optional(OnDone(ctx), !group_killed)};
    std::optional<SteadyTime> deadline;
    if (group_killed && !direct_killed) deadline = direct_at;
    int k = SelectSpan(cases, deadline);
    if (k == 0) break;
    if (k == 1) {
      if (sig) SignalGroup(pid, *sig);
    } else if (k == 2) {
      SignalGroup(pid, SIGKILL);
      group_killed = true;
      direct_at = DeadlineAfter(kDirectKillAfter);
    } else if (k == -1) {
      (void)kill(pid, SIGKILL);
      direct_killed = true;
    }
  }
  if (sub >= 0) hub.Unsubscribe(sub);
}

int Run(const Context& ctx, const std::string& program, const std::vector<std::string>& argv) {
  auto fail = [&](const Error& err) {
    quillet::FromContext(ctx).Warnf("command failed: %v", err);
    return 1;
  };
  for (const std::string& a : argv) {
    if (process::HasNul(a)) return fail(Errorf("exec: %q: argument contains a NUL byte", program));
  }
  const char* path_env = std::getenv("PATH");
  Result<std::string> path = process::LookPath(program, path_env ? path_env : "");
  if (!path.ok()) return fail(path.error());

  bool take_terminal = OwnsTerminalForeground();
  Result<pid_t> pid = Spawn(*path, argv, take_terminal);
  if (!pid.ok()) {
    if (take_terminal) ReclaimTerminalForeground();
    return fail(pid.error());
  }
  // A fatal end takes the child's group along. Its ID stays the child's
  // until the wait below collects it, so it is forgotten just before.
  const int listed = AddStartedGroup(*pid);
  try {
    Supervise(ctx, *pid);
  } catch (...) {
    // No thread for the supervision: the child still runs to its end below.
  }
  if (take_terminal) ReclaimTerminalForeground();

  int status = 0;
  siginfo_t si;
  while (waitid(P_PID, static_cast<id_t>(*pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  RemoveStartedGroup(listed);
  pid_t got;
  while ((got = waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != *pid) return -1;  // no status known
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

std::string_view String(Mode m) {
  switch (m) {
    case Mode::kNormal:
      return "normal";
    case Mode::kDisableEntrypoint:
      return "disable_entrypoint";
    case Mode::kDisableServices:
      return "disable_services";
  }
  return "unknown";
}

bool IsEnvTrue(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it != env.end() && helpers::IsTruthy(it->second);
}

Mode DetectMode(const EnvMap& env) {
  if (IsEnvTrue(env, "HUX_DISABLE_ENTRYPOINT")) return Mode::kDisableEntrypoint;
  if (IsEnvTrue(env, "HUX_DISABLE_SERVICES")) return Mode::kDisableServices;
  return Mode::kNormal;
}

int ExecuteCommand(const Context& ctx, const std::vector<std::string>& args,
                   const std::string& fallback, const events::EventCallback& callback) {
  std::string program = args.empty() ? fallback : args[0];
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{fallback} : args;
  if (callback) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["command"] = program;
    data["args"] = std::vector<std::string>(argv.begin() + 1, argv.end());
    events::EmitEvent(callback, events::NewEvent("command.start", events::kPhaseInit, data));
  }
  int result = Run(ctx, program, argv);
  if (callback) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["exit_code"] = result;
    events::EmitEvent(callback, events::NewEvent("command.exit", events::kPhaseInit, data));
  }
  return result;
}

}  // namespace hux::modes
