#include "daemon/pidfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/dirs.h"
#include "base/fatal.h"
#include "base/format.h"
#include "base/paths.h"
#include "daemon/exit_codes.h"
#include "quillet/logger.h"

namespace hux::daemon {

const Error& ErrWritePIDFile() {
  static const Error e = NewError("failed to write PID file");
  return e;
}

namespace {

uint64_t RandomNumber() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint64_t>(getpid()) * 2654435761u ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

std::string OwnPIDText() { return Format("%d\n", static_cast<int>(getpid())); }

// The file at path when it is a regular file (not a link) whose whole content
// is this process's PID, with or without the newline: left behind by an
// earlier run of a daemon that had our PID in this PID namespace.
std::unique_ptr<PIDFile> OpenOwnStaleFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return nullptr;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  char buf[32];
  ssize_t n = read(fd.Get(), buf, sizeof buf);
  if (n <= 0) return nullptr;
  std::string content(buf, static_cast<size_t>(n));
  std::string own = OwnPIDText();
  if (content != own && content != own.substr(0, own.size() - 1)) return nullptr;
  return std::make_unique<PIDFile>(path, st.st_dev, st.st_ino, std::move(fd));
}

// The fatal exit's removal: no allocation, no staging, only the check that
// the name still holds the file this run created.
void RemoveAtFatalExit(void* arg) {
  const auto* f = static_cast<const PIDFile*>(arg);
  f->RemoveIfStillOwn();
}

}  // namespace

PIDFile::PIDFile(std::string path, dev_t dev, ino_t ino, UniqueFd file)
    : path_(std::move(path)), dev_(dev), ino_(ino), file_(std::move(file)) {
  fatalSlot_ = AddFatalCleanup(RemoveAtFatalExit, this);
}

PIDFile::~PIDFile() { RemoveFatalCleanup(fatalSlot_); }

void PIDFile::RemoveIfStillOwn() const {
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

Result<std::unique_ptr<PIDFile>> WritePIDFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    return Errorf("%w: %s: %w", ErrWritePIDFile(), path, SysError("open " + path, errno));
  }
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) {
    return Errorf("%w: stat %s: %w", ErrWritePIDFile(), path, ErrnoError(errno));
  }
  auto file = std::make_unique<PIDFile>(path, st.st_dev, st.st_ino, std::move(fd));
  std::string text = OwnPIDText();
  ssize_t n = write(file->file_.Get(), text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    Error cause = SysError("write " + path, n < 0 ? errno : EIO);
    file->Remove();
    return Errorf("%w: %s: %w", ErrWritePIDFile(), path, cause);
  }
  return file;
}

Error PIDFile::Remove() {
  if (!file_.Valid()) return Error();
  RemoveFatalCleanup(fatalSlot_);
  fatalSlot_ = -1;
  // Every way out from here closes the descriptor.
  UniqueFd closing = std::move(file_);

  std::string tmp = JoinPath(DirPath(path_), Format(".huxd-pid-cleanup-%d", RandomNumber()));
  if (mkdir(tmp.c_str(), 0700) != 0) {
    return Errorf("create PID file cleanup directory for %s: %w", path_,
                  SysError("mkdir " + tmp, errno));
  }
  auto remove_tmp = [&]() -> Error {
    if (rmdir(tmp.c_str()) != 0) {
      return Errorf("remove PID file cleanup directory %s: %w", tmp,
                    SysError("remove " + tmp, errno));
    }
    return Error();
  };
  std::string staged = JoinPath(tmp, "pid");
  if (rename(path_.c_str(), staged.c_str()) != 0) {
    int err = errno;
    if (Error e = remove_tmp()) return e;
    if (err == ENOENT) return Error();  // deleted by someone else
    return Errorf("stage PID file %s for removal: %w", path_,
                  SysError("rename " + path_ + " " + staged, err));
  }
  struct stat st;
  if (lstat(staged.c_str(), &st) != 0) {
    return Errorf("stat staged PID file %s: %w", staged, SysError("lstat " + staged, errno));
  }
  if (st.st_dev == dev_ && st.st_ino == ino_) {
    if (unlink(staged.c_str()) != 0) {
      return Errorf("remove PID file %s: %w", path_, SysError("remove " + staged, errno));
    }
    return remove_tmp();
  }
  // Not ours: put it back under its name.
  int rc;
  do {
    rc = link(staged.c_str(), path_.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Errorf("restore replacement PID file from %s: %w", staged,
                  SysError("link " + staged + " " + path_, errno));
  }
  if (unlink(staged.c_str()) != 0) {
    return Errorf("remove staged replacement PID file %s: %w", staged,
                  SysError("remove " + staged, errno));
  }
  return remove_tmp();
}

Result<std::unique_ptr<PIDFile>> CreatePIDFile(const Context& ctx, const std::string& run_dir) {
  auto log = quillet::FromContext(ctx);
  std::string path = JoinPath(run_dir, kPIDFileName);
  // The first file the run makes there: a runtime directory whose names
  // others could change (swapping our files or levels for links) ends the
  // run here. Any other failure to open it is the open's below.
  Result<std::unique_ptr<PIDFile>> file = Error();
  if (Result<HeldDir> dir = HeldDir::Open(run_dir, /*make=*/false, 0);
      !dir.ok() && Is(dir.error(), ErrUnsafeDirectory())) {
    file = Errorf("%w: %s: %w", ErrWritePIDFile(), path, dir.error());
  } else {
    file = WritePIDFile(path);
  }
  if (!file.ok() && IsErrno(file.error(), EEXIST)) {
    if (std::unique_ptr<PIDFile> stale = OpenOwnStaleFile(path)) {
      log.Warnf("Removing stale PID file %s: it holds this daemon's own PID %d", path,
                static_cast<int>(getpid()));
      if (Error err = stale->Remove()) {
        log.Warnf("Failed to remove stale PID file: %v", err);
      }
      file = WritePIDFile(path);
    }
  }
  if (!file.ok()) {
    log.Errorf("Failed to create PID file: %v", file.error());
    return WithExitCode(file.error(), kExitSetupFailed);
  }
  return file;
}

void LogPIDStatus(const Context& ctx) {
  auto log = quillet::FromContext(ctx);
  int pid = static_cast<int>(getpid());
  if (pid == 1) {
    log.Infof("Running as PID 1 (init process)");
  } else {
    log.Debugf("Running as PID %d (non-init process)", pid);
  }
}

}  // namespace hux::daemon
