// Helpers shared by the process package's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/unique_fd.h"
#include "quillet/background_writer.h"
#include "quillet/logger.h"
#include "quillet/writer.h"

namespace hux::process::testing {

// A log whose reader stalls: a pipe nobody reads until the test does,
// written by a BackgroundWriter with small bounds.
struct StalledLog {
  explicit StalledLog(size_t kept_bytes = 16 * 1024) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r.Reset(fds[0]);
      w.Reset(fds[1]);
    }
    writer = std::make_shared<quillet::BackgroundWriter>(
        w.Get(),
        quillet::BackgroundWriter::Options{.own_bytes = 64 * 1024, .kept_bytes = kept_bytes});
  }
  // Once nothing logs into it any more (the output loop has stopped), lets
  // the writer write what it was handed, then closes the log's write end so
  // that its reader sees the end. Contexts may still hold the writer: it
  // must be done with the descriptor before that is closed. False when the
  // writer did not finish in time.
  bool Close() {
    const bool flushed = writer->Flush(std::chrono::seconds(60));
    writer.reset();
    w.Reset();
    return flushed;
  }

  UniqueFd r, w;
  std::shared_ptr<quillet::BackgroundWriter> writer;
};

// A context whose log lines (DEBUG and up) go to a string.
struct LogCapture {
  std::shared_ptr<quillet::StringWriter> out = std::make_shared<quillet::StringWriter>();
  Context ctx = quillet::ContextWithLevel(quillet::ContextWithOutput(Background(), out),
                                          quillet::Level::kDebug);

  std::string Text() const { return out->Text(); }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }
  int Count(const std::string& s) const {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + s.size())) ++n;
    return n;
  }
};

// Polls pred every 5 ms until it holds or d passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds d = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace hux::process::testing

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hux::process::testing {

__attribute__((no_sanitize_address, no_sanitize_thread)) inline int QuickChildMain(void* code) {
  syscall(SYS_exit_group, static_cast<int>(reinterpret_cast<intptr_t>(code)));
  return 0;
}

// A child that exits with code at once, without exec (fast where exec is
// slow). REQUIRES: one caller at a time.
inline pid_t QuickChild(int code) {
  static char stack[16 * 1024];
  return clone(QuickChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
               reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

}  // namespace hux::process::testing
