#include "daemon/exit_codes.h"

#include <utility>

namespace hux::daemon {

namespace {

// The detail an error with an exit code carries.
struct ExitCodeDetail {
  ExitCode code;
};

}  // namespace

Error WithExitCode(Error err, ExitCode code) {
  if (!err) return err;
  std::string text = err.Text();
  return Error::Make(std::move(text), {std::move(err)}, 0, 0, ExitCodeDetail{code});
}

int ExitCodeOf(const Error& err) {
  if (!err) return kExitSuccess;
  const ExitCodeDetail* d = As<ExitCodeDetail>(err);
  return d ? d->code : kExitComponentFailed;
}

}  // namespace hux::daemon
