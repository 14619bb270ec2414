// Test helper: runs huxctl with a list of words through a fresh root
// command, as the entry does, and returns the error with what it printed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/root.h"
#include "support/terminal.h"

namespace hux::cmd {

struct Outcome {
  Error err;
  std::string out;
  std::string err_out;
};

// stdout_tty: standard output on a terminal (keep the output short then).
inline Outcome Huxctl(const std::vector<std::string>& args, bool stdout_tty = false) {
  Outcome o;
  hux::testing::Captured c = hux::testing::CaptureOutput(stdout_tty, [&] {
    auto root = NewRootCommand();
    o.err = root->Execute(args);
  });
  o.out = c.out;
  o.err_out = c.err;
  return o;
}

}  // namespace hux::cmd
