/*
 * Parses sd_notify datagrams into messages and manages the life of the socket they arrive on.
 * Creation checks the name, opens the notify directory, clears a stale socket file, binds and sets
 * the mode; the resulting object owns the directory handle, the descriptor and the message queue.
 * Start hands a reader to the shared loop, which fills the queue, and Close ends that reader
 * before it gives up the descriptor and the file. lifecycle_mu_ decides between a Start and a
 * Close that run at the same time.
 */
#include "services/notify.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/paths.h"
#include "base/unix_socket.h"
#include "quillet/quillet.h"
#include "services/notify_dir.h"
#include "services/notify_loop.h"

namespace hux::services {

namespace {

// Compares with six fixed ASCII characters, so the result does not depend on the locale and bytes
// above 127 do not count as white space.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's buffer and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Keeping kRange apart from kOk lets WATCHDOG_USEC refuse a clamped number that ParseLenient's
// callers accept.
enum class IntParse { kOk, kRange, kSyntax };

// Decimal with an optional sign, as the sd_notify senders write it. Out of
// range values are clamped to the nearest representable value (kRange); text
// that is not a number gives 0 (kSyntax).
IntParse ParseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Reached for empty text and for a lone sign.
  if (s.empty()) return IntParse::kSyntax;
  // Accumulate as a negative number so that INT64_MIN is representable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return IntParse::kSyntax;
    int d = c - '0';
    if (!overflow) {
      // Tests whether v * 10 - d would fall below kMin without computing it. Division truncates
      // towards zero, which gives the exact bound for negative numbers: with v at
      // -922337203685477580, a digit 8 still fits and yields kMin, while a 9 moves the bound to
      // -922337203685477579 and counts as overflow. The loop then goes on only to check the
      // remaining characters, so twenty nines followed by x are a syntax error, not a clamped
      // value.
      if (v < (kMin + d) / 10) {
        overflow = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  if (overflow) {
    *out = neg ? kMin : std::numeric_limits<int64_t>::max();
    return IntParse::kRange;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign lands here. It is one more than int64_t can hold,
    // and negating kMin would be undefined.
    if (v == kMin) {
      *out = std::numeric_limits<int64_t>::max();
      return IntParse::kRange;
    }
    v = -v;
  }
  *out = v;
  return IntParse::kOk;
}

// v needs no initial value because ParseInt64 writes its output before anything else. "12x" gives
// 0, and twenty nines give the largest int64_t.
int64_t ParseLenient(std::string_view s) {
  int64_t v;
  ParseInt64(s, &v);
  return v;
}

// The name becomes part of a file name, so separators and ".." are refused wherever they occur,
// even in "a..b". A zero byte would end the path early in system calls.
bool ValidServiceName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Removes a socket file left at name by an earlier run, through the held
// notify directory.
Error RemoveStaleSocket(const HeldDir& dir, const std::string& name) {
  const std::string path = dir.Join(name);
  struct stat st;
  if (Error err = dir.Stat(name, &st)) {
    if (IsErrno(err, ENOENT)) return Error();
    return Errorf("inspect %q: %w", path, err);
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("%w: %q", ErrNotifyPathNotSocket(), path);
  // ENOENT here means that the file vanished after Stat, which is the wanted outcome and no error.
  if (Error err = dir.Remove(name); err && !IsErrno(err, ENOENT)) {
    return Errorf("remove %q: %w", path, err);
  }
  return Error();
}

// Shares ownership of the registry, which therefore lives at least as long as a socket that holds
// this verifier.
class RegistryVerifierImpl : public TokenVerifier {
 public:
  explicit RegistryVerifierImpl(std::shared_ptr<authtoken::Registry> r) : registry_(std::move(r)) {}
  Result<authtoken::Payload> Verify(const std::string& token) const override {
    return authtoken::Verify(registry_.get(), token);
  }

 private:
  std::shared_ptr<authtoken::Registry> registry_;
};

}  // namespace

NotifyMessage ParseNotifyMessage(std::string_view datagram) {
  NotifyMessage m;
  while (!datagram.empty()) {
    size_t nl = datagram.find('\n');
    std::string_view line = datagram.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the loop would parse the last line
    // forever.
    datagram = nl == std::string_view::npos ? std::string_view() : datagram.substr(nl + 1);
    // Only the ends of the line are trimmed. "READY =1" thus has the unknown key "READY " and is
    // ignored, while in "STATUS=a=b" the value keeps its second equals sign.
    line = Trim(line);
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "READY") {
      m.Ready = value == "1";
    } else if (key == "RELOADING") {
      m.Reloading = value == "1";
    } else if (key == "STOPPING") {
      m.Stopping = value == "1";
    } else if (key == "STATUS") {
      m.Status.assign(value);
    } else if (key == "ERRNO") {
      m.Errno = ParseLenient(value);
    } else if (key == "MAINPID") {
      m.MainPID = ParseLenient(value);
    } else if (key == "EXTEND_TIMEOUT_USEC") {
      m.ExtendUsec = ParseLenient(value);
    } else if (key == "WATCHDOG") {
      // Each value sets a field of its own and clears neither, so a datagram with both WATCHDOG=1
      // and WATCHDOG=trigger leaves both set.
      if (value == "1") {
        m.Watchdog = true;
      } else if (value == "trigger") {
        m.WatchdogTrigger = true;
      }
    } else if (key == "WATCHDOG_USEC") {
      int64_t v;
      bool valid = ParseInt64(value, &v) == IntParse::kOk && v >= 1 && v <= kMaxWatchdogUsec;
      // Both fields are written each time, so a valid line clears the mark of an earlier invalid
      // one, and the reverse. A value of 0 is invalid, as is a number that had to be clamped.
      m.WatchdogUsec = valid ? v : 0;
      m.WatchdogUsecInvalid = !valid;
    } else if (key == "FDSTORE") {
      m.FDStore = value == "1";
    } else if (key == "FDSTOREREMOVE") {
      m.FDStoreRemove = value == "1";
    } else if (key == "FDNAME") {
      m.FDName.assign(value);
    } else if (key == "FDPOLL") {
      m.FDPoll = value == "0";
    } else if (key == "HUX_TOKEN") {
      m.Token.assign(value);
    }
  }
  return m;
}

std::shared_ptr<TokenVerifier> RegistryVerifier(std::shared_ptr<authtoken::Registry> registry) {
  return std::make_shared<RegistryVerifierImpl>(std::move(registry));
}

const Error& ErrInvalidServiceName() {
  static const Error e = NewError("invalid service name");
  return e;
}
const Error& ErrNotifyPathTooLong() {
  static const Error e = NewError("notify socket path exceeds AF_UNIX limit");
  return e;
}
const Error& ErrNotifyPathNotSocket() {
  static const Error e = NewError("notify socket path is not a Unix socket");
  return e;
}

Result<std::shared_ptr<NotifySocket>> NewNotifySocket(std::string_view run_dir,
                                                      std::string_view service_name,
                                                      std::shared_ptr<TokenVerifier> verifier) {
  if (!ValidServiceName(service_name)) {
    return Errorf("validate service name: %w",
                  Errorf("%w: %q", ErrInvalidServiceName(), service_name));
  }
  // Checked again at each socket: the runtime directory may be shared.
  Result<HeldDir> dir = PrepareNotifyDirectory(run_dir);
  if (!dir.ok()) return Errorf("create notify directory: %w", dir.error());

  std::string name = std::string(service_name) + ".sock";
  std::string path = dir->Join(name);
  // Under /run the path is /run/hux/notify/<service>.sock, which takes 21 bytes besides the name
  // and leaves room for a name of 86.
  if (path.size() > kMaxSocketPathLen) {
    return Errorf("%w: %q (%d chars)", ErrNotifyPathTooLong(), path, path.size());
  }
  // Has to come before the bind, which fails with EADDRINUSE when the path already exists.
  if (Error err = RemoveStaleSocket(*dir, name)) {
    return Errorf("remove stale notify socket: %w", err);
  }

  Result<UniqueFd> bound = BindUnixDatagram(*dir, name);
  if (!bound.ok()) return Errorf("listen on notify socket: %w", bound.error());
  UniqueFd conn = std::move(*bound);
  // Services may run under any user; the run token is the proof of origin.
  if (Error err = dir->Chmod(name, 0666)) {
    // No NotifySocket exists yet whose destructor could clean up, so the descriptor and the new
    // file are released by hand.
    conn.Reset();
    (void)dir->Remove(name);
    return Errorf("set notify socket permissions: %w", err);
  }
  return std::shared_ptr<NotifySocket>(new NotifySocket(std::move(*dir), std::move(name),
                                                        std::move(path), std::string(service_name),
                                                        std::move(verifier), std::move(conn)));
}

NotifySocket::NotifySocket(HeldDir dir, std::string file_name, std::string path,
                           std::string service_name, std::shared_ptr<TokenVerifier> verifier,
                           UniqueFd conn)
    : dir_(std::move(dir)),
      file_name_(std::move(file_name)),
      path_(std::move(path)),
      service_name_(std::move(service_name)),
      verifier_(std::move(verifier)),
      conn_(std::move(conn)),
      messages_(MakeChan<NotifyMessage>(kNotifyQueueCapacity)) {}

NotifySocket::~NotifySocket() { Close(); }

void NotifySocket::Start(const Context& ctx) {
  if (!ctx) return;
  std::shared_ptr<internal::NotifyReader> reader;
  {
    std::lock_guard<std::mutex> l(lifecycle_mu_);
    if (started_ || closed_) return;
    // The reader gets a plain pointer to this object and the bare descriptor number, so it has to
    // be ended before either goes away. Close does that.
    reader = std::make_shared<internal::NotifyReader>(this, conn_.Get(), ctx, messages_);
    started_ = true;
    reader_ = reader;
  }
  // Outside lifecycle_mu_, which the loop takes under the reader's lock.
  internal::NotifyLoop& loop = internal::NotifyLoop::Shared();
  if (Error err = loop.Watch(reader)) {
    // Recorded before the reader is ended, so a consumer that sees the queue close can already
    // find the reason in ReadErr.
    RecordReadErr(ctx, Errorf("read notify socket: %w", err));
    loop.End(reader);
  }
}

Error NotifySocket::Close() {
  // A second caller waits in call_once until the first has finished, so close_err_ is complete
  // when it is returned.
  std::call_once(close_once_, [this] {
    bool started;
    std::shared_ptr<internal::NotifyReader> reader;
    {
      std::lock_guard<std::mutex> l(lifecycle_mu_);
      // Set before started_ and reader_ are read: a later Start then returns early, and no reader
      // can appear that this call would miss.
      closed_ = true;
      started = started_;
      reader = reader_;
    }
    // A started reader closes the queue itself when it ends, so it is closed here only if there
    // was none.
    if (!started) messages_->Close();
    done_.Fire();
    // Once the reader has ended the loop never reads the descriptor again.
    if (reader) internal::NotifyLoop::Shared().End(reader);
    Error close_err;
    // Release gives up ownership, so the descriptor is closed once and the result of close can be
    // reported.
    if (::close(conn_.Release()) != 0) {
      close_err = Errorf("close notify socket: %w", SysError("close " + path_, errno));
    }
    Error remove_err = dir_.Remove(file_name_);
    if (remove_err && !IsErrno(remove_err, ENOENT)) {
      remove_err = Errorf("remove notify socket: %w", remove_err);
    } else {
      remove_err = Error();
    }
    // Released last because removing the socket file goes through this handle.
    dir_ = HeldDir();
    close_err_ = JoinedErrors(close_err, remove_err);
  });
  return close_err_;
}

Error NotifySocket::ReadErr() const {
  std::shared_lock<std::shared_mutex> l(read_err_mu_);
  return read_err_;
}

// The loop takes lifecycle_mu_ while it holds the reader's lock, so code that holds lifecycle_mu_
// must not call into the loop.
bool NotifySocket::IsClosing() const {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  return closed_;
}

bool NotifySocket::IsAuthorized(const NotifyMessage& msg) const {
  if (!verifier_) return true;
  if (msg.Token.empty()) return false;
  Result<authtoken::Payload> p = verifier_->Verify(msg.Token);
  // A valid token is not enough: one issued to the service "db" is refused on the socket of "web".
  return p.ok() && p->Kind == "service" && p->Name == service_name_;
}

void NotifySocket::RecordReadErr(const Context& ctx, Error err) {
  {
    std::unique_lock<std::shared_mutex> l(read_err_mu_);
    read_err_ = err;
  }
  quillet::FromContext(ctx).Errorf("notify socket %q stopped: %v", service_name_, err);
}

}  // namespace hux::services
