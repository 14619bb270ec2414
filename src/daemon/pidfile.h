// The pid file: each daemon run writes its process ID ("%d\n", mode 0600) to
// huxd.pid in the runtime directory.
//
// Creation is exclusive and follows no symbolic link, so a second daemon on
// the same runtime directory, or a link planted under the name, stops the
// start. The one exception is a file whose content is exactly this daemon's
// own PID: no other live instance in this PID namespace can have written it
// (typically a container restarted after a crash finds its old "1"), so it is
// removed with a WARN line and creation is tried once more.
//
// Removal never deletes a file that belongs to somebody else: the file is
// moved aside into a fresh directory next to it and compared (device and
// inode) with the file this run created; another file is linked back under
// its name. The rename, the check and the link back stay in one directory,
// so on one file system; between the rename and the link back the name is
// briefly absent.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace hux::daemon {

// "failed to write PID file"
const Error& ErrWritePIDFile();

inline constexpr char kPIDFileName[] = "huxd.pid";

class PIDFile;
Result<std::unique_ptr<PIDFile>> WritePIDFile(const std::string& path);

class PIDFile {
 public:
  // While held, a fatal exit of the process (out of memory) removes the
  // file too, when its name still holds it.
  PIDFile(std::string path, dev_t dev, ino_t ino, UniqueFd file);
  ~PIDFile();
  PIDFile(const PIDFile&) = delete;
  PIDFile& operator=(const PIDFile&) = delete;

  const std::string& path() const { return path_; }
  // True until Remove has run.
  bool Held() const { return file_.Valid(); }

  // Removes the file if it is still the one created. Whatever the outcome
  // the descriptor is closed and a later call does nothing (and succeeds).
  // A file deleted by someone else is not an error.
  Error Remove();

  // unlink(2) of the name when it still holds the created file; for the
  // fatal exit, which must not allocate.
  void RemoveIfStillOwn() const;

 private:
  friend Result<std::unique_ptr<PIDFile>> WritePIDFile(const std::string& path);

  std::string path_;
  dev_t dev_;
  ino_t ino_;
  UniqueFd file_;  // held from creation until removal
  int fatalSlot_ = -1;  // the fatal exit's clean-up, while held
};

// Creates path exclusively and writes this process's ID to it; the
// descriptor stays open. Errors read "failed to write PID file: <path>: ...".
Result<std::unique_ptr<PIDFile>> WritePIDFile(const std::string& path);

// The run's step: the runtime directory joined with "huxd.pid". Fails with
// exit code 3 after ERROR "Failed to create PID file: %v".
Result<std::unique_ptr<PIDFile>> CreatePIDFile(const Context& ctx, const std::string& run_dir);

// INFO "Running as PID 1 (init process)", else DEBUG "Running as PID %d
// (non-init process)". The runners call it right before CreatePIDFile.
void LogPIDStatus(const Context& ctx);

}  // namespace hux::daemon
