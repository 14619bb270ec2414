/*
 * Turns blocked process signals into queue entries: a single thread, started by the first
 * subscription, polls a signalfd and offers each signal number it reads to the matching queues.
 * The descriptor's mask is the union of all subscriptions, and both mask changes and reads happen
 * under mu_. Shutdown sets a flag, then writes to an eventfd to get the thread out of poll.
 */
#include "base/signal_hub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace hux {

void BlockProcessSignals(std::initializer_list<int> extra) {
  std::vector<int> handled = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  handled.insert(handled.end(), extra.begin(), extra.end());
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : handled) {
    // SIG_IGN survives exec, so an inherited disposition is undone here. With SIGCHLD ignored, the
    // kernel would discard the exit status of children.
    sigaction(sig, &sa, nullptr);
    sigaddset(&set, sig);
  }
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreUnhandledSignals() {
  struct sigaction ign = {};
  sigemptyset(&ign.sa_mask);
  ign.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    switch (sig) {
      case SIGKILL:
      case SIGSTOP:
      case SIGCHLD:
      case SIGTERM:
      case SIGINT:
      case SIGHUP:
      case SIGQUIT:
        continue;
      default:
        break;
    }
    // With SIGRTMIN at 34, for example, this skips 32 and 33.
    if (sig >= 32 && sig < SIGRTMIN) continue;  // the C library's own
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) != 0) continue;
    if ((cur.sa_flags & SA_SIGINFO) == 0 && cur.sa_handler == SIG_DFL) {
      sigaction(sig, &ign, nullptr);
    }
  }
}

SignalHub& SignalHub::Instance() {
  static SignalHub hub;
  return hub;
}

SignalHub::~SignalHub() { Shutdown(); }

int SignalHub::Subscribe(std::vector<int> signals, std::shared_ptr<Chan<int>> queue) {
  if (!queue) return -1;
  std::lock_guard<std::mutex> life(life_mu_);
  bool dead;
  {
    std::lock_guard<std::mutex> l(mu_);
    dead = !running_;
  }
  if (dead && thread_.joinable()) {
    // It left on an error it cannot recover from; start afresh.
    thread_.join();
    thread_ = std::jthread();
  }
  if (!thread_.joinable()) {
    // The descriptor starts with an empty mask, so the thread can consume nothing until the
    // subscription is in place and ApplyMaskLocked widens the mask.
    sigset_t none;
    sigemptyset(&none);
    UniqueFd sfd(signalfd(-1, &none, SFD_CLOEXEC | SFD_NONBLOCK));
    UniqueFd efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!sfd || !efd) return -1;
    signal_fd_ = std::move(sfd);
    event_fd_ = std::move(efd);
    {
      // Set before the thread exists, since the thread clears running_ when it leaves; a later
      // store could overwrite that.
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = false;
      running_ = true;
    }
    try {
      thread_ = std::jthread([this] { Run(); });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> l(mu_);
      running_ = false;
      return -1;
    }
  }
  Sub sub{0, {}, std::move(queue)};
  sigemptyset(&sub.set);
  for (int sig : signals) sigaddset(&sub.set, sig);
  std::lock_guard<std::mutex> l(mu_);
  int id = sub.id = next_id_++;
  subs_.push_back(std::move(sub));
  ApplyMaskLocked();
  return id;
}

void SignalHub::Unsubscribe(int id) {
  std::lock_guard<std::mutex> life(life_mu_);
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(), [id](const Sub& s) { return s.id == id; });
  // Also taken after Shutdown, which empties subs_, so the mask is never applied to a closed
  // descriptor.
  if (it == subs_.end()) return;
  subs_.erase(it);
  // The thread reads only under mu_: once Unsubscribe returns, a signal
  // nobody wants any more stays pending instead of being read and dropped.
  ApplyMaskLocked();
}

void SignalHub::Shutdown() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (!thread_.joinable()) return;
  {
    // The flag is set before the eventfd write so that the woken thread sees it. mu_ is released
    // before the join because the thread needs it to check the flag and to leave.
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    subs_.clear();
    for (uint64_t& n : read_) n = 0;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(event_fd_.Get(), &one, sizeof one);
  thread_.join();
  thread_ = std::jthread();
  signal_fd_.Reset();
  event_fd_.Reset();
}

// Passing the existing descriptor to signalfd replaces its mask in place, so the copy of the
// number held by Run stays valid.
void SignalHub::ApplyMaskLocked() {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (const Sub& s : subs_) sigorset(&wanted, &wanted, &s.set);
  // A poll in progress on the descriptor is woken by the change.
  signalfd(signal_fd_.Get(), &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Holding mu_ keeps the hub from reading meanwhile, so a signal is either counted in read_ or
// still pending. Counts are not reset here: a signal the hub has read keeps giving true until
// Shutdown.
bool SignalHub::ArrivedOrTake(const std::vector<int>& signals) {
  std::lock_guard<std::mutex> l(mu_);
  bool arrived = false;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) {
    if (sig > 0 && sig < 65 && read_[sig] > 0) arrived = true;
    sigaddset(&set, sig);
  }
  const timespec zero = {0, 0};
  int sig;
  // The zero timeout makes this a poll, repeated until nothing is pending. With one SIGTERM
  // pending, the first call returns it and the second fails with EAGAIN, ending the loop.
  while ((sig = sigtimedwait(&set, nullptr, &zero)) > 0 || (sig < 0 && errno == EINTR)) {
    if (sig > 0) arrived = true;
  }
  return arrived;
}

void SignalHub::Run() {
  const int sfd = signal_fd_.Get();
  const int efd = event_fd_.Get();
  // Tells later Subscribe calls when the thread has left.
  struct Leave {
    SignalHub* hub;
    ~Leave() {
      std::lock_guard<std::mutex> l(hub->mu_);
      hub->running_ = false;
    }
  } leave{this};
  // Nothing here throws: TrySend drops what does not fit, and an allocation
  // failure ends the process (fatal.h).
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // The lock is released before leave is destroyed, so the destructor can take mu_ again.
      if (stopping_) return;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with valid descriptors
    }
    if (fds[1].revents != 0) {
      // Reading resets the eventfd counter; otherwise every later poll would return at once.
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(efd, &v, sizeof v);
    }
    if (fds[0].revents == 0) continue;
    // Read and handed over under mu_, so that no read overlaps a change of
    // the subscriptions and the mask.
    std::lock_guard<std::mutex> l(mu_);
    signalfd_siginfo infos[16];
    // Reads until the non-blocking descriptor is empty, up to 16 entries at a time: 20 waiting
    // entries come as 16, then 4, then EAGAIN.
    for (;;) {
      ssize_t n = read(sfd, infos, sizeof infos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t count = static_cast<size_t>(n) / sizeof(signalfd_siginfo);
      for (size_t i = 0; i < count; ++i) {
        int sig = static_cast<int>(infos[i].ssi_signo);
        if (sig > 0 && sig < 65) ++read_[sig];
        for (const Sub& s : subs_) {
          if (sigismember(&s.set, sig) == 1) s.queue->TrySend(sig);
        }
      }
    }
  }
}

}  // namespace hux
