// Starting one child process: the system-level half of Spawn, also usable on
// its own (the pass-through mode runs its one child with it).
//
// Everything the child needs (program path, argv, envp, credential, working
// directory, the three descriptors) is prepared before the process is
// created. The child is created with clone(CLONE_VM | CLONE_VFORK), sharing
// the daemon's descriptor table, and runs a short sequence of raw system
// calls: a private descriptor table of the few low descriptors it needs (so
// that a start costs the same however many descriptors the daemon holds),
// default signal dispositions, new process group, supplementary groups
// cleared, group and user set, working directory, descriptors 0-2 in place,
// the terminal's foreground when asked, the descriptor limit the daemon was
// started with (see fd_limit.h), every other descriptor closed (unless the
// child is to inherit them), an empty signal mask, execve. Nothing
// allocates, locks or logs in between. A failure of any step is reported
// back through a close-on-exec pipe (end of file means the exec succeeded)
// and the failed child is collected at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "process/credential.h"

namespace hux::process {

// The program name stands for, looked up as the daemon's search path says:
// the name itself when it holds "/", else the first executable file (not a
// directory) of that name in an absolute directory of path, a colon-separated
// list. Empty and relative entries are skipped, so a root daemon never runs
// ./name from its working directory. The one lookup of every spawn, exec mode
// and pass-through mode. Error: "exec: %q: executable file not found in $PATH"
Result<std::string> LookPath(std::string_view name, std::string_view path);

// True when s holds a NUL byte.
bool HasNul(std::string_view s);

// The environment with only the last entry of each repeated name kept, in
// the order of those last entries.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// A child ready to start. The texts must stay unchanged while Start runs.
struct ChildSpec {
  std::string path;               // the program to execute (resolved)
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> envp;
  std::string dir;  // empty: inherit
  std::optional<Credential> cred;
  bool new_group = true;  // setpgid(0, 0) in the child
  // The child's group becomes the foreground group of the terminal on its
  // standard input (with every signal still blocked, so SIGTTOU cannot stop
  // it).
  bool foreground = false;
  // Every descriptor the daemon holds without close-on-exec stays open in
  // the child, as across an exec: for a command that stands in for the
  // daemon. Otherwise the child gets descriptors 0-2 only.
  bool inherit_descriptors = false;
  int stdin_fd = -1;  // -1: the child gets the daemon's own
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The step of the child's set-up that failed, for error texts.
enum class ChildStep {
  kNone,
  kUnshareFiles,
  kSetpgid,
  kSetgroups,
  kSetgid,
  kSetuid,
  kChdir,
  kDup,
  kForeground,
  kFdLimit,
  kExec
};

// Reserves the few low descriptor numbers through which a child receives its
// descriptors (see spawn.cc), if not done yet. Early, while few descriptors
// are open, they are the lowest, and the child's start copies only those
// below them; StartChild reserves them itself otherwise.
void ReserveStartSlots();

// Starts the child. Returns its PID, or the failure of the failed step as a
// system error (for example "fork/exec /x: no such file or directory"). The
// caller collects the child later; a child that failed before exec has been
// collected already.
Result<pid_t> StartChild(const ChildSpec& spec);

// The signals (bit sig - 1 for signal sig) that a process status text, as
// /proc/<pid>/status reads, shows ignored or caught: those a child must have
// reset. All 64 when either line is missing or malformed.
uint64_t NonDefaultDispositions(std::string_view status);

}  // namespace hux::process
