// The entry of the one executable. Started as "huxctl" it is the control
// client, under any other name the daemon huxd.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fatal.h"
#include "base/paths.h"
#include "base/signal_hub.h"
#include "cmd/console.h"
#include "cmd/huxd.h"
#include "cmd/root.h"
#include "daemon/exit_codes.h"
#include "process/fd_limit.h"
#include "quillet/background_writer.h"

namespace {

// Puts /dev/null on each of 0, 1 and 2 that is closed, before anything else
// is opened: otherwise the first descriptor the daemon opens (the signalfd,
// the pid file, a socket) would land there, receive the log lines or be
// handed to every child as its standard stream. These three are meant to be
// inherited, so they are not close-on-exec.
void FillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, since those below it are open.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// The daemon makes a few threads per service, and none of them needs deep
// stacks (nothing recurses on outside input; the configuration's nesting is
// bounded). The default, the stack limit of 8 MiB, makes every thread's
// start markedly slower on machines where page tables are costly.
// ThreadSanitizer keeps its large per-thread state in the static TLS block,
// which glibc places at the stack's top: there the default stays.
void UseSmallThreadStacks() {
#if !defined(__SANITIZE_THREAD__)
  constexpr size_t kThreadStack = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  FillClosedStandardDescriptors();
  // Out of memory anywhere, or an exception that nothing caught: one FATAL
  // line and the exit code of a failed core component, never an abort.
  hux::InstallFatalHandlers(hux::daemon::kExitComponentFailed);

  // Without argument 0 the name cannot choose; the daemon is the default.
  std::string name = argc > 0 && argv[0] != nullptr ? hux::BasePath(argv[0]) : "huxd";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const bool client = name == "huxctl";

  if (client) {
    // The client handles no signal itself: Ctrl-C or a SIGTERM ends it at
    // once, whatever request it waits for. A peer that closes its socket
    // must not kill it, though.
    signal(SIGPIPE, SIG_IGN);
    hux::cmd::useLineBufferedOutput();
  } else {
    // Before anything can start a thread, so that every thread inherits the
    // mask and the SignalHub alone receives these signals.
    hux::BlockProcessSignals();
    hux::IgnoreUnhandledSignals();
    UseSmallThreadStacks();
    // A few descriptors per service: the inherited soft limit is too small
    // for many. Children get the inherited one back.
    hux::process::RaiseFdLimit();
  }

  hux::Error err = client ? hux::cmd::NewRootCommand()->Execute(args)
                          : hux::cmd::NewHuxdCommand()->Execute(args);
  // The log's last lines reach a reader that still reads (one that has
  // stopped gets no more), before the error line, which follows them in
  // time.
  quillet::DrainStderr();
  const int code = client ? hux::cmd::ReportClientError(err) : hux::cmd::ReportDaemonError(err);
  std::fflush(nullptr);
  _exit(code);
}
