// The per-service notify socket: a Unix datagram socket, one per run of a
// service of notify type "sd-notify", on which the service reports readiness,
// status and liveness in the key=value text protocol of sd_notify, extended by
// the key HUX_TOKEN that carries the run's token.
//
// Contract:
// - NewNotifySocket binds <runDir>/hux/notify/<service>.sock (mode 0666 in a
//   directory of mode 0755), replacing a stale socket file but never another
//   kind of file. Every step after the directory is opened goes through its
//   descriptor (services/notify_dir.h).
// - Start hands the socket to the one loop that reads every notify socket of
//   the process (services/notify_loop.h): no thread per socket, and no
//   wake-up while nothing is sent. The reader accepts a datagram only when it
//   carries a token that the verifier knows as this service's (with no
//   verifier every datagram is accepted) and queues the parsed message on
//   Messages(), a bounded queue of 16. When the queue is full the reader
//   waits for room, so nothing accepted is ever dropped; further datagrams
//   wait in the kernel's socket buffer. Refused datagrams vanish without a
//   log line.
// - The queue is closed when the reader ends (a read failure, Close, or the
//   end of the context given to Start), or by Close when no reader ever ran:
//   its consumer sees the end of the stream either way.
// - Close is idempotent and returns the same result on every call. It ends
//   the reader before it closes the descriptor, so the descriptor number can
//   never be read by a reader that outlived it, then removes the socket file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "authtoken/authtoken.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/dirs.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/unique_fd.h"
#include "services/watchdog.h"

namespace hux::services {

namespace internal {
class NotifyLoop;
struct NotifyReader;
}  // namespace internal

// One parsed datagram. Every field starts zero for each datagram.
struct NotifyMessage {
  std::string Token{};               // HUX_TOKEN
  bool Ready = false;                // READY=1
  bool Reloading = false;            // RELOADING=1
  bool Stopping = false;             // STOPPING=1
  std::string Status{};              // STATUS, unchanged (may be empty)
  int64_t Errno = 0;                 // ERRNO
  int64_t MainPID = 0;               // MAINPID
  int64_t ExtendUsec = 0;            // EXTEND_TIMEOUT_USEC
  bool Watchdog = false;             // WATCHDOG=1
  bool WatchdogTrigger = false;      // WATCHDOG=trigger
  int64_t WatchdogUsec = 0;          // WATCHDOG_USEC, when valid (1..kMaxWatchdogUsec)
  bool WatchdogUsecInvalid = false;  // WATCHDOG_USEC present but not valid
  bool FDStore = false;              // FDSTORE=1
  bool FDStoreRemove = false;        // FDSTOREREMOVE=1
  std::string FDName{};              // FDNAME
  bool FDPoll = false;               // FDPOLL=0

  friend bool operator==(const NotifyMessage&, const NotifyMessage&) = default;
};

// Parses one datagram: lines split at '\n', each trimmed of surrounding
// white space, empty lines and lines without '=' skipped, split at the first
// '='. Keys are exact and upper case; unknown keys are ignored; a later line
// wins over an earlier one for the same field.
NotifyMessage ParseNotifyMessage(std::string_view datagram);

// The token check of a notify socket. The service manager hands its run-token
// registry in through RegistryVerifier.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual Result<authtoken::Payload> Verify(const std::string& token) const = 0;
};

// A TokenVerifier over a run-token registry (which may be null: every token
// is then unknown).
std::shared_ptr<TokenVerifier> RegistryVerifier(std::shared_ptr<authtoken::Registry> registry);

// The fixed errors of socket creation, recognised with Is().
const Error& ErrInvalidServiceName();   // "invalid service name"
const Error& ErrNotifyPathTooLong();    // "notify socket path exceeds AF_UNIX limit"
const Error& ErrNotifyPathNotSocket();  // "notify socket path is not a Unix socket"

// The longest socket path: the size of sun_path less its terminating zero.
inline constexpr size_t kMaxSocketPathLen = 107;
// Capacity of the message queue.
inline constexpr size_t kNotifyQueueCapacity = 16;
// Largest datagram read; the rest of a longer one is lost.
inline constexpr size_t kNotifyBufferSize = 4096;

class NotifySocket {
 public:
  ~NotifySocket();  // Closes the socket (see Close).
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Starts the reader under ctx: its end ends the reader. Only the first
  // call on an open socket with a present context does anything.
  void Start(const Context& ctx);
  // Idempotent; the first call's result is returned on every call.
  Error Close();

  const std::string& Path() const { return path_; }
  const std::string& ServiceName() const { return service_name_; }
  // The queue of accepted messages, for its one consumer at a time.
  const std::shared_ptr<Chan<NotifyMessage>>& Messages() const { return messages_; }
  // The error that ended the reader, if any.
  Error ReadErr() const;

  // Exposed for tests: whether the message would be accepted.
  bool IsAuthorized(const NotifyMessage& msg) const;

 private:
  friend Result<std::shared_ptr<NotifySocket>> NewNotifySocket(std::string_view, std::string_view,
                                                               std::shared_ptr<TokenVerifier>);
  friend class internal::NotifyLoop;
  NotifySocket(HeldDir dir, std::string file_name, std::string path, std::string service_name,
               std::shared_ptr<TokenVerifier> verifier, UniqueFd conn);

  bool IsClosing() const;
  void RecordReadErr(const Context& ctx, Error err);

  HeldDir dir_;                  // the notify directory; released by Close
  const std::string file_name_;  // the socket file's name in dir_
  const std::string path_;
  const std::string service_name_;
  const std::shared_ptr<TokenVerifier> verifier_;  // may be null
  UniqueFd conn_;                                  // closed by Close, after the reader has ended
  const std::shared_ptr<Chan<NotifyMessage>> messages_;
  Signal done_;  // fired by Close

  std::once_flag close_once_;
  Error close_err_;  // written once under close_once_

  mutable std::mutex lifecycle_mu_;
  // Guarded by lifecycle_mu_. Once closed_ is set, started_ and reader_ never
  // change again, so Close reads them after setting it.
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<internal::NotifyReader> reader_;  // the loop's state of this socket

  mutable std::shared_mutex read_err_mu_;
  Error read_err_;  // guarded by read_err_mu_
};

// Creates and binds the socket of one service under runDir; the verifier is
// optional (null: every datagram is accepted).
Result<std::shared_ptr<NotifySocket>> NewNotifySocket(std::string_view run_dir,
                                                      std::string_view service_name,
                                                      std::shared_ptr<TokenVerifier> verifier);

}  // namespace hux::services
