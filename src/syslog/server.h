// The syslog receiver: binds the local syslog datagram socket, names the
// sending service of every datagram by the sender's process ID (passed by the
// kernel as SO_PASSCRED credentials) and writes the text into the daemon's
// log as "[syslog:SERVICE] text" at the level of the message's severity.
//
// Contract:
// - Start refuses a regular file or any other non-socket at the path and a
//   socket another receiver answers on; a socket file nobody has bound is
//   replaced. The socket is made mode 0666 so that services of any user can
//   log. The start context bounds the run: when it ends, the receiver stops.
// - Three tasks per run: the read task, which blocks until a datagram
//   arrives, the run stops or the start context ends (an idle receiver costs
//   no wake-up), the dispatch task (the only caller of the event callback)
//   and the watcher of the start context. Reading never waits for event
//   delivery: events go through a queue of 128 and are dropped with a WARN
//   line when it is full.
// - StopContext stops the current run and returns its result (the read
//   error that ended it, if any, joined with close and removal failures);
//   concurrent and repeated stops return the same result. The socket file
//   is removed only while it is still the file this run bound.
// - A stopped receiver can be started again once its dispatch task has
//   delivered the last run's events.
// - The event callback must not own the Server: the destructor stops the run
//   and joins every task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/unique_fd.h"
#include "base/waitgroup.h"
#include "base/wake_fd.h"
#include "events/events.h"
#include "quillet/burst_log.h"

namespace hux::syslog {

inline constexpr mode_t kSocketMode = 0666;
inline constexpr size_t kEventQueueCapacity = 128;
// How long a stop waits for the dispatch task to deliver what is queued.
inline constexpr std::chrono::milliseconds kDrainWait{100};
// One byte more than the largest datagram handled, so that a longer one is
// seen even where the kernel does not flag the truncation.
inline constexpr size_t kDataBufferSize = 8193;
inline constexpr size_t kMaxDatagramSize = 8192;
// Room for one credentials message: a 16-byte header and the 12-byte
// credentials record, padded.
inline constexpr size_t kControlBufferSize = 32;
inline constexpr std::string_view kUnknownService = "unknown";

// Names the service whose process has a process ID; empty when none has.
class ServiceResolver {
 public:
  virtual ~ServiceResolver() = default;
  virtual std::string GetServiceByPID(int pid) const = 0;
};

// The fixed errors of the receiver, recognised with Is().
const Error& ErrSyslogAlreadyRunning();  // "syslog socket already running"
const Error& ErrSyslogHandleExisting();  // "failed to handle existing socket"
const Error& ErrSyslogCreate();          // "failed to create syslog socket"
const Error& ErrSyslogPassCred();        // "failed to set SO_PASSCRED"
const Error& ErrSyslogPermissions();     // "failed to set socket permissions"
const Error& ErrSyslogPathNotSocket();   // "path exists and is not a socket"

class Server {
 public:
  // Nothing is opened yet. callback and resolver may be absent.
  Server(std::string socket_path, events::EventCallback callback,
         std::shared_ptr<const ServiceResolver> resolver);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Start(const Context& ctx);
  // The context only carries the logging settings of the stop's lines.
  Error StopContext(const Context& ctx);

  const std::string& SocketPath() const { return socket_path_; }

 private:
  // REQUIRES: server_mu_ held.
  bool DispatchPendingLocked() const;
  // REQUIRES: server_mu_ held. lifecycle is the current run's.
  bool IsCurrentLocked(const Signal& lifecycle) const;
  bool IsRunning() const;
  // Queues an event of the current run; dropped when not running or full.
  void EmitEvent(const Context& ctx, events::Event ev);
  // lifecycle: the run the request belongs to; nullopt for whichever runs.
  Error StopServer(const Context& ctx, const std::optional<Signal>& lifecycle);
  void CloseEventQueue(const std::shared_ptr<Chan<events::Event>>& queue);
  // The read task's way out on a fatal error: records it as the run's
  // result and stops the run on a task of its own.
  void StopForReadError(const Context& ctx, const Signal& lifecycle, const Error& err);

  void ReadLoop(Context ctx, int fd, WakeFd wake, Signal lifecycle);
  void HandleMessage(const Context& ctx, std::string_view data, int pid);
  void DispatchLoop(std::shared_ptr<Chan<events::Event>> queue, Signal done);
  void Watch(Context ctx, Signal lifecycle);

  const std::string socket_path_;
  const events::EventCallback event_callback_;
  const std::shared_ptr<const ServiceResolver> service_resolver_;
  // Any local process may send datagrams: each kind of drop is logged for
  // the first of a burst, then once a second with a count.
  quillet::BurstLog truncated_log_, full_log_;

  mutable std::mutex server_mu_;
  // Guarded by server_mu_. conn_ and wake_ are closed by the stop only after
  // the read task, their one reader, has ended.
  UniqueFd conn_;
  WakeFd wake_;           // wakes the read task's poll: the stop, the start context's end
  UniqueFd socket_file_;  // O_PATH descriptor pinning the bound file's identity
  bool running_ = false;
  bool stopping_ = false;
  std::shared_ptr<Chan<events::Event>> event_queue_;
  std::optional<Signal> dispatch_done_;
  std::optional<Signal> lifecycle_done_;
  std::optional<Signal> stop_done_;
  Error terminal_err_;
  Error stop_err_;
  // Every task ever started and not yet joined; joined by the next Start
  // (outside the lock) and by the destructor.
  std::vector<std::jthread> tasks_;

  WaitGroup read_group_;  // counts the running read task
};

// A receiver for socket_path; nothing is opened yet.
std::unique_ptr<Server> NewServer(std::string socket_path, events::EventCallback callback,
                                  std::shared_ptr<const ServiceResolver> resolver);

}  // namespace hux::syslog
