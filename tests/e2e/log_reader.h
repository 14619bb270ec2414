// The reader of a daemon's log in end-to-end tests: a pipe for the daemon's
// standard output and error, read by a thread of the test at a pace it
// sets (a log driver that ships lines somewhere slow), and stopped and
// resumed at will (a reader that stalls). Stopped before Start, it takes
// nothing until the test resumes it, so the log is behind by construction
// however fast or slow the machine. Its pace is a ceiling: a reader that
// was held up (by the test or by a busy machine) goes on at its pace, never
// faster to catch up. A test waits for a text to arrive (WaitFor) on the
// reader's own wake-ups, and may lift the pace once what it checks is
// settled, so that the rest of the log takes no longer than it has to.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hux::e2e {

class LogReader {
 public:
  // bytes_per_second 0: as fast as it can.
  explicit LogReader(size_t bytes_per_second) : rate_(bytes_per_second) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r_ = fds[0];
      w_ = fds[1];
    }
  }
  ~LogReader() {
    CloseWriteEnd();
    Resume();
    if (thread_.joinable()) thread_.join();
    if (r_ >= 0) close(r_);
  }
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // For Daemon::Spec::output_fd; close it once the daemon has its copy.
  int write_end() const { return w_; }
  void CloseWriteEnd() {
    if (w_ >= 0) close(w_);
    w_ = -1;
  }

  void Start() {
    thread_ = std::thread([this] { Read(); });
  }
  // The reader takes nothing until Resume (a read under way ends first).
  // Before Start, the reader's first read waits for Resume.
  void Stop() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = false;
    cv_.notify_all();
  }
  // Waits for the end of the log (every writer gone) and returns it.
  std::string ReadToEnd() {
    Resume();
    if (thread_.joinable()) thread_.join();
    return Text();
  }

  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Bytes the reader has taken so far.
  size_t Taken() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_.size();
  }
  bool Has(const std::string& s) const {
    std::lock_guard<std::mutex> l(mu_);
    return text_.find(s) != std::string::npos;
  }
  // Waits until s has arrived, at most bound, or until the log has ended
  // without it; true when it has arrived. Each look searches only what
  // arrived since the last one.
  bool WaitFor(const std::string& s, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> l(mu_);
    size_t from = 0;
    return cv_.wait_for(l, bound, [&] {
      if (text_.find(s, from) != std::string::npos) return true;
      from = text_.size() < s.size() ? 0 : text_.size() - s.size() + 1;
      return ended_;
    }) && text_.find(s, from) != std::string::npos;
  }
  // When the byte at offset arrived (the end of the read that took it);
  // empty when it has not.
  std::optional<std::chrono::system_clock::time_point> ArrivalOf(size_t offset) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), offset,
                               [](size_t at, const auto& a) { return at < a.first; });
    if (it == arrivals_.end()) return std::nullopt;
    return it->second;
  }
  // From now on the reader takes what there is as fast as it can.
  void Unpace() { unpaced_.store(true); }
  // Bytes in the pipe that the reader has not taken.
  int Unread() const {
    int n = 0;
    return ioctl(r_, FIONREAD, &n) == 0 ? n : 0;
  }
  int Capacity() const { return fcntl(r_, F_GETPIPE_SZ); }
  // Waits until the pipe holds at least half its capacity that the reader
  // has not taken, at most bound: the log's writer is held by its reader.
  bool WaitHalfFull(std::chrono::milliseconds bound) const {
    const int capacity = Capacity();
    const auto end = std::chrono::steady_clock::now() + bound;
    while (Unread() < capacity / 2) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void Read() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(10);
    const size_t per_tick = rate_ == 0 ? 65536 : std::max<size_t>(1, rate_ / 100);
    std::string buf(per_tick, '\0');
    auto next = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        if (stopped_) {
          cv_.wait(l, [&] { return !stopped_; });
          next = Clock::now();  // the pace goes on from the resumption
        }
      }
      const bool paced = rate_ != 0 && !unpaced_.load();
      if (!paced && buf.size() < 65536) buf.resize(65536);
      const ssize_t n = read(r_, buf.data(), paced ? per_tick : buf.size());
      {
        std::lock_guard<std::mutex> l(mu_);
        if (n > 0) {
          text_.append(buf.data(), static_cast<size_t>(n));
          arrivals_.emplace_back(text_.size(), std::chrono::system_clock::now());
        }
        ended_ = n <= 0;
        cv_.notify_all();
      }
      if (n <= 0) return;
      if (!paced) continue;
      // The pace of a slow reader, not a wait for an event. A reader woken
      // late takes its next share at once but does not make up for the
      // ticks it missed.
      next = std::max(next + kTick, Clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  const size_t rate_;
  int r_ = -1, w_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> unpaced_{false};
  // Guarded by mu_; cv_ is notified when stopped_ turns false and after
  // each read.
  bool stopped_ = false;
  bool ended_ = false;
  std::string text_;
  // The end of text_ after each read, and when the read returned.
  std::vector<std::pair<size_t, std::chrono::system_clock::time_point>> arrivals_;
};

}  // namespace hux::e2e
