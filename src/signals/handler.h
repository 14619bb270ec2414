// Handler turns the first SIGTERM or SIGINT into the end of a context: the
// daemon context that the normal and CI runners derive at the start of their
// run. It neither forwards signals, nor reloads, nor ends the process;
// whoever waits on the context performs the shutdown.
//
// Start derives a cancelable context from the parent, subscribes a queue of
// 10 to SIGTERM and SIGINT through the SignalHub (the signals must be blocked,
// see BlockProcessSignals) and starts the handler's task, which logs
//   INFO "signals: received terminated, initiating shutdown"
// ("interrupt" for SIGINT) for a signal and cancels the context. The task
// ends when the context ends (by a signal, the parent or the caller) or on
// Stop. Further signals stay absorbed by the subscription until Stop. The
// task's thread is made only once one of these happens: a daemon that is
// never signalled has no thread waiting for it.
//
// Start while started returns the same context and cancel function. Stop
// unsubscribes, ends the thread and waits for it; it does not cancel the
// context, and does nothing when not started. A handler may be started again
// after Stop; it then derives a new context. Start and Stop may be called
// from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/deferred_thread.h"
#include "base/signal.h"

namespace hux::signals {

class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() { Stop(); }

  std::pair<Context, CancelFunc> Start(const Context& parent);
  void Stop();

 private:
  static void Loop(Context ctx, CancelFunc cancel, Signal shutdown,
                   std::shared_ptr<Chan<int>> sig_chan, Signal done);

  std::mutex handlerMu_;
  // Guarded by handlerMu_: the fields of one started run.
  std::shared_ptr<Chan<int>> sigChan_;
  CancelFunc cancel_;
  Context ctx_;
  Signal done_;        // fired when the task has ended
  Signal shutdownCh_;  // fired by Stop to end the task
  bool started_ = false;
  int subscription_ = -1;
  std::unique_ptr<DeferredThread> thread_;
};

std::unique_ptr<Handler> NewHandler();

}  // namespace hux::signals
