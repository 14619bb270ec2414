// Discovery and loading of unit files.
#include "config/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "config/decode.h"
#include "config/errors.h"
#include "config/unit_file_budget.h"
#include "config/validate.h"

namespace hux::config {

namespace {

// stat(2)/lstat(2) that refuse a path holding NUL (EINVAL) instead of looking
// at its prefix.
int StatPath(const std::string& path, struct stat* st, bool follow) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  // With follow false a link is reported as a link, so S_ISDIR is false for a link to a directory.
  const int rc = follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
  return rc == 0 ? 0 : errno;
}

// Folds ASCII letters only, on a copy, so the result doesn't depend on the locale: "web.YAML"
// passes and "web.yaml.bak" doesn't.
bool HasUnitSuffix(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto ends = [&](std::string_view s) {
    // The size test must come first, because the unsigned subtraction would wrap for a name
    // shorter than the suffix.
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".yaml") || ends(".yml");
}

// is_dir stays false for a symbolic link, even one to a directory, so the walk judges links by
// name like files.
struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of one directory, sorted by name. The directory is opened
// without following a link, so a directory swapped for a link is not entered.
Result<std::vector<Entry>> ReadDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  // On success the stream owns fd and closedir() closes it. On failure fd is still ours, and errno
  // is saved before close() can overwrite it.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    close(fd);
    return SysError("fdopendir " + path, e);
  }
  std::vector<Entry> entries;
  Error failure;
  for (;;) {
    // readdir() returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) failure = SysError("readdirent " + path, errno);
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name), d->d_type == DT_DIR};
    // Some file systems don't report a type. The lookup goes through the open directory rather
    // than the path, so a rename meanwhile can't redirect it.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        failure = SysError("lstat " + JoinPath(path, name), errno);
        break;
      }
      e.is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(e));
  }
  // Failures inside the loop break instead of returning, so that the stream is closed on every way
  // out.
  closedir(dir);
  if (failure) return failure;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// A depth-first walk: Visit judges an entry, Enter lists a directory and passes its entries back
// to Visit. Accepted paths are appended to out_, and the first error ends the walk. The context
// and the output vector must outlive the walker.
class Walker {
 public:
  Walker(const Context& ctx, std::vector<std::string>* out) : ctx_(ctx), out_(out) {}

  Error WalkRoot(const std::string& root) {
    struct stat st;
    Error err;
    // A failed lstat is handed to Visit rather than returned, so it gets the same "walk path"
    // wrapping as failures deeper down. A root that is itself a link counts as no directory and is
    // not entered.
    if (int e = StatPath(root, &st, /*follow=*/false)) err = SysError("lstat " + root, e);
    return Visit(root, !err && S_ISDIR(st.st_mode), /*is_root=*/true, err);
  }

 private:
  // Judges one entry in the walk's fixed order.
  Error Visit(const std::string& path, bool is_dir, bool is_root, const Error& walk_err) {
    // Checked at every entry, so an ended context stops a large walk early and takes precedence
    // over a walk error.
    if (Error err = ctx_.Err()) return Errorf("discover config files: %w", err);
    if (walk_err) return Errorf("walk path %s: %w", path, walk_err);
    const std::string name = BasePath(path);
    if (!name.empty() && name[0] == '.') return Error();  // skipped, with all its contents
    if (is_dir) {
      // The root is exempt from the ".d" rule. Unlike the file suffix, this one is case-sensitive:
      // "extra.D" is not entered.
      if (!is_root && !(name.size() >= 2 && name.compare(name.size() - 2, 2, ".d") == 0)) {
        return Error();
      }
      return Enter(path);
    }
    // Only the name counts here. Links, FIFOs and devices are listed too, and ReadUnitFile decides
    // later whether they can be read.
    if (HasUnitSuffix(name)) out_->push_back(path);
    return Error();
  }

  Error Enter(const std::string& path) {
    Result<std::vector<Entry>> entries = ReadDirectory(path);
    // This can't recurse endlessly: with an error set, Visit returns before it reaches Enter.
    if (!entries.ok()) {
      // The directory itself is judged again, now with the error.
      return Visit(path, true, false, entries.error());
    }
    for (const Entry& e : *entries) {
      if (Error err = Visit(JoinPath(path, e.name), e.is_dir, false, Error())) return err;
    }
    return Error();
  }

  const Context& ctx_;
  std::vector<std::string>* out_;
};

// Gives both parsers one signature so that LoadKind can call either. Default arguments are not
// part of a function pointer type, so the validator is passed explicitly.
template <class Config>
using Parse = Result<Config> (*)(std::string_view, const std::string&, const CalendarValidator&);

Result<ServiceConfig> ParseService(std::string_view data, const std::string& path,
                                   const CalendarValidator&) {
  return ParseServiceFile(data, path);
}

