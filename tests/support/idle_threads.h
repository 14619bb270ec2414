// Test helper: whether the other threads of this process sleep. A thread that
// blocks with no time-out makes no context switch until something wakes it;
// one that polls on a time-out makes one at every time-out.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace hux::testing {

// The context switches (voluntary and not) made so far by every thread of
// this process but the caller.
inline long OtherThreadsSwitches() {
  long sum = 0;
  const std::string self = std::to_string(::gettid());
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        sum += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(d);
  return sum;
}

// The number of threads of this process.
inline int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// True once the other threads have made no context switch for a whole
// window (whatever they still had to finish first), false when that never
// happens within the given number of windows. A thread that wakes on a
// time-out shorter than the window never lets it pass.
inline bool OtherThreadsSleep(std::chrono::milliseconds window = std::chrono::milliseconds(300),
                              int windows = 10) {
  long before = OtherThreadsSwitches();
  for (int i = 0; i < windows; ++i) {
    std::this_thread::sleep_for(window);
    const long now = OtherThreadsSwitches();
    if (now == before) return true;
    before = now;
  }
  return false;
}

}  // namespace hux::testing
