// Test helper: what a piece of code writes to one of the process's own
// descriptors (standard output or error), and what it reads from it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "quillet/background_writer.h"

namespace hux::testing {

// Runs f with descriptor fd pointed at an unlinked temporary file that holds
// input, and returns what the file holds afterwards (input included, unless
// f wrote over it). The standard streams, and the log's queue for standard
// error, are flushed around f.
inline std::string WithFd(int fd, const std::string& input, const std::function<void()>& f) {
  char path[] = "/tmp/hux-fd-XXXXXX";
  int tmp = mkostemp(path, O_CLOEXEC);
  if (tmp < 0) return "mkstemp failed";
  unlink(path);
  (void)!write(tmp, input.data(), input.size());
  lseek(tmp, 0, SEEK_SET);
  std::fflush(nullptr);
  if (fd == STDERR_FILENO) quillet::FlushStderr(std::chrono::seconds(30));
  int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  dup2(tmp, fd);
  f();
  std::fflush(nullptr);
  if (fd == STDERR_FILENO) quillet::FlushStderr(std::chrono::seconds(30));
  dup2(saved, fd);
  close(saved);
  std::string out;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

// What f writes to standard error.
inline std::string CaptureStderr(const std::function<void()>& f) { return WithFd(2, "", f); }

}  // namespace hux::testing
