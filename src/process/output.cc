/*
 * Creates the two pipes that carry a child's stdout and stderr, and holds the line splitter's cap
 * rule and the default logging handler.
 */
#include "process/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "process/logging_handler.h"
#include "quillet/logger.h"

namespace hux::process::internal {

// The test comes before the cast: -1 as size_t would be a cap no line reaches.
LineSplitter::LineSplitter(long cap) : cap_(cap < 1 ? kMaxLineBytes : static_cast<size_t>(cap)) {}

Result<CapturePipes> MakeCapturePipes() {
  CapturePipes p;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("%w: stdout pipe: %w", ErrSpawnFailed(), SysError("pipe", errno));
  }
  p.out_r.Reset(fds[0]);
  p.out_w.Reset(fds[1]);
  // p already owns the first pair, so returning here closes both its ends.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("%w: stderr pipe: %w", ErrSpawnFailed(), SysError("pipe", errno));
  }
  p.err_r.Reset(fds[0]);
  p.err_w.Reset(fds[1]);
  // Only the read ends change: the child's write ends are descriptions of
  // their own.
  for (const UniqueFd* fd : {&p.out_r, &p.err_r}) {
    const int fl = fcntl(fd->Get(), F_GETFL);
    // F_SETFL replaces the status flags, so O_NONBLOCK is added to those just read.
    if (fl >= 0) (void)fcntl(fd->Get(), F_SETFL, fl | O_NONBLOCK);
  }
  return p;
}

OutputHandler DefaultOutputHandler(const Context& ctx, const std::string& id) {
  return MakeLoggingOutputHandler(quillet::FromContext(ctx), "[" + id + "] ");
}

}  // namespace hux::process::internal
