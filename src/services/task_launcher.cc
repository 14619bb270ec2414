/*
 * Runs posted functions in order on one helper thread, started by the first Post; mu_ guards the
 * queue and the stop flag, and cv_ wakes the helper.
 */
#include "services/task_launcher.h"

#include <system_error>
#include <utility>

namespace hux::services {

TaskLauncher::~TaskLauncher() { Stop(); }

void TaskLauncher::Post(std::function<void()> make) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      bool started = helper_.joinable();
      if (!started) {
        try {
          helper_ = std::jthread([this] { Run(); });
          started = true;
        } catch (const std::system_error&) {
        }
      }
      if (started) {
        queue_.push_back(std::move(make));
        cv_.notify_one();
        return;
      }
    }
  }
  // Runs with mu_ released, so make may itself call Post without deadlock.
  make();
}

void TaskLauncher::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (helper_.joinable()) helper_.join();
}

void TaskLauncher::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    // Testing the queue, not stopping_, makes the helper finish queued work before it ends.
    if (queue_.empty()) return;
    std::function<void()> make = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    make();
    l.lock();
  }
}

}  // namespace hux::services