// The loop both kinds share; kind is "service" or "timer".
template <class Config>
Error LoadKind(const Context& ctx, const std::string& dir, const CalendarValidator& validator,
               std::string_view kind, Parse<Config> parse, const Error& duplicate,
               UnitFileBudget* budget, std::vector<std::shared_ptr<Config>>* loaded,
               std::vector<LoadError>* errors) {
  // A failed search ends the load, while the failures of single files below are recorded and
  // skipped. The context is checked around the read and the parse, and its end returns at once
  // instead of becoming a LoadError.
  Result<std::vector<std::string>> files = findYAMLFiles(ctx, dir);
  if (!files.ok()) return Errorf("load %s configs: %w", kind, files.error());
  // Local to one call, so a service and a timer may share a name.
  std::map<std::string, std::string> names;  // name -> the path that holds it
  for (const std::string& path : *files) {
    if (Error err = ctx.Err()) return Errorf("load %s config %s: %w", kind, path, err);
    Result<std::string> data = ReadUnitFile(path);
    if (!data.ok()) {
      errors->push_back({path, Errorf("load config %s: %w", path, data.error())});
      continue;
    }
    // Asked with the bytes actually read and before parsing, so a file rejected later for its
    // content or name has already been counted.
    if (Error err = budget->Take(data->size())) {
      errors->push_back({path, Errorf("load config %s: %w", path, err)});
      continue;
    }
    if (Error err = ctx.Err()) return Errorf("parse %s config %s: %w", kind, path, err);
    Result<Config> config = parse(*data, path, validator);
    // Swapping with a temporary releases the buffer, which clear() would not have to do.
    std::string().swap(*data);  // the record holds copies of what it needs
    if (!config.ok()) {
      errors->push_back({path, config.error()});
      continue;
    }
    if (Error err = ctx.Err()) return Errorf("parse %s config %s: %w", kind, path, err);
    // emplace() keeps an existing entry, so the first valid file in path order holds the name and
    // later ones are reported against it. With "web" in a.yaml and b.yaml, a.yaml wins. A file
    // that failed to parse never gets here and claims no name.
    auto [it, inserted] = names.emplace(config->Name, path);
    if (!inserted) {
      errors->push_back(
          {path, Errorf("%w %q: %s and %s", duplicate, config->Name, it->second, path)});
      continue;
    }
    loaded->push_back(std::make_shared<Config>(std::move(*config)));
  }
  return Error();
}

}  // namespace

Result<std::string> ReadUnitFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return SysError("open " + path, EINVAL);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return SysError("open " + path, errno);
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the file read. A link to a
  // regular file passes.
  if (fstat(fd.Get(), &st) != 0) return SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile();
  auto too_large = [] {
    return Errorf("%w: more than %d bytes", ErrUnitFileTooLarge(), kMaxUnitFileSize);
  };
  // A sparse file costs nothing on disk, whatever its size says.
  if (st.st_size > static_cast<off_t>(kMaxUnitFileSize)) return too_large();
  std::string data;
  // Reserved only after the size check, so a huge reported size can't cause a huge allocation.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // One byte beyond the bound tells a file that has grown since.
  while (data.size() <= kMaxUnitFileSize) {
    // After 1048576 bytes, want is 1: end of file then accepts the data, while one more byte ends
    // the loop and refuses it.
    const size_t want = std::min(sizeof buf, kMaxUnitFileSize + 1 - data.size());
    const ssize_t n = read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read " + path, errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return too_large();
}

Result<std::vector<std::string>> findYAMLFiles(const Context& ctx, const std::string& dir) {
  if (Error err = ctx.Err()) return Errorf("discover config files: %w", err);
  struct stat st;
  // Follows links, so a dangling link counts as missing. Only ENOENT gives the empty list; a path
  // through a regular file, for example, is an error.
  if (int e = StatPath(dir, &st, /*follow=*/true)) {
    if (e == ENOENT) return std::vector<std::string>{};
    return Errorf("%w %s: %w", ErrStatDirectory(), dir, SysError("stat " + dir, e));
  }
  std::vector<std::string> files;
  Walker walker(ctx, &files);
  if (Error err = walker.WalkRoot(dir)) return Errorf("%w %s: %w", ErrWalkDirectory(), dir, err);
  // The walk's order is not enough: it visits "a.d" before "a.d-b.yaml", yet "a.d-b.yaml" sorts
  // before "a.d/z.yaml" because '-' is below '/'.
  std::sort(files.begin(), files.end());
  return files;
}

Result<ServiceConfig> ParseServiceFile(std::string_view data, const std::string& path) {
  ServiceFile file;
  if (Error err = DecodeServiceFile(data, &file)) return Errorf("parse error: %w", err);
  return validateService(std::move(file), path);
}

Result<TimerConfig> ParseTimerFile(std::string_view data, const std::string& path,
                                   const CalendarValidator& validator) {
  TimerFile file;
  if (Error err = DecodeTimerFile(data, &file)) return Errorf("parse error: %w", err);
  return validateTimer(std::move(file), path, validator);
}

Result<LoadResult> LoadConfigs(const Context& ctx, const std::string& dir,
                               const CalendarValidator& validator) {
  LoadResult result;
  UnitFileBudget budget;  // services and timers together
  // Services go first, so they draw on the budget before timers and their errors come first in the
  // list.
  if (Error err = LoadKind<ServiceConfig>(ctx, JoinPath(dir, "services.d"), validator, "service",
                                          ParseService, ErrDuplicateServiceName(), &budget,
                                          &result.Services, &result.Errors)) {
    return Errorf("load service configurations: %w", err);
  }
  if (Error err =
          LoadKind<TimerConfig>(ctx, JoinPath(dir, "timers.d"), validator, "timer", ParseTimerFile,
                                ErrDuplicateTimerName(), &budget, &result.Timers, &result.Errors)) {
    return Errorf("load timer configurations: %w", err);
  }
  return result;
}

}  // namespace hux::config
