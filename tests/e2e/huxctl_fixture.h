// The fixture of the end-to-end tests that drive a running daemon with
// huxctl: the normal mode's directories, and huxctl linked beside them.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "normal_fixture.h"

namespace hux::e2e {

class HuxctlLiveE2E : public NormalE2E {
 protected:
  void SetUp() override {
    NormalE2E::SetUp();
    ASSERT_EQ(symlink(HuxdPath().c_str(), huxctl().c_str()), 0);
  }
  std::string huxctl() const { return dir_ / "huxctl"; }
  // huxctl on the fixture's directories, without the caller's socket
  // variables.
  RunResult Huxctl(std::vector<std::string> args) const {
    args.insert(args.end(), {"--config", conf(), "--run-dir", run()});
    return RunProgram({.path = huxctl(),
                       .args = args,
                       .env = {{"HUX_SOCKET", ""},
                               {"HUX_HEALTH_SOCKET", ""},
                               {"HUX_CONFIG_DIR", ""},
                               {"HUX_RUN_DIR", ""}}});
  }
};

}  // namespace hux::e2e
