#include "base/timer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_start.h"
#include "base/time.h"

namespace hux {
namespace internal {

// One timer. Every field is guarded by the service's mu_, except fn, which
// never changes after creation.
struct TimerState {
  Timer::State state = Timer::State::kPending;
  std::pair<SteadyTime, uint64_t> key;  // position in the queue while pending
  Signal fired;
  std::function<void()> fn;
};

namespace {

// The timer thread and the callback workers.
class TimerService {
 public:
  // Beyond this many busy workers, callbacks queue.
  static constexpr size_t kMaxWorkers = kTimerMaxWorkers;

  std::shared_ptr<TimerState> Start(SteadyTime t, std::function<void()> f) {
    auto s = std::make_shared<TimerState>();
    s->fn = std::move(f);
    std::lock_guard<std::mutex> l(mu_);
    ScheduleLocked(s, t);
    return s;
  }

  bool Stop(const std::shared_ptr<TimerState>& s) {
    std::lock_guard<std::mutex> l(mu_);
    if (s->state != Timer::State::kPending) return false;
    queue_.erase(s->key);
    s->state = Timer::State::kCancelled;
    return true;
  }

  bool ResetAt(const std::shared_ptr<TimerState>& s, SteadyTime t) {
    std::lock_guard<std::mutex> l(mu_);
    bool was_pending = s->state == Timer::State::kPending;
    if (was_pending) queue_.erase(s->key);
    if (s->state == Timer::State::kFired) s->fired = Signal();
    ScheduleLocked(s, t);
    return was_pending;
  }

  Timer::State StateOf(const TimerState& s) {
    std::lock_guard<std::mutex> l(mu_);
    return s.state;
  }

  Signal FiredOf(const TimerState& s) {
    std::lock_guard<std::mutex> l(mu_);
    return s.fired;
  }

  TimerService() {
    thread_ = StartThread([this] { Loop(); });
  }

  void Post(std::function<void()> f) {
    bool starved = false;
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      if (pool_stopping_) return;
      tasks_.push_back(std::move(f));
      if (tasks_.size() > idle_) ReapLocked();  // leavers must not count as capacity
      if (tasks_.size() > idle_ && workers_.size() < kMaxWorkers) StartWorkerLocked();
      // No worker at all, and none could be made: nobody would take the task.
      starved = workers_.empty();
      pool_cv_.notify_one();
    }
    if (starved) {
      std::lock_guard<std::mutex> l(mu_);
      if (!thread_.joinable()) StartTimerThreadLocked();
      starved_ = true;
      cv_.notify_one();
    }
  }

  void SetWorkerIdle(Duration d) {
    std::lock_guard<std::mutex> l(pool_mu_);
    worker_idle_ = d;
  }

