/*
 * Answers two questions from a mounted process file system: which process is the parent of a PID,
 * and whether the mount shows the daemon under its own PID. getParentPID reads a whole stat file
 * and picks out one field, with 0 for any failure; CheckProcPIDNamespace compares the self link
 * with getpid and returns an error when they differ. Neither keeps state between calls.
 */
#include "daemon/state_provider_caller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/format.h"
#include "base/unique_fd.h"

namespace hux::daemon {

namespace {

// The whole of a small /proc file; false when it cannot be read.
bool ReadProcFile(const std::string& path, std::string* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char buf[1024];
  out->clear();
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > 64 * 1024) return false;
  }
  return true;
}

}  // namespace

int getParentPID(int pid, std::string_view proc_root) {
  std::string text;
  if (!ReadProcFile(Format("%s/%d/stat", proc_root, pid), &text)) return 0;
  // The command name in brackets may itself hold spaces and brackets, so the last ')' ends it: "7
  // (a) b) S 3" gives 3.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  size_t i = close + 2;
  if (i >= text.size()) return 0;
  auto skip_space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  // The process state: one word.
  skip_space();
  size_t word = i;
  while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == word) return 0;
  skip_space();
  int ppid = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), ppid);
  if (ec != std::errc() || end == text.data() + i) return 0;
  return ppid;
}

Error CheckProcPIDNamespace(std::string_view proc_root) {
  const std::string self = Format("%s/self", proc_root);
  char buf[64];
  // readlink writes no terminating zero, so the text is built from n.
  ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Errorf("read %s: %w", self, ErrnoError(errno));
  const std::string seen(buf, static_cast<size_t>(n));
  const std::string own = std::to_string(getpid());
  if (seen != own) {
    return Errorf("%s names PID %s, but the daemon's PID is %s", self, seen, own);
  }
  return Error();
}

}  // namespace hux::daemon
