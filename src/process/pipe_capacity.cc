#include "process/pipe_capacity.h"

#include <fcntl.h>

#include <algorithm>

namespace hux::process::internal {

namespace {

// The size the kernel reports for fd; 0 when it cannot.
size_t SizeOf(int fd) {
  const int n = fcntl(fd, F_GETPIPE_SZ);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

void LogLag::Roll(SteadyTime now) {
  if (window_start_ == SteadyTime{}) window_start_ = now;
  if (now - window_start_ > 3 * kWindow) {
    // Long since the last look: of the windows before the last two, only
    // what a wait under way spans counts.
    window_start_ = now - 2 * kWindow;
    held_this_ = Duration(0);
    if (hold_began_ != SteadyTime{}) hold_began_ = std::max(hold_began_, window_start_);
  }
  while (now - window_start_ >= kWindow) {
    const SteadyTime end = window_start_ + kWindow;
    if (hold_began_ != SteadyTime{}) {
      // A wait under way counts in each window it spans.
      held_this_ += end - std::max(hold_began_, window_start_);
      hold_began_ = end;
    }
    held_last_ = held_this_;
    held_this_ = Duration(0);
    window_start_ = end;
  }
}

void LogLag::HoldBegan(SteadyTime now) {
  Roll(now);
  hold_began_ = now;
}

void LogLag::HoldEnded(SteadyTime now) {
  Roll(now);
  if (hold_began_ == SteadyTime{}) return;
  held_this_ += now - std::max(hold_began_, window_start_);
  hold_began_ = SteadyTime{};
}

bool LogLag::Lagging(SteadyTime now) {
  Roll(now);
  Duration ongoing{0};
  if (hold_began_ != SteadyTime{}) ongoing = now - std::max(hold_began_, window_start_);
  return held_last_ > kWindow / 2 || held_this_ + ongoing > kWindow / 2;
}

size_t PipeCapacity::Add(int fd) {
  std::lock_guard<std::mutex> l(mu_);
  size_t size = SizeOf(fd);
  const size_t room = bound_ > total_ ? bound_ - total_ : 0;
  size_t want = kBasePipeBytes;
  while (want > kPipePageBytes && want > room) want /= 2;
  // The kernel's size may be another (a smaller one past the user's soft
  // limit): only a change is asked for.
  if (size != want) {
    const int got = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
    if (got > 0) size = static_cast<size_t>(got);
  }
  total_ += size;
  return size;
}

void PipeCapacity::Remove(size_t size) {
  std::lock_guard<std::mutex> l(mu_);
  total_ -= std::min(total_, size);
}

void PipeCapacity::RefreshLocked(int fd, size_t* size) {
  // A child may have resized its pipe itself: the kernel's size counts.
  const size_t now = SizeOf(fd);
  if (now == 0 || now == *size) return;
  total_ = total_ - std::min(total_, *size) + now;
  *size = now;
}

bool PipeCapacity::Grow(int fd, size_t* size) {
  std::lock_guard<std::mutex> l(mu_);
  RefreshLocked(fd, size);
  if (*size >= kChattyPipeBytes) return false;
  const size_t want = std::min(std::max(*size, kPipePageBytes) * 2, kChattyPipeBytes);
  if (total_ - std::min(total_, *size) + want > bound_) return false;
  return ResizeLocked(fd, want, size);
}

bool PipeCapacity::Shrink(int fd, size_t* size) {
  std::lock_guard<std::mutex> l(mu_);
  RefreshLocked(fd, size);
  if (*size <= kBasePipeBytes) return false;
  return ResizeLocked(fd, kBasePipeBytes, size);
}

bool PipeCapacity::ResizeLocked(int fd, size_t want, size_t* size) {
  // Refused (EBUSY: it holds more than want; EPERM: past the user's limit):
  // the pipe keeps its size.
  const int got = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
  if (got <= 0 || static_cast<size_t>(got) == *size) return false;
  total_ = total_ - std::min(total_, *size) + static_cast<size_t>(got);
  *size = static_cast<size_t>(got);
  return true;
}

size_t PipeCapacity::total() const {
  std::lock_guard<std::mutex> l(mu_);
  return total_;
}

}  // namespace hux::process::internal
