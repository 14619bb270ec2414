// POSIX signals for a multi-threaded process.
//
// main calls BlockProcessSignals before any thread starts, so every thread
// inherits a mask that blocks the signals the daemon handles. Blocked signals
// stay pending for the process (also as PID 1) until the SignalHub's thread
// reads them from a signalfd and hands each to the bounded queue of every
// subscriber that asked for it. A full queue drops the signal, and several
// signals of one kind may coalesce into one: subscribers treat a signal as
// "at least one arrived" (the reaper loops until no child is left to reap).
#pragma once

#include <signal.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/unique_fd.h"

namespace hux {

// Resets SIGCHLD, SIGTERM, SIGINT, SIGHUP and SIGQUIT (and the extra ones) to
// their default dispositions, ignores SIGPIPE, and blocks all of those but
// SIGPIPE in the calling thread. REQUIRES: no other thread runs yet.
void BlockProcessSignals(std::initializer_list<int> extra = {});

// Ignores every catchable signal that still has its default disposition,
// except SIGCHLD, SIGTERM, SIGINT, SIGHUP and SIGQUIT (which
// BlockProcessSignals holds for the SignalHub) and the two signals the C
// library keeps for itself. So the daemon neither dies nor stops of a signal
// it does not handle (SIGUSR1, SIGALRM, SIGTSTP, a real-time signal, ...),
// whether or not it is PID 1. A fault still ends it: the kernel restores a
// fault signal's default action before delivering it. A handler already in
// place (a sanitizer's) is kept. Children still start with default
// dispositions (process/spawn resets every signal that is not at its
// default). REQUIRES: no other thread runs yet; the daemon's entry only.
void IgnoreUnhandledSignals();

class SignalHub {
 public:
  static SignalHub& Instance();

  // Delivers every later arrival of any of signals to queue (with TrySend).
  // The signals must be blocked (see BlockProcessSignals). Starts the hub's
  // thread on first use. Returns an id for Unsubscribe, or -1 for a null
  // queue or when the hub cannot start (no signalfd, eventfd or thread).
  int Subscribe(std::vector<int> signals, std::shared_ptr<Chan<int>> queue);
  // Stops delivering to the subscription id. Signals it alone wanted stay
  // pending for a later subscriber.
  void Unsubscribe(int id);
  // Stops and joins the thread and drops every subscription. A later
  // Subscribe starts afresh.
  void Shutdown();

  // Whether one of signals (blocked ones) has arrived: read by the hub
  // since it started, or still pending, in which case it is taken here and
  // reaches no subscriber. Exact, since no read is under way meanwhile:
  // for the last look before a step that a stop request must prevent,
  // when the subscriber that acts on it may not have come round yet.
  bool ArrivedOrTake(const std::vector<int>& signals);

  ~SignalHub();

 private:
  SignalHub() = default;
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  struct Sub {
    int id;
    sigset_t set;
    std::shared_ptr<Chan<int>> queue;
  };
  void Run();
  // Points the signalfd at the signals some subscriber wants. REQUIRES:
  // life_mu_ and mu_ held.
  void ApplyMaskLocked();

  // Serialises Subscribe, Unsubscribe and Shutdown, so that the thread and
  // the descriptors are started and stopped as one. Taken before mu_.
  std::mutex life_mu_;
  std::mutex mu_;
  // Guarded by mu_.
  uint64_t read_[65] = {};  // per signal number: arrivals the hub has read
  std::vector<Sub> subs_;
  int next_id_ = 1;
  bool stopping_ = false;
  bool running_ = false;  // the thread serves the signalfd

  // Guarded by life_mu_. Created with the thread and closed only after it has
  // been joined; the thread reads them.
  UniqueFd signal_fd_;
  UniqueFd event_fd_;  // written to wake the thread for shutdown
  std::jthread thread_;
};

}  // namespace hux
