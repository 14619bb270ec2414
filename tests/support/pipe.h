// Test helper: a pipe whose ends are both non-blocking and close-on-exec.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace hux::testing {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  UniqueFd r, w;
};

}  // namespace hux::testing
