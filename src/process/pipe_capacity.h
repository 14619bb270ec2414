// PipeCapacity: the kernel memory of the capture pipes, as one bound.
//
// What a child has written and the output loop has not read yet waits in
// its pipe, in kernel memory that is charged to the daemon's container and,
// without CAP_SYS_RESOURCE, to its user's pipe pages (past that soft limit
// new pipes get a page or two). So the capacity of all the capture pipes
// together is bounded: a pipe starts at kBasePipeBytes (the kernel's usual
// size; less once the bound is reached, down to a page), grows by doubling
// up to kChattyPipeBytes while the log's reader keeps up and the bound has
// room (a larger pipe then lets a chatty child run ahead of the loop), and
// shrinks back to the base once the reader falls behind, when a larger pipe
// would only hold more in the kernel. With the bound's default, 256 services
// that write without pause have at most 40 MiB of pipes between them, and
// hold less: their quiet stderr pipes hold nothing.
#pragma once

#include <cstddef>
#include <mutex>

#include "base/time.h"

namespace hux::process::internal {

inline constexpr size_t kBasePipeBytes = 64 * 1024;
inline constexpr size_t kChattyPipeBytes = 1024 * 1024;
inline constexpr size_t kPipeCapacityBytes = 40 * 1024 * 1024;
inline constexpr size_t kPipePageBytes = 4096;

// Whether the log's reader keeps up, as the pipes' sizes need it: the
// output loop has waited for the log's room for less than half of the
// current second and of the one before. A log written to a file keeps up
// though the loop waits now and then; a reader slower than the children
// does not.
class LogLag {
 public:
  // The loop waits for the log's room from now until HoldEnded.
  void HoldBegan(SteadyTime now);
  void HoldEnded(SteadyTime now);
  bool Lagging(SteadyTime now);

 private:
  static constexpr Duration kWindow = std::chrono::seconds(1);
  void Roll(SteadyTime now);
  SteadyTime window_start_{};
  SteadyTime hold_began_{};  // while the loop waits; else the epoch
  Duration held_this_{0}, held_last_{0};
};

class PipeCapacity {
 public:
  explicit PipeCapacity(size_t total = kPipeCapacityBytes) : bound_(total) {}
  PipeCapacity(const PipeCapacity&) = delete;
  PipeCapacity& operator=(const PipeCapacity&) = delete;

  // A new pipe (fd, either end): set to the base size, or the largest that
  // still fits the bound (a page at least). Returns the size it has, which
  // counts until Remove.
  size_t Add(int fd);
  // A pipe of size is closed.
  void Remove(size_t size);
  // Doubles the pipe *size (the kernel's size: a child may resize its
  // pipe) if the bound has room, up to kChattyPipeBytes; *size becomes
  // what it has. False when it did not grow.
  bool Grow(int fd, size_t* size);
  // Sets a pipe larger than the base back to it, when what it holds fits;
  // *size becomes what it has. False when it did not shrink.
  bool Shrink(int fd, size_t* size);

  size_t total() const;
  size_t bound() const { return bound_; }

 private:
  // Takes the kernel's size of fd for *size. REQUIRES: mu_ held.
  void RefreshLocked(int fd, size_t* size);
  // Sets fd to want bytes (a power of two pages) and accounts the change
  // from *size. REQUIRES: mu_ held.
  bool ResizeLocked(int fd, size_t want, size_t* size);

  const size_t bound_;
  mutable std::mutex mu_;
  size_t total_ = 0;  // guarded by mu_: the sizes of the pipes added
};

}  // namespace hux::process::internal
