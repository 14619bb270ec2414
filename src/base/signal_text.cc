#include "base/signal_text.h"

#include <csignal>
#include <iterator>

namespace hux {

namespace {

// Indexed by the Linux signal number.
constexpr const char* kDescriptions[] = {
    nullptr,
    "hangup",                    // SIGHUP
    "interrupt",                 // SIGINT
    "quit",                      // SIGQUIT
    "illegal instruction",       // SIGILL
    "trace/breakpoint trap",     // SIGTRAP
    "aborted",                   // SIGABRT
    "bus error",                 // SIGBUS
    "floating point exception",  // SIGFPE
    "killed",                    // SIGKILL
    "user defined signal 1",     // SIGUSR1
    "segmentation fault",        // SIGSEGV
    "user defined signal 2",     // SIGUSR2
    "broken pipe",               // SIGPIPE
    "alarm clock",               // SIGALRM
    "terminated",                // SIGTERM
    "stack fault",               // SIGSTKFLT
    "child exited",              // SIGCHLD
    "continued",                 // SIGCONT
    "stopped (signal)",          // SIGSTOP
    "stopped",                   // SIGTSTP
    "stopped (tty input)",       // SIGTTIN
    "stopped (tty output)",      // SIGTTOU
    "urgent I/O condition",      // SIGURG
    "CPU time limit exceeded",   // SIGXCPU
    "file size limit exceeded",  // SIGXFSZ
    "virtual timer expired",     // SIGVTALRM
    "profiling timer expired",   // SIGPROF
    "window changed",            // SIGWINCH
    "I/O possible",              // SIGIO
    "power failure",             // SIGPWR
    "bad system call",           // SIGSYS
};

static_assert(std::size(kDescriptions) == 32);

}  // namespace

std::string SignalDescription(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kDescriptions))) return kDescriptions[sig];
  return "signal " + std::to_string(sig);
}

}  // namespace hux
