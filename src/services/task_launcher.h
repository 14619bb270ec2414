// TaskLauncher: creates threads on a helper thread of its own.
//
// Creating a thread costs a few hundred microseconds (a stack mapping, the
// clone, its first page faults). The daemon starts its services one after
// another, and each start creates a supervision thread; handing that creation
// to the helper lets the next service's spawn go on meanwhile.
//
// Post queues a function that creates (and stores) a thread; the helper runs
// the queued functions in order. Stop runs what is still queued and ends the
// helper; a Post after Stop runs its function on the caller's thread. A
// function must not throw.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace hux::services {

class TaskLauncher {
 public:
  TaskLauncher() = default;
  TaskLauncher(const TaskLauncher&) = delete;
  TaskLauncher& operator=(const TaskLauncher&) = delete;
  // Stop().
  ~TaskLauncher();

  // Runs make on the helper thread, which starts with the first call. When
  // the helper cannot be started, or after Stop, make runs here.
  void Post(std::function<void()> make);

  // Returns once everything posted before has run; the helper has ended.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the queued functions and whether Stop has begun.
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Started under mu_ by the first Post; joined by Stop.
  std::jthread helper_;
};

}  // namespace hux::services
