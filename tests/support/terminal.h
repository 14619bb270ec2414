// Test helper: runs a piece of code with standard output on a terminal (a
// pseudo-terminal in raw mode, so the bytes arrive unchanged) or on a file,
// standard error always on a file, and returns what each received.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/capture_fd.h"

namespace hux::testing {

struct Captured {
  std::string out;
  std::string err;
};

// f runs with fd 1 on a terminal when stdout_tty, else on a file. Output
// beyond the terminal's buffer (a few KiB) would block: keep it short.
inline Captured CaptureOutput(bool stdout_tty, const std::function<void()>& f) {
  Captured c;
  if (!stdout_tty) {
    c.err = WithFd(2, "", [&] { c.out = WithFd(1, "", f); });
    return c;
  }
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    c.out = "openpty failed";
    return c;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  c.err = WithFd(2, "", [&] {
    std::fflush(stdout);
    int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
    dup2(slave, 1);
    f();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  });
  close(slave);
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
  close(master);
  return c;
}

}  // namespace hux::testing
