// The CI runner's waits: until the services are stable after their start,
// and until the timers have made the runs a CI run owes them. The CI mode's
// policy (ci_policy.cc) uses them; they are here on their own so that they
// can be driven with a real service manager and timer scheduler.
//
// Every wait runs on the caller's thread, polls its owner's records through
// the owner's own operations and ends early when ctx ends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "services/manager.h"
#include "timers/scheduler.h"

namespace hux::daemon {

// The waits' rhythm and bounds.
inline constexpr Duration kCIStabilityPoll = std::chrono::milliseconds(50);
inline constexpr Duration kCIStabilityWindow = std::chrono::seconds(1);
inline constexpr Duration kCIStabilityBound = std::chrono::seconds(5);
inline constexpr Duration kCITimerPoll = std::chrono::milliseconds(100);
inline constexpr Duration kCITimerBaseDeadline = std::chrono::seconds(5);
inline constexpr Duration kCITimerTriggerGrace = std::chrono::seconds(1);
inline constexpr Duration kCITimerMaxDeadline = std::chrono::seconds(30);

struct ciServiceStabilityState {
  std::string name;
  int restartCount = 0;
};

// A stretch of polls in which every service was running: when it began, and
// each service's restart count then. A restart, or a service it did not know,
// begins the stretch anew.
class ciStabilityWindow {
 public:
  // Whether the services have been stable for at least minimum at now; the
  // first call begins a stretch and answers false.
  bool update(SteadyTime now, const std::vector<ciServiceStabilityState>& states, Duration minimum);
  // update over the restart counts of every service of mgr that has a record.
  bool updateStabilityWindow(SteadyTime now, const services::Manager& mgr, Duration minimum);
  // Forgets the stretch.
  void reset();

 private:
  std::optional<SteadyTime> start_;
  std::map<std::string, int> counts_;
};

// (every service "running", any service "failed"); a failed one answers at
// once.
std::pair<bool, bool> ciCheckServiceStates(const services::Manager& mgr);

// Returns once every service has been running for the stability window of
// consecutive polls with no restart, the manager reports its CI restart
// limit, the bound passes or ctx ends. No result: the runner looks at the
// states afterwards.
void waitForCIServicesStable(const Context& ctx, const services::Manager& mgr);

// A timer with a start-up delay owes its start-up run while that run has not
// started (startupTriggered) and a next trigger is set; once it has started,
// the timer settles like any other when its run has ended, whatever later
// triggers it has.
bool timerNeedsCIVerification(const timers::TimerState& state);
// now + 5 s, moved out to 1 s after the next trigger of every timer that
// still owes its start-up run, never beyond now + 30 s.
WallTime ciTimerVerificationDeadline(WallTime now, const std::vector<timers::TimerState>& states);

// True once the timers have settled (none running, none owing its start-up
// run) or one has failed; false when the verification deadline passes or ctx
// ends first.
bool waitForCITimersStable(const Context& ctx, const timers::Scheduler& sched);

}  // namespace hux::daemon
