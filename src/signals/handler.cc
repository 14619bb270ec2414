/*
 * Turns a SIGTERM or SIGINT taken from a queue into the cancellation of a context. Start builds
 * the context, signals and queue of one run under the mutex and gives Loop copies of them, so the
 * task touches neither the members nor the lock. Stop clears the run and fires the shutdown signal
 * under the lock, then waits outside it for the task's done signal.
 */
#include "signals/handler.h"

#include <signal.h>

#include <optional>

#include "base/select.h"
#include "base/signal_hub.h"
#include "quillet/quillet.h"

namespace hux::signals {

namespace {

constexpr size_t kQueueSize = 10;

// Loop lets only SIGTERM and SIGINT through, so whatever is not SIGTERM may read as an interrupt.
const char* Describe(int sig) { return sig == SIGTERM ? "terminated" : "interrupt"; }

}  // namespace

std::unique_ptr<Handler> NewHandler() { return std::make_unique<Handler>(); }

std::pair<Context, CancelFunc> Handler::Start(const Context& parent) {
  std::lock_guard<std::mutex> l(handlerMu_);
  if (started_) return {ctx_, cancel_};
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  done_ = Signal();
  shutdownCh_ = Signal();
  sigChan_ = MakeChan<int>(kQueueSize);
  started_ = true;
  subscription_ = SignalHub::Instance().Subscribe({SIGTERM, SIGINT}, sigChan_);
  thread_ = std::make_unique<DeferredThread>();
  thread_->Start({shutdownCh_, ctx_.Done()}, {sigChan_->recv_waitable()},
                 [ctx = ctx_, cancel = cancel_, shutdown = shutdownCh_, chan = sigChan_,
                  done = done_] { Loop(ctx, cancel, shutdown, chan, done); });
  return {ctx_, cancel_};
}

void Handler::Stop() {
  std::unique_ptr<DeferredThread> thread;
  Signal done;
  {
    std::lock_guard<std::mutex> l(handlerMu_);
    if (!started_) return;
    started_ = false;
    ctx_ = Context();
    cancel_ = nullptr;
    if (subscription_ >= 0) SignalHub::Instance().Unsubscribe(subscription_);
    subscription_ = -1;
    shutdownCh_.Fire();
    done = done_;
    thread = std::move(thread_);
  }
  done.Wait();
  // thread joins here.
}

void Handler::Loop(Context ctx, CancelFunc cancel, Signal shutdown,
                   std::shared_ptr<Chan<int>> sig_chan, Signal done) {
  try {
    for (;;) {
      std::optional<int> sig;
      int k = Select({OnSignal(shutdown), OnDone(ctx), OnRecv(*sig_chan, sig)});
      // Only index 2, the queue, with a value in hand goes on; 0 (shutdown) and 1 (context ended)
      // leave the loop.
      if (k != 2 || !sig) break;
      if (*sig != SIGTERM && *sig != SIGINT) continue;
      try {
        quillet::FromContext(ctx).Infof("signals: received %v, initiating shutdown",
                                        Describe(*sig));
      } catch (...) {
        // A lost log line must not keep the daemon from shutting down.
      }
      // A further signal taken after the context has ended is logged but does not cancel again.
      if (!ctx.Ended()) cancel();
    }
  } catch (...) {
    // Nothing here throws; the thread would end like on Stop.
  }
  // Reached after exceptions too, since Stop waits for it without a time limit.
  done.Fire();
}

}  // namespace hux::signals
