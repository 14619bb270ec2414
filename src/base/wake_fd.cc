#include "base/wake_fd.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace hux {

namespace {

void WakeDescriptor(int fd) {
  const uint64_t one = 1;
  // EAGAIN only when the counter is full, which leaves it readable anyway.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

Result<WakeFd> WakeFd::Make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return SysError("eventfd", errno);
  WakeFd w;
  w.fd_ = std::make_shared<const UniqueFd>(std::move(fd));
  return w;
}

void WakeFd::Wake() const {
  if (fd_) WakeDescriptor(fd_->Get());
}

void WakeFd::Clear() const {
  if (!fd_) return;
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd_->Get(), &count, sizeof count);
}

std::function<bool()> WakeFd::WakeOnDone(const Context& ctx) const {
  if (!fd_ || !ctx.CanEnd()) return [] { return false; };
  // The callback holds the descriptor open for as long as it may run.
  return AfterFunc(ctx, [fd = fd_] { WakeDescriptor(fd->Get()); });
}

}  // namespace hux
