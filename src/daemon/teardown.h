// Teardown: the stops of what a run has started, kept in one list and run in
// reverse order of the starts.
//
// Every start-up step that starts something pushes how to stop it, right
// after the start succeeded. However the run ends (a failed step, a stop
// request, the end of the run) the list is unwound from the top, so what was
// started last stops first and nothing that was never started is touched.
// How a piece stops depends on how the run ends (Ending), which every stop is
// handed.
//
// Each stop runs at most once. RunNow stops one piece ahead of the unwinding
// (the hook set-env API after the hooks, the CI run's stop on a shutdown
// request) and may be called from any thread; a second caller of the same
// stop waits until the first has finished it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace hux::daemon {

// How a run ends.
enum class Ending {
  // A start-up step failed: everything stops quietly with short bounds.
  kStartupFailed,
  // The daemon context ended while the services started (normal mode): the
  // services stop as in a shutdown, without its announcements.
  kStartupCanceled,
  // The run's own end: the normal mode's ordered shutdown after the main
  // wait, the CI run's teardown after its report.
  kEnd,
};

class Teardown {
 public:
  // A stop; an error it returns (with an exit code) changes the run's end.
  using Stop = std::function<Error(Ending)>;
  // Names one stop of the list.
  using Id = size_t;

  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

  // Adds the stop of what was just started, on top.
  Id Push(Stop stop);
  // How many stops have been pushed; a mark for UnwindTo.
  size_t Size() const;

  // Runs, from the top down, every stop above mark (those pushed after Size
  // returned mark) that has not run yet. Returns the first error a stop
  // returned.
  Error UnwindTo(size_t mark, Ending ending);
  // Every stop not run yet, from the top down.
  Error Unwind(Ending ending) { return UnwindTo(0, ending); }

  // Runs this one stop now, unless it has run already.
  Error RunNow(Id id, Ending ending);

 private:
  struct Entry {
    Stop stop;
    std::once_flag once;
    Error result;  // written inside once
  };
  Entry* At(Id id) const;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mu_; never shrinks
};

}  // namespace hux::daemon