  // Stops the timer thread and the workers. Pending timers never fire after
  // this; queued callbacks are dropped, running ones are waited for.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::deque<std::function<void()>> dropped;
    std::list<Worker> workers;
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      pool_stopping_ = true;
      dropped.swap(tasks_);
      pool_cv_.notify_all();
    }
    dropped.clear();
    // Only idle workers leave the list by themselves, and none is idle for
    // long once the pool stops, so it can be taken whole once no Post can
    // add to it.
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      workers.swap(workers_);
    }
    for (Worker& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Worker {
    std::jthread thread;
    bool finished = false;  // guarded by pool_mu_
  };

  // REQUIRES: mu_ held.
  void ScheduleLocked(const std::shared_ptr<TimerState>& s, SteadyTime t) {
    s->state = Timer::State::kPending;
    s->key = {t, next_seq_++};
    if (stopping_) return;  // stays pending for ever
    queue_.emplace(s->key, s);
    if (!thread_.joinable()) thread_ = StartThread([this] { Loop(); });
    cv_.notify_one();
  }

  // For a pool that starves before any timer was armed. Without a thread
  // now, the tasks wait for the next Post or timer. REQUIRES: mu_ held.
  void StartTimerThreadLocked() {
    try {
      thread_ = StartThread([this] { Loop(); });
    } catch (const std::system_error&) {
    }
  }

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stopping_) {
      if (starved_) {
        starved_ = false;
        l.unlock();
        RunStarvedTasks();
        l.lock();
        continue;
      }
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = queue_.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        // A copy: the entry may go while we wait. Waits are cut into
        // slices so that far deadlines cannot overflow.
        const SteadyTime slice = now + std::chrono::hours(24);
        const SteadyTime until = it->first.first < slice ? it->first.first : slice;
        cv_.wait_until(l, until);
        continue;
      }
      std::shared_ptr<TimerState> s = std::move(it->second);
      queue_.erase(it);
      s->state = Timer::State::kFired;
      Signal fired = s->fired;
      l.unlock();
      fired.Fire();
      if (s->fn) Post([s] { s->fn(); });
      s.reset();
      l.lock();
    }
  }

  void Work(Worker* self) {
    std::unique_lock<std::mutex> l(pool_mu_);
    while (!pool_stopping_) {
      if (tasks_.empty()) {
        ++idle_;
        bool woken =
            pool_cv_.wait_for(l, worker_idle_, [&] { return pool_stopping_ || !tasks_.empty(); });
        --idle_;
        if (!woken) {
          // Leaving on its own: nobody waits to join it, and a thread that
          // has ended unjoined would stay behind (and count as leaked).
          for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (&*it != self) continue;
            it->thread.detach();
            workers_.erase(it);
            return;  // self is gone; pool_mu_ is released on the way out
          }
          break;
        }
        continue;
      }
      RunFrontTask(l);
    }
    self->finished = true;
  }

  // Runs the first queued task with pool_mu_ (held by l) released meanwhile.
  void RunFrontTask(std::unique_lock<std::mutex>& l) {
    std::function<void()> f = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    try {
      f();
    } catch (...) {
      // A callback's exception must not end the thread that runs it.
    }
    f = nullptr;  // release what the callback held outside the lock
    l.lock();
  }

  // One more worker, if the system gives a thread. REQUIRES: pool_mu_ held.
  void StartWorkerLocked() {
    Worker& w = workers_.emplace_back();
    try {
      w.thread = StartThread([this, &w] { Work(&w); });
    } catch (const std::system_error&) {
      workers_.pop_back();
    }
  }

  // The last resort of a pool that has no worker and cannot make one (a
  // full pids cgroup, no memory for a stack): the timer thread runs the
  // queued callbacks itself, asking for a worker again before each, so that
  // nothing waits for a task that no thread would run. Timers fire late
  // meanwhile, by as long as the callbacks take.
  void RunStarvedTasks() {
    std::unique_lock<std::mutex> l(pool_mu_);
    while (!pool_stopping_ && !tasks_.empty()) {
      ReapLocked();
      if (workers_.empty()) StartWorkerLocked();
      if (!workers_.empty()) {
        pool_cv_.notify_one();
        return;
      }
      RunFrontTask(l);
    }
  }

  // Joins the workers that have left. REQUIRES: pool_mu_ held.
  void ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished) {
        it->thread.join();  // it has released pool_mu_ for good
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  // Guarded by mu_: the queue of pending timers (by due time, then order of
  // arming), the sequence counter, the stopping flag, and every TimerState.
  std::map<std::pair<SteadyTime, uint64_t>, std::shared_ptr<TimerState>> queue_;
  uint64_t next_seq_ = 0;
  bool stopping_ = false;
  bool starved_ = false;  // the pool has tasks that no worker will take
  std::condition_variable cv_;
  std::jthread thread_;  // started with the first timer (or a starved pool)

  std::mutex pool_mu_;
  // Guarded by pool_mu_.
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  size_t idle_ = 0;  // workers waiting for a task
  // How long an idle worker waits for work before it leaves.
  Duration worker_idle_ = std::chrono::seconds(5);
  bool pool_stopping_ = false;
  std::condition_variable pool_cv_;
};

TimerService& Service() {
  // Never destroyed, so timers used by other static objects' destructors
  // stay valid; its threads are joined by `joiner` at normal process end.
  static TimerService* service = new TimerService();
  static struct Joiner {
    ~Joiner() { service->Shutdown(); }
  } joiner;
  return *service;
}

}  // namespace

void RunAsync(std::function<void()> f) { Service().Post(std::move(f)); }

void SetTimerWorkerIdleForTesting(Duration d) { Service().SetWorkerIdle(d); }

}  // namespace internal

Timer Timer::AfterFunc(Duration d, std::function<void()> f) {
  return AtFunc(DeadlineAfter(d), std::move(f));
}

Timer Timer::AtFunc(std::chrono::steady_clock::time_point t, std::function<void()> f) {
  return Timer(internal::Service().Start(t, std::move(f)));
}

bool Timer::Stop() { return s_ && internal::Service().Stop(s_); }

bool Timer::Reset(Duration d) { return ResetAt(DeadlineAfter(d)); }

bool Timer::ResetAt(std::chrono::steady_clock::time_point t) {
  return s_ && internal::Service().ResetAt(s_, t);
}

Timer::State Timer::state() const {
  return s_ ? internal::Service().StateOf(*s_) : State::kCancelled;
}

Signal Timer::Fired() const {
  // A null timer never fires.
  return s_ ? internal::Service().FiredOf(*s_) : Signal();
}

}  // namespace hux
